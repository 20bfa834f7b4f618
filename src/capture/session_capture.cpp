/*
 * Decides whether one agent session is captured, and runs the capture when it is. capture_session
 * reads the transcript once only to learn the session id that names the per-session lock. It takes
 * that lock, optionally pauses, and reads the transcript again so that turns written in the
 * meantime are included. It then resolves the folder's repository to exactly one listed route with
 * capture enabled, compares the stored cursor with the number of turns, and hands the transcript
 * to run_capture with timing figures. Each early exit maps to its own SessionCaptureStatus, and
 * the skip helper logs the routing and pause reasons.
 */
#include "capture/session_capture.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <utility>

#include "agents/codex_rollout.hpp"
#include "base/client_state.hpp"
#include "base/logging.hpp"
#include "base/pystr.hpp"
#include "capture/capture_run.hpp"
#include "delivery/capture_cursor.hpp"
#include "service/identity.hpp"
#include "service/routing.hpp"

namespace quorvanel {

namespace {

std::int64_t whole_milliseconds(SteadyClock::duration duration) {
    // Truncates toward zero, so 1.9 ms counts as 1.
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

std::int64_t saturating_subtract(std::int64_t a, std::int64_t b) {
    std::int64_t result = 0;
    // On overflow the result is clamped. A positive b means the true difference lies below the
    // minimum, so min is returned; otherwise it lies above the maximum, so max is returned.
    if (__builtin_sub_overflow(a, b, &result)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
    return result;
}

}  // namespace

std::string_view session_capture_status_word(SessionCaptureStatus status) {
    switch (status) {
        case SessionCaptureStatus::Captured: return "captured";
        case SessionCaptureStatus::UpToDate: return "up_to_date";
        case SessionCaptureStatus::Failed: return "failed";
        case SessionCaptureStatus::Busy: return "busy";
        case SessionCaptureStatus::BackingOff: return "backing_off";
        case SessionCaptureStatus::NotAGitRepository: return "not_a_git_repository";
        case SessionCaptureStatus::RepositoryNotListed: return "repository_not_listed";
        case SessionCaptureStatus::ListedInSeveralWorkspaces: return "listed_in_several_workspaces";
        case SessionCaptureStatus::CaptureDisabled: return "capture_disabled";
        case SessionCaptureStatus::Paused: return "paused";
    }
    // Reached only with a value outside the listed enumerators.
    return "failed";
}

Expected<Transcript, CommandError> parse_session_transcript(std::string_view path, bool codex) {
    return codex ? parse_codex_rollout(path) : parse_claude_transcript(path);
}

std::vector<std::string> workspace_candidate_names(const std::vector<SignIn>& candidates) {
    std::vector<std::string> names;
    for (const SignIn& candidate : candidates) {
        if (candidate.workspace_name && !candidate.workspace_name->empty()) {
            names.push_back(*candidate.workspace_name);
        } else if (candidate.workspace && !candidate.workspace->empty()) {
            names.push_back(*candidate.workspace);
        } else {
            names.push_back(candidate.url);
        }
    }
    return names;
}

Expected<SessionCaptureStatus, CommandError> capture_session(SystemContext& context,
                                                             const SessionCaptureRequest& request) {
    const SteadyTime start = SteadyClock::now();
    // At least one sign-in is required before the transcript is read; routing below picks the one
    // that applies.
    if (load_sign_ins(context).empty()) {
        return command_error(CommandErrorKind::NotSignedIn, std::string(not_signed_in_init_text));
    }
    const std::string agent = request.codex ? "codex" : "claude_code";

    // The first read only names the session for its lock.
    auto first = parse_session_transcript(request.transcript_path, request.codex);
    if (!first) return unexpected(std::move(first.error()));
    const SteadyTime lock_requested = SteadyClock::now();
    // The lock name joins the agent and the full session id, so a Claude Code session and a Codex
    // session with the same id use different locks.
    auto lock = state_lock(context, "session-" + agent + "-" + first->session_id, request.lock_mode);
    if (!lock) return unexpected(std::move(lock.error()));
    // A lock call that succeeds without holding the lock is reported as Busy, not as an error.
    if (!*lock) return SessionCaptureStatus::Busy;
    // Only the lock request is timed here; the pause and the second read fall into the other
    // timing figure.
    const std::int64_t lock_wait_ms = whole_milliseconds(SteadyClock::now() - lock_requested);

    // Read again once the lock is held: turns written while this caller
    // waited (for the lock, or for the hook's turn to settle) belong in.
    if (request.pause_seconds > 0) context.sleep(request.pause_seconds);
    auto transcript = parse_session_transcript(request.transcript_path, request.codex);
    if (!transcript) return unexpected(std::move(transcript.error()));

    std::optional<std::string> folder = request.folder;
    // An explicit folder wins; a missing or empty one falls back to the working folder recorded in
    // the transcript.
    if (!folder || folder->empty()) folder = transcript->cwd;
    // Only the first 8 characters of the session id go into skip log entries.
    const std::string session = str_prefix_chars(transcript->session_id, 8);
    const auto skip = [&](std::string_view reason, std::optional<LogDetail> extra = std::nullopt) {
        std::vector<LogDetail> details = {{"agent", agent}, {"session", session}, {"reason", std::string(reason)}};
        if (extra) details.push_back(std::move(*extra));
        log_event(context, "skip", details);
    };

    std::optional<RepositoryIdentity> repository;
    // A request with no folder at all is reported as not a Git repository.
    if (folder && !folder->empty()) repository = repository_remote_identity(context, *folder);
    if (!repository) {
        skip("not_a_git_repository");
        return SessionCaptureStatus::NotAGitRepository;
    }
    auto routed = resolve_repository_sign_in(context, *repository, RoutingRefresh::UseCache, RoutingBudget::Default);
    // Routing errors end the call as errors, not as skips.
    if (!routed) return unexpected(std::move(routed.error()));
    switch (routed->kind) {
        case RepositorySignInKind::NotListed:
            skip("repository_not_listed", LogDetail{"repository", routed->route().repository});
            return SessionCaptureStatus::RepositoryNotListed;
        case RepositorySignInKind::Several: {
            std::vector<SignIn> candidates;
            for (const RoutingCandidate& candidate : routed->candidates) candidates.push_back(candidate.sign_in);
            skip("listed_in_several_workspaces", LogDetail{"workspaces", py_join(",", workspace_candidate_names(candidates))});
            return SessionCaptureStatus::ListedInSeveralWorkspaces;
        }
        case RepositorySignInKind::Listed:
            break;
    }
    if (!routed->route().capture_enabled) {
        skip("capture_disabled");
        return SessionCaptureStatus::CaptureDisabled;
    }
    const SignIn& sign_in = routed->sign_in();

    const std::int64_t cursor =
        read_capture_cursor(context, sign_in_scope_key(sign_in), agent, transcript->session_id);
    // The cursor is compared as a turn count: cursor 12 with 12 turns returns UpToDate, and
    // nothing is logged.
    if (cursor >= static_cast<std::int64_t>(transcript->turns.size())) return SessionCaptureStatus::UpToDate;
    // The Codex pause is checked only after the cursor, so a paused Codex session with no new
    // turns reports UpToDate rather than Paused.
    if (request.codex && codex_pause_state(context)) {
        skip("codex_paused");
        return SessionCaptureStatus::Paused;
    }

    CaptureTarget target;
    target.label = project_capture_label(routed->route().project.value_or(std::string(none_text())));
    target.repository = repository;

    CaptureOptions options = request.options;
    options.continue_blocks = true;
    options.refresh = true;
    const std::int64_t since_start = whole_milliseconds(SteadyClock::now() - start);
    // With 900 ms since start and 300 ms spent waiting for the lock, timing is (300, 600); the 600
    // includes the pause and the second read.
    options.timing = std::make_pair(lock_wait_ms, saturating_subtract(since_start, lock_wait_ms));

    auto outcome = run_capture(context, std::move(*transcript), target, sign_in.url, sign_in.token, request.sink,
                               options);
    if (!outcome) return unexpected(std::move(outcome.error()));
    switch (outcome->status) {
        case CaptureStatus::Done:
            // Done with nothing captured counts as UpToDate; Pending, where turns remain
            // uncaptured, is reported as Failed.
            return outcome->captured > 0 ? SessionCaptureStatus::Captured : SessionCaptureStatus::UpToDate;
        case CaptureStatus::Pending: return SessionCaptureStatus::Failed;
        case CaptureStatus::Busy: return SessionCaptureStatus::Busy;
        case CaptureStatus::BackingOff: return SessionCaptureStatus::BackingOff;
    }
    return SessionCaptureStatus::Failed;
}

}  // namespace quorvanel
