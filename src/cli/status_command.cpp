/*
 * Builds the `status` report as a fixed sequence of sections: update state, the account behind
 * each sign-in, the repository verdict, agent hooks, notices, watcher, edit-time warnings and the
 * latest session. The update, sign-in, repository, Claude Code hooks and edit-time warnings
 * sections, and the latest-session report, can end the run with an error; sections printed earlier
 * stay printed. A single injectable clock, clamped at zero, feeds every age shown, and
 * update_status_lines and relative_age_text are exposed so their wording can be built without
 * running the whole command. Sections that need the chosen workspace run only when the repository
 * resolved to exactly one listing.
 */
#include "cli/status_command.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "agents/claude_hooks.hpp"
#include "agents/discovery.hpp"
#include "agents/mcp.hpp"
#include "anchors/anchor_index.hpp"
#include "base/client_state.hpp"
#include "base/core.hpp"
#include "base/locations.hpp"
#include "base/logging.hpp"
#include "base/pypath.hpp"
#include "base/pystr.hpp"
#include "base/state_files.hpp"
#include "cli/agent_checks.hpp"
#include "cli/first_use_evidence.hpp"
#include "cli/repository_report.hpp"
#include "cli/status_delivery.hpp"
#include "hooks/repair_notices.hpp"
#include "service/request.hpp"
#include "service/sign_in.hpp"
#include "service/update_hints.hpp"
#include "watcher/update_settings.hpp"
#include "watcher/watcher_install.hpp"

