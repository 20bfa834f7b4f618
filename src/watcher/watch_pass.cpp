/*
 * Runs one watch pass. It first retries due capture-outbox entries, then stops early when nobody
 * is signed in. Otherwise it captures recent Claude Code sessions that have gone idle, runs the
 * handoff pass, and writes the pass's bookkeeping back to the client state. The "settled" map
 * records each file's modified time when its capture needs no repeat, and "unlisted" records when
 * a repository-not-listed file may be retried. Both maps are rebuilt from scratch each pass, so
 * files not seen again drop out. Every step adds to one set of counters keyed by status word.
 */
#include "watcher/watch_pass.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "agents/claude_transcript.hpp"
#include "base/client_state.hpp"
#include "base/core.hpp"
#include "base/file_status.hpp"
#include "base/locations.hpp"
#include "base/locks.hpp"
#include "base/logging.hpp"
#include "base/pyjson.hpp"
#include "base/pypath.hpp"
#include "capture/capture_options.hpp"
#include "capture/session_capture.hpp"
#include "delivery/capture_outbox.hpp"
#include "delivery/coverage_recovery.hpp"
#include "delivery/local_completion.hpp"
#include "handoffs/handoff_pass.hpp"
#include "service/sign_in.hpp"

namespace quorvanel {

namespace {

struct Candidate {
    std::string path;
    double modified = 0.0;
};

// Adds amount to the counter of the word, creating it on first use.
void count(WatchPassCounters& counters, const std::string& word, std::int64_t amount = 1) {
    counters[word] += amount;
}

// Replaces every counter gathered so far when a capture finds the user signed out.
WatchPassCounters only_not_signed_in() {
    return WatchPassCounters{{"not_signed_in", 1}};
}

// Delivers up to five due entries, oldest range of each session first; an
// entry whose session is being captured right now is left for a later pass.
Expected<void, CommandError> retry_outbox(SystemContext& context, const EpochClock& clock,
                                          WatchPassCounters& counters) {
    // A listing error aborts the whole pass.
    auto listed = list_outbox_entries(context);
    if (!listed) return unexpected(listed.error());
    std::vector<CaptureOutboxEntry> entries = std::move(*listed);
    std::stable_sort(entries.begin(), entries.end(), outbox_delivery_order);
    // The due time is read once, so every entry is judged against the same moment.
    const double due_time = clock();
    int handled = 0;
    for (auto& entry : entries) {
        // Entries excluded at a capture boundary are skipped without using the per-pass budget.
        if (entry.error && *entry.error == "capture_boundary") continue;
        // Acknowledged entries are handled whatever their retry_at; unacknowledged ones wait until
        // it has passed.
        if (!entry.ack && entry.retry_at > due_time) continue;
        // The budget is checked after the skips, so only entries actually attempted or locked out
        // count toward it.
        if (handled >= watch_outbox_entries_per_pass) break;
        const JsonObject* capture = outbox_capture_object(entry.payload);
        if (!capture) continue;
        std::string agent = json_text_member(capture, "agent");
        std::string session = json_text_member(capture, "session_id");
        // One lock per agent and session; taken without waiting, so a session being captured
        // elsewhere is skipped. A lock error aborts the pass.
        auto lock = state_lock(context, "session-" + agent + "-" + session, LockMode::Try);
        if (!lock) return unexpected(lock.error());
        if (!*lock) continue;
        auto acknowledged = deliver_outbox_entry(context, entry, DeliveryMode::WhenDue, clock);
        if (!acknowledged) return unexpected(acknowledged.error());
        std::string word;
        if (!*acknowledged) {
            // The delivery may have set the capture_boundary error, which turns a pending entry
            // into an excluded one.
            word = entry.error && *entry.error == "capture_boundary" ? "capture_excluded" : "capture_pending";
        } else {
            // A recovery error aborts the pass, but a local-completion error only counts as
            // pending local updates.
            if (auto recovered = recover_capture_coverage(context, entry); !recovered) {
                return unexpected(recovered.error());
            }
            auto completed = complete_acknowledged_capture(context, entry, clock);
            if (!completed) {
                word = "capture_local_updates_pending";
            } else {
                word = *completed ? "capture_delivered" : "capture_coverage_pending";
            }
        }
        count(counters, word);
        ++handled;
    }
    return {};
}

// The Claude Code session files modified at or after the cutoff, newest
// first (equal times in listing order). Only the projects folder and its
// subfolders are looked at.
std::vector<Candidate> list_candidates(const SystemContext& context, double cutoff) {
    std::vector<Candidate> candidates;
    const std::string projects = claude_projects_dir(context);
    // Only subfolders of the projects folder are scanned; plain files in it are passed over.
    for (const auto& name : list_dir(projects)) {
        std::string folder = normalize_path(path_join(projects, name));
        if (!is_dir(folder)) continue;
        for (auto& file : list_jsonl_files(folder)) {
            auto modified = file_modified_epoch_seconds(file);
            // Files without a modification time, or modified before the cutoff, are left out; a
            // NaN time fails the negated test too.
            if (!modified || !(*modified >= cutoff)) continue;
            candidates.push_back({std::move(file), *modified});
        }
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.modified > b.modified; });
    return candidates;
}

const JsonObject* object_member(const JsonObject& object, std::string_view key) {
    const JsonValue* value = json_object_get(object, key);
    return value ? value->if_object() : nullptr;
}

std::optional<double> map_number(const JsonObject* map, std::string_view key) {
    if (!map) return std::nullopt;
    return client_state_map_number(json_object_get(*map, key));
}

// Ids shorter than watch_session_id_chars are kept whole.
std::string short_session_id(const std::string& id) {
    return id.substr(0, std::min(id.size(), watch_session_id_chars));
}

// settled records the file's modified time so an unchanged file is skipped later. unlisted records
// the time for a later retry. counted makes the capture use the per-pass budget.
struct Settling {
    bool settled = false;
    bool unlisted = false;
    bool counted = true;
};

Settling settling_of(SessionCaptureStatus status) {
    switch (status) {
        case SessionCaptureStatus::UpToDate:
        case SessionCaptureStatus::NotAGitRepository:
        case SessionCaptureStatus::ListedInSeveralWorkspaces:
            return {true, false, true};
        case SessionCaptureStatus::CaptureDisabled:
            // Capture turned off settles the file without using the budget.
            return {true, false, false};
        case SessionCaptureStatus::RepositoryNotListed:
            return {true, true, false};
        case SessionCaptureStatus::Paused:
        case SessionCaptureStatus::BackingOff:
            // Paused and backing-off sessions are neither settled nor counted, so the next pass
            // tries them again for free.
            return {false, false, false};
        default:
            // Any other status uses the budget but is not settled, so the file is captured again
            // next pass.
            return {false, false, true};
    }
}

}  // namespace

