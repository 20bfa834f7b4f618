/*
 * Runs `init` as four numbered steps: sign-in, this repository's listing and capture, the agents'
 * hooks and MCP connection, and the watcher. After them it records the installation time and
 * prints the update line, a verdict and the first-use evidence. An InitRun carries the
 * command-line choices and what the steps learn (the MCP target, why capture is off, whether any
 * agent is ready) from step to step, so the order of calls in run_init_command matters. The
 * repository step loops on yes/no prompts, re-reading the repository's capture until it is enabled
 * or the user declines. Errors from sign-in, repository lookups, hook install, state recording and
 * evidence end the run; a watcher failure is only printed.
 */
#include "cli/onboarding.hpp"

#include <optional>
#include <string>
#include <vector>

#include "agents/claude_hooks.hpp"
#include "agents/discovery.hpp"
#include "agents/mcp.hpp"
#include "base/client_state.hpp"
#include "base/locations.hpp"
#include "base/logging.hpp"
#include "base/pystr.hpp"
#include "base/timestamps.hpp"
#include "cli/agent_checks.hpp"
#include "cli/first_use_evidence.hpp"
#include "cli/login_command.hpp"
#include "cli/repository_report.hpp"
#include "cli/setup_command.hpp"
#include "cli/status_command.hpp"
#include "service/device.hpp"
#include "service/identity.hpp"
#include "service/origins.hpp"
#include "service/request.hpp"
#include "service/routing.hpp"
#include "service/sign_in.hpp"
#include "service/update_hints.hpp"
#include "watcher/watcher.hpp"
#include "watcher/watcher_install.hpp"

