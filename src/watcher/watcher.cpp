/*
 * Holds what the three scheduler back ends share: which scheduler to target, where its definition
 * files live, how its programs are run, and what environment the watcher job is given. Scheduler
 * choice and paths are read from the context's environment and home, so install, check and removal
 * reach the same files only while those variables stay the same. Every scheduler program goes
 * through run_scheduler_command and run_scheduler_tool, which honour QUORVANEL_NO_LAUNCHCTL, the
 * time-out and the thread's deadline. The task name, the environment maps and xml_escape only
 * build text for the writers that call them.
 */
#include "watcher/watcher.hpp"

#include <algorithm>

#include "agents/discovery.hpp"
#include "base/crypto.hpp"
#include "base/locations.hpp"
#include "base/pypath.hpp"
#include "base/system.hpp"

namespace quorvanel {

namespace {

// The folders searched after the Codex program's own: the user's tools, then
// the usual system folders of macOS and Linux.
constexpr std::string_view base_path_folders[] = {
    "/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin",
};

// The variables the launchd and systemd definitions carry when set.
constexpr std::string_view unit_environment_names[] = {
    "QUORVANEL_CONFIG", "QUORVANEL_STATE", "QUORVANEL_CLAUDE", "CLAUDE_CONFIG_DIR", "CODEX_HOME",
};

// A missing output (not run, timed out, no time left) becomes -1, so any caller testing for 0 sees
// a failure.
std::int32_t exit_code_of(const std::optional<ProcessOutput>& output) { return output ? output->exit_code : -1; }

// Builds argv as program, then the fixed leading words, then the caller's arguments:
// run_systemctl_user with {"daemon-reload"} runs "systemctl --user daemon-reload".
std::int32_t run_scheduler_command(SystemContext& context, std::string_view program,
                                   std::initializer_list<std::string_view> leading,
                                   const std::vector<std::string>& arguments) {
    // Checked before argv is built, so under QUORVANEL_NO_LAUNCHCTL nothing runs and the 0 makes
    // every call look successful.
    if (scheduler_commands_disabled(context)) return 0;
    std::vector<std::string> argv{std::string(program)};
    for (std::string_view word : leading) argv.emplace_back(word);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return exit_code_of(run_scheduler_tool(context, argv, scheduler_command_timeout));
}

}  // namespace

std::string_view watcher_scheduler_display_name(WatcherScheduler scheduler) {
    // The Windows case breaks out to the return below the switch, which also covers any value
    // outside the three enumerators.
    switch (scheduler) {
        case WatcherScheduler::Launchd:
            return "launchd";
        case WatcherScheduler::SystemdUserTimer:
            return "systemd user timer";
        case WatcherScheduler::WindowsTaskScheduler:
            break;
    }
    return "Windows Task Scheduler, while signed in";
}

WatcherScheduler detect_watcher_scheduler(const SystemContext& context) {
    // The launchd folder is tested first, so it wins when both folder variables are set.
    if (env_var_non_empty(context, "QUORVANEL_LAUNCH_AGENTS_DIR")) return WatcherScheduler::Launchd;
    if (env_var_non_empty(context, "QUORVANEL_SYSTEMD_USER_DIR")) return WatcherScheduler::SystemdUserTimer;
    return watcher_platform::native_scheduler();
}

std::string launchd_plist_path(const SystemContext& context) {
    std::string folder;
    if (auto named = env_var_non_empty(context, "QUORVANEL_LAUNCH_AGENTS_DIR")) {
        folder = normalize_path(*named);
    } else {
        folder = join_normalized(join_normalized(home_dir(context), "Library"), "LaunchAgents");
    }
    return join_normalized(folder, std::string(launchd_watcher_label) + ".plist");
}

std::string systemd_user_dir(const SystemContext& context) {
    if (auto named = env_var_non_empty(context, "QUORVANEL_SYSTEMD_USER_DIR")) return normalize_path(*named);
    return join_normalized(join_normalized(user_config_dir(context), "systemd"), "user");
}

std::string systemd_timer_unit_path(const SystemContext& context) {
    return join_normalized(systemd_user_dir(context), systemd_timer_unit_name);
}

std::string systemd_service_unit_path(const SystemContext& context) {
    return join_normalized(systemd_user_dir(context), systemd_service_unit_name);
}

// ---- Scheduler programs ---------------------------------------------------------

std::optional<ProcessOutput> run_scheduler_tool(SystemContext& context, const std::vector<std::string>& argv,
                                                SteadyClock::duration timeout) {
    // The time-out is cut to what the deadline leaves: 15 s with the deadline 4 s away gives 4 s;
    // a passed deadline gives zero, and nothing is run.
    if (auto deadline = thread_deadline()) {
        const SteadyTime now = SteadyClock::now();
        timeout = std::min(timeout, *deadline > now ? *deadline - now : SteadyClock::duration::zero());
    }
    if (timeout <= SteadyClock::duration::zero()) return std::nullopt;
    // The schedulers' tools get what the client itself was started with, not
    // the snapshot that commands may have changed.
    const EnvironmentMap environment = system_platform::process_environment();
    // When the current folder cannot be read, the context's working folder is used instead.
    const std::string folder = system_platform::current_folder().value_or(context.working_folder);
    auto output = context.run_captured(argv, std::string_view(), environment, folder, timeout);
    // A failure of run_captured is reduced to none; its error is not kept.
    if (!output) return std::nullopt;
    return std::move(*output);
}

bool scheduler_commands_disabled(const SystemContext& context) {
    return env_var_non_empty(context, "QUORVANEL_NO_LAUNCHCTL").has_value();
}

std::int32_t run_launchctl(SystemContext& context, const std::vector<std::string>& arguments) {
    return run_scheduler_command(context, "launchctl", {}, arguments);
}

std::int32_t run_systemctl_user(SystemContext& context, const std::vector<std::string>& arguments) {
    return run_scheduler_command(context, "systemctl", {"--user"}, arguments);
}

std::int32_t run_schtasks(SystemContext& context, const std::vector<std::string>& arguments) {
    return run_scheduler_command(context, "schtasks.exe", {}, arguments);
}

// ---- Names and the recorded environment -------------------------------------------

std::string watcher_task_name(const SystemContext& context) {
    // Only the first 16 hex digits (64 bits) of the digest are kept; any change to home, config
    // file or state folder yields another name, so a task made under the old one is not found by
    // it.
    const std::string text = home_dir(context) + "\n" + config_file_path(context) + "\n" + state_dir(context);
    return std::string(watcher_task_name_prefix) + sha256_hex(text).substr(0, 16);
}

std::map<std::string, std::string> watcher_environment(SystemContext& context) {
    // With home "/home/u" this gives
    // "/home/u/.local/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin".
    std::string base_path = join_normalized(join_normalized(home_dir(context), ".local"), "bin");
    for (std::string_view folder : base_path_folders) base_path.append(":").append(folder);

    std::map<std::string, std::string> environment;
    if (auto codex = find_codex_cli(context)) {
        // The definitions run on POSIX systems, whose lists use ":" whatever
        // the platform that writes them.
        environment["PATH"] = resolve_codex_launcher(context, *codex, base_path, ':');
        environment["QUORVANEL_CODEX"] = *codex;
    } else {
        environment["PATH"] = base_path;
    }
    // Only variables set and not empty are copied, so the definitions carry no blank assignments.
    for (std::string_view name : unit_environment_names) {
        if (auto value = env_var_non_empty(context, name)) environment[std::string(name)] = *value;
    }
    return environment;
}

JsonObject watcher_environment_file_object(const SystemContext& context) {
    JsonObject object;
    for (std::string_view name : watcher_environment_file_names) {
        // Unlike watcher_environment, PATH here is the caller's own PATH, not the built search
        // list.
        if (auto value = env_var_non_empty(context, name)) json_object_insert(object, name, JsonValue(*value));
    }
    return object;
}

std::string xml_escape(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
            case '\r':
                escaped += '\n';
                // A "\r\n" pair and a lone "\r" both become one "\n": the index skips the "\n"
                // that follows a "\r".
                if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
                break;
            case '&':
                // Every character is handled once, so text already escaped is escaped again:
                // "&amp;" becomes "&amp;amp;".
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

}  // namespace quorvanel