Expected<WatchPassCounters, CommandError> run_watch_pass(SystemContext& context, const EpochClock& clock) {
    return run_watch_pass_with(context, clock, capture_session);
}

Expected<WatchPassCounters, CommandError> run_watch_pass_with(SystemContext& context, const EpochClock& clock,
                                                              const WatchCaptureOperation& capture) {
    // Read once for the cutoff, idle and unlisted times; watched_at below reads the clock again.
    const double now = clock();
    const JsonObject state = read_client_state(context);
    const double installed_at = client_state_number(json_object_get(state, "installed_at_epoch"));
    const JsonObject* settled = object_member(state, "settled");
    const JsonObject* unlisted = object_member(state, "unlisted");
    JsonObject new_settled;
    JsonObject new_unlisted;
    WatchPassCounters counters;

    // The outbox is retried even when nobody is signed in.
    if (auto retried = retry_outbox(context, clock, counters); !retried) return unexpected(retried.error());

    // Returns before the state write, so the stored settled and unlisted maps stay as they were.
    if (load_sign_ins(context).empty()) {
        count(counters, "not_signed_in");
        return counters;
    }

    const double look_back = now - watch_look_back_seconds;
    // The cutoff is the later of install time and the look-back start, so files older than the
    // install are never looked at.
    const double cutoff = installed_at <= look_back ? look_back : installed_at;
    int processed = 0;
    for (const auto& candidate : list_candidates(context, cutoff)) {
        const JsonValue modified(candidate.modified);
        auto settled_at = map_number(settled, candidate.path);
        // A file counts as settled only when its stored time equals its current one exactly; any
        // change makes it a new candidate.
        if (settled_at && *settled_at == candidate.modified) {
            auto found_unlisted = map_number(unlisted, candidate.path);
            // A settled, unlisted file is retried only once its unlisted record is old enough and
            // budget is left; otherwise both records are carried over unchanged, keeping the
            // original unlisted time.
            bool retry = found_unlisted && now - *found_unlisted >= watch_unlisted_retry_seconds &&
                         processed < watch_sessions_per_pass;
            if (!retry) {
                json_object_insert(new_settled, candidate.path, modified);
                if (found_unlisted) json_object_insert(new_unlisted, candidate.path, JsonValue(*found_unlisted));
                continue;
            }
        }
        // Files still being written to within the idle window, and files past the per-pass budget,
        // wait for a later pass.
        if (now - candidate.modified < watch_idle_seconds || processed >= watch_sessions_per_pass) continue;
        auto transcript = parse_session_transcript(candidate.path, false);
        // A transcript being written may not parse yet; the next pass tries again.
        if (!transcript) continue;
        const std::string session = short_session_id(transcript->session_id);

        SessionCaptureRequest request;
        request.transcript_path = candidate.path;
        request.sink = [](std::string_view) {};
        request.pause_seconds = 0.0;
        // No output, no pause, and a lock taken without waiting, since the watcher must not block
        // on a session captured elsewhere.
        request.lock_mode = LockMode::Try;
        request.options = watcher_capture_options();
        auto captured = capture(context, request);
        std::string word;
        if (!captured) {
            // Signed out mid-pass: the pass ends at once with only that counter, and the state is
            // not written.
            if (captured.error().kind == CommandErrorKind::NotSignedIn) return only_not_signed_in();
            log_event(context, "watch_error",
                      {{"agent", "claude_code"},
                       {"session", session},
                       {"error", std::string(reported_kind_name(captured.error().kind))}});
            // Other errors are logged, use the budget and leave the file unsettled, so it is tried
            // again next pass.
            word = "error";
            ++processed;
        } else {
            Settling settling = settling_of(*captured);
            if (settling.settled) json_object_insert(new_settled, candidate.path, modified);
            if (settling.unlisted) json_object_insert(new_unlisted, candidate.path, JsonValue(now));
            if (settling.counted) ++processed;
            word = std::string(session_capture_status_word(*captured));
        }
        count(counters, word);
        log_event(context, "watch", {{"agent", "claude_code"}, {"session", session}, {"status", word}});
    }

    // A handoff error aborts the pass before the state write.
    auto handoffs = run_handoff_pass(context, now);
    if (!handoffs) return unexpected(handoffs.error());
    for (const auto& [word, amount] : *handoffs) count(counters, word, amount);

    // The settled and unlisted maps are replaced wholesale; watched_at uses a fresh reading
    // truncated to whole seconds.
    auto written = update_client_state(context, [&](JsonObject& current) {
        json_object_insert(current, "watched_at",
                           JsonValue(utc_timestamp_at(static_cast<std::int64_t>(clock()))));
        json_object_insert(current, "settled", JsonValue(std::move(new_settled)));
        json_object_insert(current, "unlisted", JsonValue(std::move(new_unlisted)));
    });
    if (!written) return unexpected(written.error());
    return counters;
}

}  // namespace quorvanel
