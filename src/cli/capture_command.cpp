/*
 * Runs the capture command in its two modes. run_capture_command records in the context whether
 * the agent is codex, then sends --auto to the automatic path and everything else to the manual
 * path; both paths refuse Codex. The automatic path finds the Claude transcript and passes one
 * request, built from the flags, to capture_session. The manual path parses the transcript itself,
 * picks the sign-in and the capture target, takes the per-session state lock and calls
 * run_capture.
 */
#include "cli/capture_command.hpp"

#include <optional>
#include <utility>

#include "agents/claude_transcript.hpp"
#include "base/locks.hpp"
#include "base/logging.hpp"
#include "base/pystr.hpp"
#include "capture/capture_options.hpp"
#include "capture/capture_run.hpp"
#include "capture/session_capture.hpp"
#include "service/identity.hpp"
#include "service/routing.hpp"
#include "service/sign_in.hpp"

namespace quorvanel {

namespace {

// An option given as an empty string is treated like one not given at all.
std::optional<std::string_view> non_empty(const std::optional<std::string>& value) {
    if (!value || value->empty()) return std::nullopt;
    return std::string_view(*value);
}

CommandResult run_automatic_capture(SystemContext& context, const ParsedArgs& args, bool codex) {
    // From a hook, the worker logs its start with a shortened session label, prints nothing and
    // pauses 1.5 seconds before capturing. By hand, it prints progress lines and then the status
    // word.
    const bool from_hook = args.has_flag("--from-hook");
    const std::optional<std::string> session = args.option("--session");
    const std::optional<std::string> folder = args.option("--cwd");
    if (from_hook) {
        log_event(context, "worker_start",
                  {{"agent", codex ? "codex" : "claude_code"}, {"session", worker_session_label(session.value_or(""))}});
    }
    CaptureOptions options = from_hook ? hook_worker_capture_options(args.option("--model"), args.option("--effort"))
                                       : auto_capture_options(args.option("--model"), args.option("--effort"));
    // Codex is refused only after the start event is logged, so a hook-started Codex worker still
    // leaves a worker_start record.
    if (codex) return client_error(std::string(codex_capture_refusal_text));

    // The lambda folds the transcript lookup and the capture into one Expected, so a single branch
    // below handles the failure of either.
    auto status = [&]() -> Expected<SessionCaptureStatus, CommandError> {
        auto transcript = find_claude_transcript(context, non_empty(session), non_empty(folder));
        if (!transcript) return unexpected(std::move(transcript.error()));
        SessionCaptureRequest request;
        request.transcript_path = std::move(*transcript);
        request.folder = folder;
        if (from_hook) {
            request.sink = [](std::string_view) {};
        } else {
            request.sink = print_line_closure(context);
        }
        request.pause_seconds = from_hook ? 1.5 : 0.0;
        request.lock_mode = LockMode::Wait;
        request.options = std::move(options);
        return capture_session(context, request);
    }();
    if (!status) {
        // Not signed in is no failure of a worker the hook started.
        if (status.error().kind == CommandErrorKind::NotSignedIn) return from_hook ? 0 : 2;
        return unexpected(std::move(status.error()));
    }
    if (!from_hook) print_line(context, session_capture_status_word(*status));
    return 0;
}

CommandResult run_manual_capture(SystemContext& context, const ParsedArgs& args, bool codex) {
    // The sign-in check comes first, so with no sign-in even a Codex request gets the
    // not-signed-in error.
    const SignInStore sign_ins = load_sign_ins(context);
    if (sign_ins.empty()) return command_error(CommandErrorKind::NotSignedIn, sign_in_missing_message(context));
    if (codex) return client_error(std::string(codex_capture_refusal_text));

    auto path = find_claude_transcript(context, non_empty(args.option("--session")), std::nullopt);
    if (!path) return unexpected(std::move(path.error()));
    auto transcript = parse_claude_transcript(*path);
    if (!transcript) return unexpected(std::move(transcript.error()));

    // The repository comes from the folder the transcript records, or the current folder if it
    // records none. It steers the choice of sign-in and also becomes the target's repository.
    const std::string folder = transcript->cwd.value_or(context.working_folder);
    const std::optional<RepositoryIdentity> repository = repository_remote_identity(context, folder);
    auto selected = select_sign_in(context, sign_ins, args.option("--workspace"), repository);
    if (!selected) return unexpected(std::move(selected.error()));
    const SignIn& sign_in = *selected;

    CaptureTarget target;
    const std::optional<std::string> task = args.option("--task");
    const std::optional<std::string> project = args.option("--project");
    // --task or --project names the target directly; check_arguments refuses both together.
    // Without either, the session must be in a git repository that routing places in a project.
    if (task || project) {
        auto resolved = resolve_capture_target(context, sign_in, task, project);
        if (!resolved) return unexpected(std::move(resolved.error()));
        target = std::move(*resolved);
    } else if (!repository) {
        return client_error("This session is not in a git repository. Pass --task or --project.");
    } else {
        auto route = route_repository(context, sign_in, *repository, RoutingRefresh::AskService,
                                      default_routing_budget_seconds);
        if (!route) return unexpected(std::move(route.error()));
        // If routing finds no project listing the repository, the run stops with an error naming
        // the repository, or none_text() when routing reported none.
        if (!route->captured) {
            return client_error("No project lists " + route->repository.value_or(std::string(none_text())) +
                                ", so its sessions are not captured. Add it to a project's Repositories, or pass "
                                "--task/--project.");
        }
        target.label = project_capture_label(route->project.value_or(std::string(none_text())));
    }
    target.repository = repository;

    // The lock name carries the Claude session id, so captures of different sessions use different
    // locks.
    auto lock = state_lock(context, "session-claude_code-" + transcript->session_id, LockMode::Wait);
    if (!lock) return unexpected(std::move(lock.error()));
    auto outcome = run_capture(context, std::move(*transcript), target, sign_in.url, sign_in.token,
                               print_line_closure(context), parse_capture_options(args));
    if (!outcome) return unexpected(std::move(outcome.error()));
    // The exit code is the run's status value, which the header gives as 0 to 3.
    return static_cast<int>(outcome->status);
}

}  // namespace

// Example: "/tmp/abc123456789.jsonl" gives "abc12345". A dot at the start, as in ".hidden", or at
// the end, as in "name.", is kept, because only a dot with text on both sides cuts off an
// extension.
std::string worker_session_label(std::string_view session) {
    const std::size_t slash = session.find_last_of("/\\");
    std::string_view name = slash == std::string_view::npos ? session : session.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && dot != 0 && dot + 1 != name.size()) name = name.substr(0, dot);
    return str_prefix_chars(name, 8);
}

CommandResult run_capture_command(SystemContext& context, const ParsedArgs& args) {
    // The codex choice is stored in the context before either path runs. An --agent that is absent
    // or not "codex" counts as Claude Code.
    const bool codex = args.option("--agent") == "codex";
    context.codex_agent = codex;
    if (args.has_flag("--auto")) return run_automatic_capture(context, args, codex);
    return run_manual_capture(context, args, codex);
}

}  // namespace quorvanel