namespace quorvanel {

namespace {

// The repository step compares the current question with capture_question to tell which decline it
// got, so the two texts must stay distinct.
constexpr std::string_view listing_question = "   Listed it? Check again [y/N] ";
constexpr std::string_view capture_question = "   Enabled or resumed capture? Check again [y/N] ";
constexpr std::string_view other_workspace_question =
    "   Is it listed in another workspace of yours? Sign in to that workspace now? [y/N] ";
constexpr std::string_view claude_program_name = "claude";
constexpr std::string_view claude_code_name = "Claude Code";
// Agent names are padded to this width so the status texts of the rows line up.
constexpr std::size_t agent_name_width = 12;

// Why this repository is not captured, as the closing verdict says it.
enum class NotCapturing { No, NotListed, CaptureOff };

// State threaded through one init run: the command-line choices, then what the repository and
// agents steps find for the MCP part and the closing verdict.
struct InitRun {
    std::string origin;
    BrowserOpening browser = BrowserOpening::Open;
    bool no_hooks = false;
    bool no_watcher = false;
    // The server and workspace of the sign-in the latest listed outcome came
    // with; the MCP entry is made for them.
    std::string mcp_origin;
    std::optional<std::string> mcp_workspace;
    // Set by the repository step or the other-workspace check; only No lets the verdict say the
    // installation is done.
    NotCapturing not_capturing = NotCapturing::No;
    // True when Claude Code is ready; false makes the verdict report that nothing can be captured,
    // ahead of any repository reason.
    bool any_capable_agent = false;
};

// The URL `init` talks to: --url, else a non-empty QUORVANEL_URL, else the
// configuration file's, else the public service.
std::string chosen_url(const SystemContext& context, const ParsedArgs& args) {
    if (auto given = args.option("--url")) return *given;
    if (auto from_env = env_var_non_empty(context, "QUORVANEL_URL")) return *from_env;
    if (auto configured = configured_server_url(context)) return *configured;
    return std::string(public_app_origin());
}

// Checks every saved sign-in for this origin against the service: one that answers counts as
// working, one refused as not signed in is reported and passed over, and any other error ends
// init. Only when none works does the browser sign-in run.
Expected<void, CommandError> sign_in_step(SystemContext& context, const InitRun& run) {
    print_line(context, "1. Sign in from your browser");
    bool working = false;
    for (const SignIn& sign_in : load_saved_sign_ins(context)) {
        if (sign_in.url != run.origin) continue;
        auto me = fetch_me(context, run.origin, sign_in.token);
        if (me) {
            // Every working sign-in is printed, so several workspaces on one server each get a
            // line.
            print_line(context, "   \xE2\x9C\x93 already signed in as " +
                                    json_py_str(json_value_at_path(*me, {"user", "email"})) + ", workspace " +
                                    curly_quoted(json_py_str(json_value_at_path(*me, {"workspace", "name"}))) +
                                    ", device " + curly_quoted(device_display_name(*me)));
            working = true;
            continue;
        }
        // A network or server failure is no reason to sign in again, so it stops init instead.
        if (me.error().kind != CommandErrorKind::NotSignedIn) return unexpected(std::move(me.error()));
        const std::string which = sign_in.workspace && !sign_in.workspace->empty()
                                      ? " for workspace " + curly_quoted(*sign_in.workspace)
                                      : std::string();
        print_line(context, "   The saved sign-in" + which + " no longer works (revoked or expired); signing in again.");
    }
    if (working) return {};
    return sign_in_with_browser(context, run.origin, run.browser);
}

// Records the server and workspace of a listed outcome; a later listed outcome replaces them.
void take_mcp_target(InitRun& run, const RoutingCandidate& listed) {
    run.mcp_origin = listed.sign_in.url;
    run.mcp_workspace = listed.sign_in.workspace;
}

// The first sign-in's workspace has projects: only then is another
// workspace worth a question.
bool first_workspace_has_projects(SystemContext& context) {
    // Only the first stored sign-in is asked; a failed request counts as no projects, so no
    // question follows.
    const SignInStore sign_ins = load_sign_ins(context);
    if (sign_ins.empty()) return false;
    auto me = fetch_me(context, sign_ins.front().url, sign_ins.front().token);
    if (!me) return false;
    const JsonValue projects = json_value_at_path(*me, {"projects"});
    return projects.is_array() && !projects.as_array().empty();
}

Expected<void, CommandError> other_workspace_check(SystemContext& context, InitRun& run) {
    // Set first, so every way out without a listed result leaves NotListed for the verdict.
    run.not_capturing = NotCapturing::NotListed;
    if (!first_workspace_has_projects(context)) return {};
    if (!context.prompt(context, other_workspace_question)) {
        print_line(context, "   If another workspace lists it, sign in to that one too: quorvanel login");
        return {};
    }
    if (auto signed_in = sign_in_with_browser(context, run.origin, run.browser); !signed_in) {
        return unexpected(std::move(signed_in.error()));
    }
    // After the new sign-in the repository is checked once more, with no further prompt.
    auto outcome = report_repository_capture(context, context.working_folder);
    if (!outcome) return unexpected(std::move(outcome.error()));
    if (outcome->kind == RepositoryCaptureKind::Listed && outcome->listed) {
        take_mcp_target(run, *outcome->listed);
        // A listed result replaces NotListed with No or CaptureOff, depending on the route's
        // capture flag.
        run.not_capturing = outcome->listed->route.capture_enabled ? NotCapturing::No : NotCapturing::CaptureOff;
    }
    return {};
}

// Each round: a listed repository with capture enabled ends the step; one with capture off
// switches to capture_question; a yes re-reads the repository, a no records CaptureOff or goes to
// the other-workspace check. Example: listed with capture off, the user answers y, the re-read
// shows capture on, and the step returns with the MCP target taken.
Expected<void, CommandError> repository_step(SystemContext& context, InitRun& run) {
    print_line(context, "");
    print_line(context, "2. This repository");
    auto outcome = report_repository_capture(context, context.working_folder);
    if (!outcome) return unexpected(std::move(outcome.error()));
    // Outside a Git repository nothing is asked and the verdict's repository reason stays No.
    if (outcome->kind == RepositoryCaptureKind::NotAGitRepository) return {};

    std::string_view question = listing_question;
    for (;;) {
        if (outcome->kind == RepositoryCaptureKind::Listed && outcome->listed) {
            take_mcp_target(run, *outcome->listed);
            if (outcome->listed->route.capture_enabled) return {};
            // Once chosen, capture_question stays for later rounds, even if a re-read no longer
            // finds the repository listed.
            question = capture_question;
        }
        if (!context.prompt(context, question)) {
            if (question == capture_question) {
                run.not_capturing = NotCapturing::CaptureOff;
                return {};
            }
            // Declining the listing question hands over to the other-workspace check, which sets
            // the verdict's reason.
            return other_workspace_check(context, run);
        }
        outcome = report_repository_capture(context, context.working_folder);
        if (!outcome) return unexpected(std::move(outcome.error()));
    }
}

// Queries Claude Code's MCP state for the listed sign-in's server and workspace, or init's origin
// when nothing was listed. It offers the one missing step: adding and authorizing the entry, or
// only authorizing it. Any other state is printed and left alone.
void mcp_part(SystemContext& context, const InitRun& run) {
    const McpState state =
        query_mcp_status(context, false, run.mcp_origin, context.working_folder, run.mcp_workspace);
    const std::string url = mcp_endpoint_url(run.mcp_origin);
    const std::string program(claude_program_name);
    print_line(context, "       " + mcp_state_line(false, state));
    if (state == McpState::not_configured) {
        const std::string question = "       Connect " + std::string(claude_code_name) +
                                     " to Quorvanel's MCP tools? Your browser opens for authorization. [y/N] ";
        if (!context.prompt(context, question)) {
            print_line(context, "       MCP later: claude mcp add --scope user --transport http quorvanel " + url);
            print_line(context, "       Authorize: " + program + " mcp login quorvanel");
            return;
        }
        bool done = false;
        // Without a claude program, done stays false and the incomplete message is printed; the
        // login runs only after a successful add.
        if (auto claude = find_claude_cli(context)) {
            done = run_setup_command(context, claude_mcp_add_argv(*claude, url)) && run_mcp_login(context);
        }
        print_line(context, done ? std::string("       MCP configured; finish the first context read in the agent, then "
                                               "run quorvanel status.")
                                 : "       MCP setup incomplete; check " + program + " mcp get quorvanel and finish " +
                                       program + " mcp login quorvanel.");
        return;
    }
    if (state == McpState::authorization_required) {
        const std::string question =
            "       Authorize Quorvanel in " + std::string(claude_code_name) + " now? Your browser opens. [y/N] ";
        if (!context.prompt(context, question)) return;
        print_line(context, run_mcp_login(context)
                                ? std::string("       Authorization completed; verify a context read in the agent, "
                                              "then run quorvanel status.")
                                : "       Authorization pending: " + program + " mcp login quorvanel");
    }
}

// The hook install's note: the backup kept, when one was.
std::string backup_suffix(const SystemContext& context, const ClaudeSettingsUpdate& update) {
    // No note when nothing changed, when no path was reported, or when the reported path is the
    // settings file itself rather than a backup.
    if (update.unchanged || update.reported_path.empty() || update.reported_path.ends_with("/settings.json")) {
        return {};
    }
    return " (backup " + display_path(context, update.reported_path) + ")";
}

// The row of an agent this run installs no hooks for: "-" when the agent is
// there, "\xC2\xB7" when it is not.
void print_agent_row(SystemContext& context, std::string_view name, const AgentStatusLine& status, bool no_hooks) {
    const std::string mark = status.ready ? "-" : "\xC2\xB7";
    // --no-hooks replaces the text only for a ready agent; an absent agent keeps its own status
    // text.
    const std::string text = status.ready && no_hooks ? std::string("hooks skipped (--no-hooks)") : status.text;
    print_line(context, "   " + mark + " " + pad_right(name, agent_name_width) + " " + text);
}

// Only Claude Code gets hooks and an MCP part; Codex is a fixed line and Cursor gets just its
// status row. A failed hook install ends init.
Expected<void, CommandError> agents_step(SystemContext& context, InitRun& run) {
    print_line(context, "");
    print_line(context, "3. Agents on this machine");
    const AgentStatusLine claude = claude_code_status_line(context);
    // Claude Code alone decides whether any agent can capture.
    run.any_capable_agent = claude.ready;
    if (claude.ready && !run.no_hooks) {
        auto installed = install_claude_hooks(context, claude_hook_command(context));
        if (!installed) return unexpected(std::move(installed.error()));
        print_line(context, "   \xE2\x9C\x93 " + pad_right(claude_code_name, agent_name_width) + " " + claude.text +
                                backup_suffix(context, *installed));
        print_line(context, "       Stop              after each turn: captures the new turns right away, in the "
                            "background");
        print_line(context, "       UserPromptSubmit  \xE2\x80\x9C#handle\xE2\x80\x9D in a prompt: loads the task's "
                            "context and links the session to it");
        print_line(context, "       PostToolUse       reading (or first editing) a file: adds the decisions anchored "
                            "to it, and others' open pull requests on it, if any");
        print_line(context, "       SessionStart      gives the agent your notes, refreshes the list of anchored "
                            "files in the background");
    } else {
        print_agent_row(context, claude_code_name, claude, run.no_hooks);
    }
    // MCP is offered to a ready Claude Code even with --no-hooks.
    if (claude.ready) mcp_part(context, run);
    print_line(context, "   \xC2\xB7 Codex        not supported by this Windows release (Claude Code is supported)");
    print_agent_row(context, "Cursor", cursor_status_line(context), run.no_hooks);
    print_line(context, "   Hooks do nothing in repositories no project lists, and never block or slow down the agent.");
    return {};
}

void watcher_step(SystemContext& context, const InitRun& run) {
    print_line(context, "");
    // The heading names the detected scheduler even when the watcher is skipped.
    print_line(context, "4. Watcher  (" +
                            std::string(watcher_scheduler_display_name(detect_watcher_scheduler(context))) +
                            ", every minute)");
    if (run.no_watcher) {
        print_line(context, "   - skipped (--no-watcher)");
        return;
    }
    // A missing watcher leaves the hooks working, so its failure is reported
    // and the run goes on.
    if (auto installed = install_watcher(context); !installed) {
        print_line(context, "   ! " + installed.error().message);
        return;
    }
    print_line(context, "   \xE2\x9C\x93 installed  safety net: captures any new turns a hook missed (crash, closed "
                        "window). No idle wait.");
}

// The first installation time stays what it was; an earlier client may have
// written only the text, so the two keys are completed one by one.
Expected<void, CommandError> record_installation(const SystemContext& context) {
    // A failure to update the state file ends init, after the watcher step has already run.
    return update_client_state(context, [](JsonObject& state) {
        if (json_object_get(state, "installed_at") == nullptr) {
            json_object_insert(state, "installed_at", JsonValue(utc_timestamp()));
        }
        if (json_object_get(state, "installed_at_epoch") == nullptr) {
            json_object_insert(state, "installed_at_epoch", JsonValue(epoch_seconds_now()));
        }
    });
}

void updates_line(SystemContext& context) {
    std::string text;
    // The program's own path decides first: a copy the installer did not place reports no updates,
    // whatever the configuration says.
    if (!is_installed_copy(context, context.program_path)) {
        text = "none: " + display_path(context, context.program_path) + " was not installed by " +
               std::string(installer_script_name);
    } else if (auto_update_disabled(context)) {
        text = "off (auto_update: false in the config); update by hand: quorvanel update";
    } else {
        text = "automatic, signed, checked every 15 min; sooner when the server announces a release";
    }
    print_line(context, "   Updates     " + text);
    print_line(context, "");
}

// Order of precedence: no capable agent, then the repository reason, then installed; a machine
// without a ready Claude Code hears nothing about listing or capture.
void verdict(SystemContext& context, const InitRun& run) {
    if (!run.any_capable_agent) {
        print_line(context, "Not capturing yet: no agent on this machine whose sessions Quorvanel can capture.");
        print_line(context, "Install Claude Code and sign in to it, then run quorvanel init again.");
        return;
    }
    if (run.not_capturing != NotCapturing::No) {
        print_line(context, run.not_capturing == NotCapturing::CaptureOff
                                ? "Not capturing here: automatic capture is off or paused for you."
                                : "Not capturing here yet: no project lists this repository.");
        print_line(context, "List it and enable capture, or resume it for yourself. Capture starts with new turns "
                            "after activation or resumption; quorvanel status says when.");
        return;
    }
    print_line(context, "Installed. Finish a turn with a settled choice, then verify capture and an MCP context read "
                        "in each agent.");
}

// Uses the cached routing. A folder without a remote identity, or a repository that is not listed,
// prints nothing, while a routing error ends init.
Expected<void, CommandError> first_use_evidence(SystemContext& context) {
    const auto identity = repository_remote_identity(context, context.working_folder);
    if (!identity) return {};
    auto resolved = resolve_repository_sign_in(context, *identity, RoutingRefresh::UseCache, RoutingBudget::Default);
    if (!resolved) return unexpected(std::move(resolved.error()));
    if (resolved->kind == RepositorySignInKind::Listed) {
        report_first_use_evidence(context, resolved->sign_in(), resolved->route());
    }
    return {};
}

}  // namespace

// The MCP origin starts as init's origin and is replaced only by a listed outcome's sign-in. The
// closing line prints only when every earlier step that can fail has succeeded.
CommandResult run_init_command(SystemContext& context, const ParsedArgs& args) {
    InitRun run;
    run.origin = normalize_server_origin(chosen_url(context, args));
    run.browser = has_no_browser_flag(args.flags) ? BrowserOpening::DontOpen : BrowserOpening::Open;
    run.no_hooks = args.has_flag("--no-hooks");
    run.no_watcher = args.has_flag("--no-watcher");
    run.mcp_origin = run.origin;

    print_line(context, "Quorvanel \xC2\xB7 " + run.origin);
    print_line(context, "");
    if (auto signed_in = sign_in_step(context, run); !signed_in) return unexpected(std::move(signed_in.error()));
    if (auto checked = repository_step(context, run); !checked) return unexpected(std::move(checked.error()));
    if (auto agents = agents_step(context, run); !agents) return unexpected(std::move(agents.error()));
    watcher_step(context, run);
    if (auto recorded = record_installation(context); !recorded) return unexpected(std::move(recorded.error()));
    updates_line(context);
    verdict(context, run);
    if (auto evidence = first_use_evidence(context); !evidence) return unexpected(std::move(evidence.error()));
    print_line(context, "Check anytime: quorvanel status   \xC2\xB7   undo: quorvanel uninstall");
    return 0;
}

}  // namespace quorvanel
