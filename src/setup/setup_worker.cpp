/*
 * Runs one setup action on a worker thread and reports to the window through a SetupSender.
 * run_setup_worker builds a context, installs the worker's cancel flag and dispatches through
 * run_action to sign-in, enable capture, connect MCP or a plain check. Each action that succeeds
 * ends in build_setup_report, which checks installation, repository, Claude, hooks, background
 * task, sign-ins, project access, capture, MCP and first-use evidence in that order, testing the
 * cancel flag between slow steps. Failures come back as the SetupStep where work stopped, and a
 * CheckFinishedGuard sends the single CheckFinished however the worker ends.
 */
#include "setup/setup_worker.hpp"

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "agents/claude_hooks.hpp"
#include "agents/discovery.hpp"
#include "agents/mcp.hpp"
#include "base/locations.hpp"
#include "base/process.hpp"
#include "cli/agent_checks.hpp"
#include "cli/first_use_evidence.hpp"
#include "service/device.hpp"
#include "service/identity.hpp"
#include "service/origins.hpp"
#include "service/request.hpp"
#include "watcher/watcher_install.hpp"

namespace quorvanel {

namespace {

using ReportResult = Expected<SetupReport, SetupStep>;

// The time limit handed to run_agent_cli when adding the MCP entry.
constexpr int mcp_add_timeout_seconds = 15;

// ---- Progress texts ------------------------------------------------------------

constexpr std::string_view checking_text = "Checking configuration and first-use evidence...";
constexpr std::string_view approve_device_text =
    "Approve this device in your browser. Choose the workspace that owns this project.";
constexpr std::string_view enable_capture_text =
    "Checking the selected repository and Claude before enabling local capture...";
constexpr std::string_view installing_task_text = "Installing this user's background task...";
constexpr std::string_view connecting_mcp_text =
    "Connecting Claude to Quorvanel. Complete authorization in the browser when it opens...";

// ---- Report rows -----------------------------------------------------------------

constexpr std::string_view installation_title = "Installation";
constexpr std::string_view repository_title = "Repository";
constexpr std::string_view claude_code_title = "Claude Code";
constexpr std::string_view hooks_title = "Hooks";
constexpr std::string_view background_task_title = "Background task";
constexpr std::string_view sign_in_title = "Quorvanel sign-in";
constexpr std::string_view project_access_title = "Project access";
constexpr std::string_view project_capture_title = "Project capture";
constexpr std::string_view mcp_title = "MCP connection";
constexpr std::string_view decision_capture_title = "Decision capture";
constexpr std::string_view context_read_title = "Context read";

// Rows keep these texts as string_views, which works because constexpr string literals live for
// the whole program.
constexpr std::string_view installed_advice =
    "Quorvanel is running from its permanent installation. Hooks and background tasks use this copy.";
constexpr std::string_view not_installed_advice =
    "Use Install for me to place Quorvanel in LocalAppData and add it to Start. Hooks use that permanent copy.";
constexpr std::string_view remote_found_advice =
    "Local Git remote found. Only repositories bound to a Quorvanel project can be captured.";
constexpr std::string_view no_remote_advice =
    "Choose the local repository used by Claude Desktop Code. A Git remote is required.";
constexpr std::string_view claude_ready_advice =
    "Native CLI reports an authenticated provider. No model request was made.";
constexpr std::string_view claude_blocked_advice =
    "Install and sign in to the native Claude Code CLI for this Windows user. Chat, Cowork, WSL and Codex are "
    "outside this Windows release.";
constexpr std::string_view hooks_ready_advice =
    "Four Quorvanel hooks configured and not disabled. Start a new Code session to load them.";
constexpr std::string_view hooks_pending_advice =
    "Use Enable capture after the repository and Claude checks pass. Review deliberately disabled hooks in Claude "
    "before enabling them.";
constexpr std::string_view background_task_advice =
    "A per-user scheduled task catches turns missed by hooks while you are signed in to Windows.";
constexpr std::string_view sign_in_ready_advice =
    "A saved device sign-in is valid. Repository checks below verify the intended workspace.";
constexpr std::string_view sign_in_unknown_advice =
    "Sign-in could not be checked. Retry when the server is reachable. If access is denied, ask a workspace owner "
    "to review your permissions. Saved sign-ins are retained.";
constexpr std::string_view sign_in_pending_advice =
    "Use Sign in. Complete account login and device approval in your browser; no token needs to be copied.";
constexpr std::string_view no_repository_advice =
    "Choose a local Git repository with a remote, then check again to verify its project.";
constexpr std::string_view project_sign_in_invalid_advice =
    "This project's device sign-in is no longer valid. Use Sign in and approve its workspace, then check again.";
constexpr std::string_view project_access_unknown_advice =
    "Project access could not be checked. Retry when the server is reachable. If access is denied, ask a workspace "
    "owner to review your permissions. Saved sign-ins are retained.";
constexpr std::string_view several_workspaces_advice =
    "Several workspaces list this repository. Resolve the conflict in Quorvanel before capturing.";
constexpr std::string_view not_listed_advice =
    "Add the repository to a project in your workspace, or sign in to the workspace that owns it. A workspace owner "
    "controls project capture.";
constexpr std::string_view capture_enabled_advice =
    "This repository is bound and capture is enabled for you. New turns can be captured.";
constexpr std::string_view capture_off_advice =
    "Capture is off or paused. A workspace owner can enable it; resume your own paused capture from the project "
    "when intended.";
constexpr std::string_view mcp_connected_advice =
    "Claude's connection check passed. A context read is verified separately below.";
constexpr std::string_view mcp_approval_advice = "Approve or enable Quorvanel in Claude's /mcp panel, then check again.";
constexpr std::string_view mcp_endpoint_differs_advice =
    "An existing Quorvanel server points elsewhere. Review it in Claude's /mcp panel; setup will not overwrite it.";
constexpr std::string_view mcp_connect_advice =
    "Use Connect MCP, approve access in the browser, then start a fresh Code session. If needed, authenticate "
    "Quorvanel from Claude's /mcp panel.";
constexpr std::string_view decision_capture_advice =
    "Historical evidence for this device and project. Finish a turn with a settled choice and its reasons in a "
    "fresh local Code session, then check again.";
constexpr std::string_view context_read_advice =
    "Historical evidence for your Claude connection and project. Ask Claude to read the project's Quorvanel "
    "context, then check again. Another device's setup is not proof of this installation.";

// Takes state between title and advice, unlike the field order of SetupReportRow.
SetupReportRow row(std::string_view title, SetupStepState state, std::string_view advice) {
    return SetupReportRow{title, advice, state};
}

void progress(const SetupSender& sender, std::string_view text) {
    // The message owns a copy of the text. If the window is gone, it is dropped silently.
    send_setup_message(sender, SetupWorkerMessage{SetupWorkerMessage::Progress{std::string(text)}});
}

// The "cancel test" between slow steps.
bool cancelled(const CancelFlag& flag) { return flag.is_set(); }

SetupReportRow mcp_row(McpState state) {
    // Only connected is Ready. approval_required and disabled ask for approval in /mcp, and
    // endpoint_differs warns that setup will not overwrite. All other states fall through to the
    // Connect MCP advice.
    switch (state) {
        case McpState::connected:
            return row(mcp_title, SetupStepState::Ready, mcp_connected_advice);
        case McpState::approval_required:
        case McpState::disabled:
            return row(mcp_title, SetupStepState::Pending, mcp_approval_advice);
        case McpState::endpoint_differs:
            return row(mcp_title, SetupStepState::Pending, mcp_endpoint_differs_advice);
        case McpState::authorization_required:
        case McpState::not_configured:
        case McpState::configured:
        case McpState::not_checked:
            break;
    }
    return row(mcp_title, SetupStepState::Pending, mcp_connect_advice);
}

SetupReportRow hooks_row(SystemContext& context) {
    // Ready needs as many configured hooks as claude_hook_table lists, and claude_hooks_disabled
    // answering false for the working folder. An error from either check reads as Pending.
    auto configured = inspect_claude_hooks(context);
    bool ready = false;
    if (configured && configured->size() == claude_hook_table.size()) {
        auto disabled = claude_hooks_disabled(context, context.working_folder);
        ready = disabled && !*disabled;
    }
    return ready ? row(hooks_title, SetupStepState::Ready, hooks_ready_advice)
                 : row(hooks_title, SetupStepState::Pending, hooks_pending_advice);
}

// The sign-in row, and whether any saved sign-in answered.
struct SignInCheck {
    SetupReportRow row;
    bool answered = false;
};

Expected<SignInCheck, SetupStep> check_sign_ins(SystemContext& context, const CancelFlag& flag) {
    bool answered = false;
    bool unreachable = false;
    // Every saved sign-in is tried, and the cancel flag is tested before each network call.
    for (const SignIn& sign_in : load_sign_ins(context)) {
        if (cancelled(flag)) return unexpected(SetupStep::Cancelled);
        auto me = fetch_me(context, sign_in.url, sign_in.token);
        if (me) {
            answered = true;
        } else if (me.error().kind != CommandErrorKind::NotSignedIn) {
            unreachable = true;
        }
    }
    // One answer wins over everything else. For example, with one sign-in rejected as NotSignedIn,
    // one unreachable and none answering, the row is Unknown. If every sign-in was rejected, or
    // none are saved, it is Pending.
    if (answered) return SignInCheck{row(sign_in_title, SetupStepState::Ready, sign_in_ready_advice), true};
    if (unreachable) return SignInCheck{row(sign_in_title, SetupStepState::Unknown, sign_in_unknown_advice), false};
    return SignInCheck{row(sign_in_title, SetupStepState::Pending, sign_in_pending_advice), false};
}

// The sign-in and route that the rest of the report looks at, or the row
// that ends the report.
using ProjectAccess = std::variant<SetupRepositoryContext, SetupReportRow>;

ProjectAccess check_project_access(SystemContext& context, const std::optional<RepositoryIdentity>& identity) {
    // Without a repository identity, project access is Pending and the report ends here.
    if (!identity) return row(project_access_title, SetupStepState::Pending, no_repository_advice);
    auto resolved = resolve_repository_sign_in(context, *identity, RoutingRefresh::AskService, RoutingBudget::Default);
    if (!resolved) {
        // A rejected sign-in asks the user to sign in again; any other error leaves access
        // Unknown.
        if (resolved.error().kind == CommandErrorKind::NotSignedIn) {
            return row(project_access_title, SetupStepState::Pending, project_sign_in_invalid_advice);
        }
        return row(project_access_title, SetupStepState::Unknown, project_access_unknown_advice);
    }
    // Several and NotListed block capture; only Listed goes on to give the sign-in and route.
    switch (resolved->kind) {
        case RepositorySignInKind::Several:
            return row(project_access_title, SetupStepState::Blocked, several_workspaces_advice);
        case RepositorySignInKind::NotListed:
            return row(project_access_title, SetupStepState::Blocked, not_listed_advice);
        case RepositorySignInKind::Listed:
            break;
    }
    return SetupRepositoryContext{resolved->sign_in(), resolved->route()};
}

// ---- The actions -------------------------------------------------------------------

ReportResult report_unless_cancelled(SystemContext& context, const CancelFlag& flag, const SetupSender& sender) {
    // Tests the flag once more before the report's first slow check.
    if (cancelled(flag)) return unexpected(SetupStep::Cancelled);
    return build_setup_report(context, flag, sender);
}

ReportResult sign_in_action(SystemContext& context, const CancelFlag& flag, const SetupSender& sender,
                            std::string_view origin) {
    // The progress text goes out before device_sign_in, which may open the browser and wait for
    // approval.
    progress(sender, approve_device_text);
    auto signed_in = device_sign_in(
        context, origin, BrowserOpening::Open, [&flag] { return flag.is_set(); },
        [&sender](std::string_view url, std::string_view code, std::int64_t expires_in) {
            // Passes each code from the service to forward_device_prompt together with the sender,
            // so the window can show it.
            forward_device_prompt(sender, url, code, expires_in);
        });
    // A failed sign-in counts as Cancelled when the flag is set, and as SignIn otherwise.
    if (!signed_in) return unexpected(cancelled(flag) ? SetupStep::Cancelled : SetupStep::SignIn);
    return report_unless_cancelled(context, flag, sender);
}

ReportResult enable_capture_action(SystemContext& context, const CancelFlag& flag, const SetupSender& sender) {
    progress(sender, enable_capture_text);
    // true requires the route to have capture enabled. Hooks are installed only when the
    // repository is listed, capture is on and Claude is signed in.
    auto repository = setup_repository_context(context, true);
    if (!repository) return unexpected(repository.error());
    if (!claude_is_signed_in(context)) return unexpected(SetupStep::Agent);
    if (cancelled(flag)) return unexpected(SetupStep::Cancelled);
    // Hooks are installed before the background task, and the cancel flag is tested between them.
    // No cancel test follows the task install, because report_unless_cancelled makes it.
    if (!install_claude_hooks(context, claude_hook_command(context))) return unexpected(SetupStep::Hooks);
    if (cancelled(flag)) return unexpected(SetupStep::Cancelled);
    progress(sender, installing_task_text);
    if (!install_watcher(context)) return unexpected(SetupStep::Watcher);
    return report_unless_cancelled(context, flag, sender);
}

// A process that did not run (none) and one that exited non-zero both count as failure.
bool ran_cleanly(const std::optional<ProcessOutput>& output) { return output && output->exit_code == 0; }

ReportResult connect_mcp_action(SystemContext& context, const CancelFlag& flag, const SetupSender& sender) {
    // Capture is not required here. Only a listed repository with a valid sign-in reaches the
    // Claude CLI lookup.
    auto repository = setup_repository_context(context, false);
    if (!repository) return unexpected(repository.error());
    const SignIn& sign_in = repository->sign_in;
    auto program = find_claude_cli(context);
    if (!program) return unexpected(SetupStep::Agent);
    progress(sender, connecting_mcp_text);
    const McpState state = query_mcp_status(context, false, sign_in.url, context.working_folder, sign_in.workspace);
    if (cancelled(flag)) return unexpected(SetupStep::Cancelled);
    // Only a state with no entry gets one added. Configured and authorization_required skip the
    // add and go straight to login.
    switch (state) {
        case McpState::connected:
            return build_setup_report(context, flag, sender);
        case McpState::approval_required:
        case McpState::disabled:
        case McpState::endpoint_differs:
        case McpState::not_checked:
            // An entry the user or another tool set up is never overwritten.
            return unexpected(SetupStep::Mcp);
        case McpState::not_configured: {
            // The endpoint comes from the sign-in's server URL, plus the workspace suffix when the
            // sign-in names a workspace.
            std::string endpoint = mcp_endpoint_url(sign_in.url);
            if (sign_in.workspace) endpoint += workspace_query_suffix(*sign_in.workspace);
            auto added = run_agent_cli(context, claude_mcp_add_argv(*program, endpoint), mcp_add_timeout_seconds);
            // A failed add stops the action at Mcp before any login is tried.
            if (!ran_cleanly(added)) return unexpected(SetupStep::Mcp);
            if (cancelled(flag)) return unexpected(SetupStep::Cancelled);
            break;
        }
        case McpState::configured:
        case McpState::authorization_required:
            break;
    }
    // The same login as init's, with the same environment and limits.
    if (!run_mcp_login(context)) return unexpected(SetupStep::Mcp);
    // The report runs only after the login succeeds and the flag is still clear.
    return report_unless_cancelled(context, flag, sender);
}

ReportResult run_action(SystemContext& context, const CancelFlag& flag, SetupAction action, const SetupSender& sender,
                        std::string_view sign_in_origin) {
    // Check goes straight to build_setup_report, which makes its first cancel test after the
    // installation row.
    switch (action) {
        case SetupAction::SignIn:
            return sign_in_action(context, flag, sender, sign_in_origin);
        case SetupAction::EnableCapture:
            return enable_capture_action(context, flag, sender);
        case SetupAction::ConnectMcp:
            return connect_mcp_action(context, flag, sender);
        case SetupAction::Check:
            break;
    }
    return build_setup_report(context, flag, sender);
}

// Sends the worker's one CheckFinished when the worker ends, however it ends.
class CheckFinishedGuard {
public:
    CheckFinishedGuard(const SetupSender& sender, const CancelFlag& flag) : sender_(sender), flag_(flag) {}
    CheckFinishedGuard(const CheckFinishedGuard&) = delete;
    CheckFinishedGuard& operator=(const CheckFinishedGuard&) = delete;
    // The cancel flag wins over any stored outcome, even a finished report. With no stored
    // outcome, the default Network stands.
    ~CheckFinishedGuard() {
        try {
            std::variant<SetupReport, SetupStep> result = SetupStep::Network;
            if (flag_.is_set()) {
                result = SetupStep::Cancelled;
            } else if (outcome_) {
                if (*outcome_) {
                    result = std::move(**outcome_);
                } else {
                    result = outcome_->error();
                }
            }
            // If the window has already gone, this message is dropped like any other.
            send_setup_message(sender_, SetupWorkerMessage{SetupWorkerMessage::CheckFinished{std::move(result)}});
        } catch (...) {
            // Out of memory while ending: nothing more can be told.
        }
    }
    // Called once the action has returned; an exception thrown before this leaves the outcome
    // empty.
    void set(ReportResult outcome) { outcome_ = std::move(outcome); }

private:
    // Held by reference, so the sender and flag must outlive the guard; run_setup_worker's
    // parameters do.
    const SetupSender& sender_;
    const CancelFlag& flag_;
    // None until the action returned: an action that unwound is Network.
    std::optional<ReportResult> outcome_;
};

}  // namespace

// Used by the actions, not the report. A rejected sign-in gives SignIn, any other resolve error
// gives Network, and a repository that is not listed, or whose capture is off when
// capture_required, gives Repository.
Expected<SetupRepositoryContext, SetupStep> setup_repository_context(SystemContext& context, bool capture_required) {
    auto identity = repository_remote_identity(context, context.working_folder);
    if (!identity) return unexpected(SetupStep::Repository);
    auto resolved = resolve_repository_sign_in(context, *identity, RoutingRefresh::AskService, RoutingBudget::Default);
    if (!resolved) {
        return unexpected(resolved.error().kind == CommandErrorKind::NotSignedIn ? SetupStep::SignIn
                                                                                  : SetupStep::Network);
    }
    if (resolved->kind != RepositorySignInKind::Listed) return unexpected(SetupStep::Repository);
    if (capture_required && !resolved->route().capture_enabled) return unexpected(SetupStep::Repository);
    return SetupRepositoryContext{resolved->sign_in(), resolved->route()};
}

Expected<SetupReport, SetupStep> build_setup_report(SystemContext& context, const CancelFlag& flag,
                                                    const SetupSender& sender) {
    // Cancel tests come after each group of checks, and a cancelled run returns Cancelled instead
    // of the rows built so far.
    progress(sender, checking_text);
    SetupReport rows;
    rows.push_back(is_installed_copy(context, context.program_path)
                       ? row(installation_title, SetupStepState::Ready, installed_advice)
                       : row(installation_title, SetupStepState::Pending, not_installed_advice));
    if (cancelled(flag)) return unexpected(SetupStep::Cancelled);

    // Kept for project access below, so the remote is read only once.
    const auto identity = repository_remote_identity(context, context.working_folder);
    rows.push_back(identity ? row(repository_title, SetupStepState::Ready, remote_found_advice)
                            : row(repository_title, SetupStepState::Blocked, no_remote_advice));
    rows.push_back(claude_is_signed_in(context) ? row(claude_code_title, SetupStepState::Ready, claude_ready_advice)
                                                : row(claude_code_title, SetupStepState::Blocked, claude_blocked_advice));
    if (cancelled(flag)) return unexpected(SetupStep::Cancelled);

    rows.push_back(hooks_row(context));
    rows.push_back(row(background_task_title,
                       watcher_is_installed(context) ? SetupStepState::Ready : SetupStepState::Pending,
                       background_task_advice));
    if (cancelled(flag)) return unexpected(SetupStep::Cancelled);

    auto sign_ins = check_sign_ins(context, flag);
    if (!sign_ins) return unexpected(sign_ins.error());
    rows.push_back(sign_ins->row);
    // With no sign-in answering, the report ends at six rows and project access is not checked.
    if (!sign_ins->answered) return rows;
    if (cancelled(flag)) return unexpected(SetupStep::Cancelled);

    ProjectAccess access = check_project_access(context, identity);
    // A failed access check adds its own row and ends the report at seven rows.
    if (auto* ending = std::get_if<SetupReportRow>(&access)) {
        rows.push_back(*ending);
        return rows;
    }
    const SetupRepositoryContext& repository = std::get<SetupRepositoryContext>(access);
    // A full report has ten rows. The Project access row appears only when access ends the report.
    rows.push_back(repository.route.capture_enabled
                       ? row(project_capture_title, SetupStepState::Ready, capture_enabled_advice)
                       : row(project_capture_title, SetupStepState::Blocked, capture_off_advice));
    if (cancelled(flag)) return unexpected(SetupStep::Cancelled);

    rows.push_back(mcp_row(query_mcp_status(context, false, repository.sign_in.url, context.working_folder,
                                            repository.sign_in.workspace)));
    if (cancelled(flag)) return unexpected(SetupStep::Cancelled);

    // Each evidence field already carries its state; the advice texts are fixed.
    const FirstUseEvidence evidence = fetch_first_use_evidence(context, repository.sign_in, repository.route);
    rows.push_back(row(decision_capture_title, evidence.decision_capture, decision_capture_advice));
    rows.push_back(row(context_read_title, evidence.context_read, context_read_advice));
    return rows;
}

void run_setup_worker(const SetupContextFactory& build_context, std::string_view folder, const CancelFlag& flag,
                      SetupAction action, const SetupSender& sender, std::string_view sign_in_origin) {
    // Declared first, so that it sends after the thread's cancel flag is put
    // back and the context is released.
    CheckFinishedGuard finished(sender, flag);
    try {
        // The factory is called inside the try, so an exception while building the context is
        // reported as Network.
        SystemContext context = make_check_worker_context(build_context(), folder, flag);
        // The restore object puts back the thread's previous cancel flag when the try block ends.
        auto restore = restore_cancel_flag(swap_cancel_flag(flag));
        // A flag set before any work gives Cancelled without running the action.
        if (flag.is_set()) {
            finished.set(unexpected(SetupStep::Cancelled));
        } else {
            finished.set(run_action(context, flag, action, sender, sign_in_origin));
        }
    } catch (...) {
        // A fault that unwound out of a step: the guard reports Network.
    }
}

void run_setup_worker(const SetupContextFactory& build_context, std::string_view folder, const CancelFlag& flag,
                      SetupAction action, const SetupSender& sender) {
    // Signs in against public_app_origin when the caller names no origin.
    run_setup_worker(build_context, folder, flag, action, sender, public_app_origin());
}

}  // namespace quorvanel