namespace quorvanel {
namespace {

constexpr std::string_view dot = " \xC2\xB7 ";
constexpr std::string_view update_by_hand_text =
    "quorvanel update (or rerun install.ps1 after closing Quorvanel processes)";
// The hook events this client installs; a release that needs more says so
// in its manifest's hook_set.
constexpr std::int64_t client_hook_set = 2;
// hooks_text reports any of these four events that are missing from the installed list as still
// needed.
constexpr std::string_view claude_hook_events[] = {"Stop", "UserPromptSubmit", "PostToolUse", "SessionStart"};
constexpr double anchor_index_timeout_seconds = 10.0;

// Maps a stored update result code to a sentence. The version comes from result_version and reads
// "unknown" when it is absent or not a string; the bad-signature case names no version, and an
// unrecognised code is printed exactly as stored.
std::string result_text(const SystemContext& context, const UpdateSettings& settings, const JsonObject& state,
                        std::string_view result) {
    const JsonValue* version_value = json_object_get(state, "result_version");
    const std::string version =
        version_value && version_value->is_string() ? version_value->as_string() : std::string("unknown");
    if (result == "ok") return version + " installed";
    if (result == "update_checksum") return version + " failed (checksum): not installed";
    if (result == "update_smoke_test") return version + " failed (did not start): not installed";
    if (result == "update_rolled_back") return version + " rolled back; skipped until a newer release";
    if (result == "update_not_writable") {
        return version + " failed (" + display_path(context, path_dirname(settings.program_path)) +
               " is not writable): update by hand: " + std::string(update_by_hand_text);
    }
    if (result == "update_bad_signature") return "failed (bad signature): nothing installed";
    return std::string(result);
}

// A disabled state takes precedence over an empty list. For example, installed {Stop,
// UserPromptSubmit} gives "Stop, UserPromptSubmit · this version also needs PostToolUse,
// SessionStart: run quorvanel init".
std::string hooks_text(const std::vector<std::string>& installed, bool disabled) {
    if (disabled) return "disabled by disableAllHooks; enable them in the agent's settings when you want automatic capture";
    if (installed.empty()) return "not installed (run quorvanel init)";
    std::vector<std::string> missing;
    for (std::string_view event : claude_hook_events) {
        if (std::find(installed.begin(), installed.end(), event) == installed.end()) missing.emplace_back(event);
    }
    std::string text = py_join(", ", installed);
    if (!missing.empty()) text += std::string(dot) + "this version also needs " + py_join(", ", missing) + ": run quorvanel init";
    return text;
}

// Reads object.outer.inner and passes null to json_py_str_opt when any level is missing or is not
// an object.
std::string member_text(const JsonValue& object, std::string_view outer, std::string_view inner) {
    const JsonObject* top = object.if_object();
    const JsonValue* nested = top ? json_object_get(*top, outer) : nullptr;
    const JsonObject* nested_object = nested ? nested->if_object() : nullptr;
    return json_py_str_opt(nested_object ? json_object_get(*nested_object, inner) : nullptr);
}

// Prints the account behind each sign-in as the service names it. Among
// several sign-ins, one the service no longer accepts is shown as signed out;
// the command fails when none is accepted. Gives the loaded sign-ins.
Expected<SignInStore, CommandError> report_sign_ins(SystemContext& context) {
    SignInStore sign_ins = load_sign_ins(context);
    if (sign_ins.empty()) return command_error(CommandErrorKind::NotSignedIn, sign_in_missing_message(context));
    bool answered = false;
    for (const SignIn& sign_in : sign_ins) {
        auto me = fetch_me(context, sign_in.url, sign_in.token);
        if (me) {
            print_line(context, "Quorvanel: " + sign_in.url + std::string(dot) + member_text(*me, "user", "email") +
                                    std::string(dot) + "workspace " + curly_quoted(member_text(*me, "workspace", "name")) +
                                    std::string(dot) + "device " + curly_quoted(device_display_name(*me)));
            answered = true;
            continue;
        }
        // Only with two or more sign-ins is a rejected one shown as signed out and skipped; with
        // one sign-in, or with any other error kind, the error ends the command.
        if (me.error().kind == CommandErrorKind::NotSignedIn && sign_ins.size() >= 2) {
            print_line(context, "Quorvanel: " + sign_in.url + std::string(dot) + "workspace " +
                                    curly_quoted(workspace_label(sign_in)) +
                                    ": signed out (revoked or expired); run quorvanel login to sign in again");
            continue;
        }
        return unexpected(me.error());
    }
    // Reached when several sign-ins exist and the service rejected every one of them.
    if (!answered) {
        return command_error(CommandErrorKind::NotSignedIn, "This device is not signed in. Run: quorvanel init");
    }
    return sign_ins;
}

// Prints why Claude Code is not ready when its program is missing, else
// whether its hooks are installed and enabled for the folder.
Expected<void, CommandError> report_claude_code_hooks(SystemContext& context, std::string_view folder) {
    AgentStatusLine line = claude_code_status_line(context);
    // When the program is missing, the not-ready reason is printed and the hooks are not inspected
    // at all, which counts as success.
    if (!line.ready) {
        print_line(context, "Claude Code: " + line.text);
        return {};
    }
    auto installed = inspect_claude_hooks(context);
    if (!installed) return unexpected(installed.error());
    auto disabled = claude_hooks_disabled(context, folder);
    if (!disabled) return unexpected(disabled.error());
    print_line(context, "Claude Code: hooks " + hooks_text(*installed, *disabled));
    return {};
}

void report_watcher(SystemContext& context) {
    JsonObject client = read_json_object_file(state_file_path(context, client_state_file_name));
    std::string suffix;
    const JsonValue* watched_at = json_object_get(client, "watched_at");
    // The last-run time is appended only when watched_at is present and truthy.
    if (watched_at && json_truthy(*watched_at)) suffix = ", last run " + json_py_str_opt(watched_at);
    print_line(context, std::string("Watcher: ") + (watcher_is_installed(context) ? "installed" : "not installed") + suffix);
}

Expected<void, CommandError> report_edit_time_warnings(SystemContext& context, const SignIn& sign_in,
                                                       const std::string& identity) {
    // Any fetch error ends the command; the printed count is the size of the decisions array, or 0
    // when it is absent or not an array.
    auto entry = fetch_anchor_index(context, sign_in, identity, anchor_index_timeout_seconds);
    if (!entry) return unexpected(entry.error());
    const JsonObject* object = entry->if_object();
    const JsonValue* decisions = object ? json_object_get(*object, "decisions") : nullptr;
    const std::size_t count = decisions && decisions->is_array() ? decisions->as_array().size() : 0;
    const JsonValue* project = object ? json_object_get(*object, "project") : nullptr;
    print_line(context, "Edit-time warnings: " + std::to_string(count) +
                            " workspace decision candidates checked for files in " + curly_quoted(json_py_str_opt(project)) +
                            " (check a file: quorvanel anchors check PATH)");
    return {};
}

}  // namespace

// Negative and NaN ages clamp to 0 and read "just now"; hours run up to 47, so 7200 gives "2 h
// ago", 172799 gives "47 h ago" and 172800 gives "2 days ago".
std::string relative_age_text(double seconds) {
    std::int64_t s = 0;
    if (std::isnan(seconds) || seconds <= 0) {
        s = 0;
    } else if (seconds >= 9223372036854775807.0) {
        s = std::numeric_limits<std::int64_t>::max();
    } else {
        s = static_cast<std::int64_t>(seconds);
    }
    if (s < 60) return "just now";
    if (s < 3600) return std::to_string(s / 60) + " min ago";
    if (s < 172800) return std::to_string(s / 3600) + " h ago";
    return std::to_string(s / 86400) + " days ago";
}

std::string device_display_name(const JsonValue& me) {
    const JsonObject* object = me.if_object();
    if (!object) return "None";
    const JsonValue* member = json_object_get(*object, "device");
    // The device member is preferred; a missing or falsy one falls back to the token member, and a
    // missing name object gives "None".
    if (!member || !json_truthy(*member)) member = json_object_get(*object, "token");
    const JsonObject* named = member ? member->if_object() : nullptr;
    if (!named) return "None";
    return json_py_str_opt(json_object_get(*named, "name"));
}

std::vector<std::string> update_status_lines(const SystemContext& context, const UpdateSettings& settings,
                                             const JsonObject& state, bool automatic_off, double now) {
    const std::optional<StoredManifest> manifest = read_stored_manifest(state);
    const bool newer = manifest && is_newer_version(manifest->version, settings.current_version);
    const bool other_install = settings.install_method == InstallMethod::other;
    const bool no_release_key = settings.public_keys.empty();

    // Only one availability note is appended, checked in this order: no release key, an install by
    // other means, automatic updates turned off, and otherwise the automatic state with the age of
    // the last check.
    std::string first = "Quorvanel client " + settings.current_version;
    if (newer) {
        const JsonValue* skipped = json_object_get(state, "skipped");
        // A newer version that an earlier rollback placed on the skipped list is shown as skipped
        // rather than available.
        const bool was_skipped =
            skipped && skipped->is_array() && json_array_contains_str(skipped->as_array(), manifest->version);
        first += std::string(dot) + manifest->version + (was_skipped ? " skipped (rolled back here)" : " available");
    } else if (manifest) {
        first += std::string(dot) + "latest";
    }
    if (no_release_key) {
        first += std::string(dot) + "updates off: this build trusts no release key, so it cannot update itself";
    } else if (other_install) {
        first += std::string(dot) + "not installed by " + std::string(installer_script_name) + " (" +
                 display_path(context, settings.program_path) + "): never replaced";
    } else if (automatic_off) {
        first += std::string(dot) + "automatic updates off (auto_update: false in the config): quorvanel update";
    } else {
        const JsonValue* checked_at = json_object_get(state, "checked_at");
        first += std::string(dot) + "updates automatic (" +
                 (checked_at ? "last check " + relative_age_text(now - update_time_value(checked_at))
                             : std::string("first check within a minute")) +
                 ")";
    }
    std::vector<std::string> lines{first};

    if (is_below_min_supported(state, settings.current_version)) {
        const JsonValue* hint = json_object_get(state, "min_supported_hint");
        // The minimum comes from min_supported_hint when it is a string, else from the stored
        // manifest, and is empty when neither exists.
        const std::string minimum = hint && hint->is_string() ? hint->as_string()
                                    : manifest                ? manifest->min_supported
                                                              : std::string();
        // The suggested action follows the same precedence as the first line, so the two lines
        // never disagree about how the client updates.
        const std::string action = no_release_key ? std::string("install the latest release build")
                                   : other_install ? "install the latest: " + std::string(update_by_hand_text)
                                   : automatic_off ? std::string("update now: quorvanel update")
                                                   : std::string("the watcher updates it within minutes");
        lines.push_back("  " + settings.current_version + " is below the minimum supported version " + minimum +
                        ": " + action);
    }
    // A newer release whose manifest hook_set is above 2 needs init to run again after it is
    // installed so that the new hook event gets added.
    if (newer && manifest->hook_set > client_hook_set) {
        lines.push_back("  " + manifest->version + " needs a new hook event: after it is installed, run quorvanel init");
    }
    const JsonValue* result = json_object_get(state, "result");
    if (result && result->is_string()) {
        lines.push_back("  Last update: " + result_text(context, settings, state, result->as_string()) +
                        std::string(dot) +
                        relative_age_text(now - update_time_value(json_object_get(state, "result_at_epoch"))));
    }
    return lines;
}

CommandResult run_status_command(SystemContext& context, const ParsedArgs& args) {
    return run_status_command(context, args, now_epoch_seconds);
}

CommandResult run_status_command(SystemContext& context, const ParsedArgs& args, const EpochClock& now) {
    // Every age is measured against this clamp, so a clock reading below zero counts as time 0.
    auto clock_now = [&] { return std::max(0.0, now()); };
    const std::optional<std::string> cwd = args.option("--cwd");
    const std::string folder = cwd ? *cwd : context.working_folder;

    // Log upkeep, delivery and update lines come before the sign-in check, so they are printed
    // even when that check fails.
    maintain_client_log(context);
    report_capture_delivery(context, clock_now());
    const JsonObject update_state = read_json_object_file(state_file_path(context, update_state_file_name));
    for (const std::string& line : update_status_lines(context, load_update_settings(context), update_state,
                                                       auto_update_disabled(context), clock_now())) {
        print_line(context, line);
    }

    auto sign_ins = report_sign_ins(context);
    if (!sign_ins) return unexpected(sign_ins.error());

    auto repository = report_repository_capture(context, folder);
    if (!repository) return unexpected(repository.error());
    // Listed needs both the kind and the candidate; only then can the later sections use the
    // chosen sign-in.
    const bool listed = repository->kind == RepositoryCaptureKind::Listed && repository->listed.has_value();

    if (auto hooks = report_claude_code_hooks(context, folder); !hooks) return unexpected(hooks.error());
    print_line(context, "Codex: not supported by this Windows release (Claude Code is supported)");

    // The MCP state and the first-use evidence both use the sign-in of the single listing
    // workspace; the MCP line is printed only when Claude Code is installed.
    if (listed) {
        const SignIn& chosen = repository->listed->sign_in;
        if (claude_code_status_line(context).installed) {
            McpState state = query_mcp_status(context, false, chosen.url, folder, chosen.workspace);
            print_line(context, "Claude Code: " + mcp_state_line(false, state));
        }
        report_first_use_evidence(context, chosen, repository->listed->route);
    }

    // Notices cover both agents and use watcher_is_installed to decide whether a watcher notice
    // applies.
    for (const Notice& notice : build_notices(context, NoticeAgents::Both, watcher_is_installed)) {
        print_line(context, "Action needed: " + notice.text);
    }
    print_line(context, "Cursor: " + cursor_status_line(context).text);
    report_watcher(context);

    std::optional<ListedRepository> listed_repository;
    // Edit-time warnings need the listed workspace and identity; in any other case the
    // latest-session report receives an empty listed_repository.
    if (listed) {
        listed_repository = ListedRepository{repository->listed->sign_in, repository->identity};
        auto warnings = report_edit_time_warnings(context, listed_repository->sign_in, repository->identity);
        if (!warnings) return unexpected(warnings.error());
    }

    auto latest = report_latest_session(context, args.option("--session"), folder, *sign_ins, listed_repository);
    if (!latest) return unexpected(latest.error());
    return 0;
}

}  // namespace quorvanel
