// The per-user scheduled watcher: a job that runs `watch --once` every minute
// as the signed-in user, so that turns a hook missed are still captured.
//
// Three schedulers can carry it: Windows Task Scheduler, a launchd user agent
// and a systemd user timer. This module holds what they share (the choice of
// scheduler, folders and names, the programs that reach the schedulers, the
// environment the watcher is given, XML escaping). The scheduler's own steps
// are in windows_task and unit_files, and the entry points that choose
// between them in watcher_install.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/command_error.hpp"
#include "base/core.hpp"
#include "base/process.hpp"
#include "base/pyjson.hpp"
#include "base/result.hpp"
#include "base/safe_files.hpp"

namespace quorvanel {

enum class WatcherScheduler {
    Launchd,
    SystemdUserTimer,
    WindowsTaskScheduler,
};

// The heading `init` shows for the scheduler ("launchd", "systemd user
// timer", "Windows Task Scheduler, while signed in").
std::string_view watcher_scheduler_display_name(WatcherScheduler scheduler);

inline constexpr std::string_view launchd_watcher_label = "com.rezurivurir.client.watcher";
inline constexpr std::string_view systemd_watcher_unit_base = "quorvanel-watcher";
inline constexpr std::string_view systemd_service_unit_name = "quorvanel-watcher.service";
inline constexpr std::string_view systemd_timer_unit_name = "quorvanel-watcher.timer";
inline constexpr std::string_view watcher_log_file_name = "watcher.log";
inline constexpr std::string_view watcher_environment_file_name = "watcher-environment.json";
inline constexpr std::string_view watcher_script_file_name = "watcher.ps1";
inline constexpr std::string_view watcher_task_xml_file_name = "watcher-task.xml";
inline constexpr std::string_view watcher_task_name_prefix = "Quorvanel-Watcher-";

// The variables recorded in watcher-environment.json, in the file's order;
// `watch --environment-file` applies the same names.
inline constexpr std::string_view watcher_environment_file_names[] = {
    "PATH",      "QUORVANEL_CONFIG",          "QUORVANEL_STATE", "QUORVANEL_CLAUDE",
    "CLAUDE_CONFIG_DIR", "CLAUDE_CODE_GIT_BASH_PATH", "QUORVANEL_CODEX", "CODEX_HOME",
};

// Launchd when QUORVANEL_LAUNCH_AGENTS_DIR is set, else the systemd user timer
// when QUORVANEL_SYSTEMD_USER_DIR is set, else this platform's own scheduler
// (Task Scheduler on Windows, the systemd user timer elsewhere). Nothing is
// probed: a named folder is taken as given.
WatcherScheduler detect_watcher_scheduler(const SystemContext& context);

// <QUORVANEL_LAUNCH_AGENTS_DIR or home/Library/LaunchAgents>/<label>.plist
std::string launchd_plist_path(const SystemContext& context);
// QUORVANEL_SYSTEMD_USER_DIR, else <XDG_CONFIG_HOME or home/.config>/systemd/user
std::string systemd_user_dir(const SystemContext& context);
std::string systemd_timer_unit_path(const SystemContext& context);
std::string systemd_service_unit_path(const SystemContext& context);

// ---- Scheduler programs ---------------------------------------------------------

inline constexpr auto scheduler_command_timeout = std::chrono::seconds(15);

// Runs one scheduler tool through the context's run operation, with the
// process's own environment and working folder and no input, within the
// time-out and the thread's deadline. None when it could not be run, timed
// out or no time was left.
std::optional<ProcessOutput> run_scheduler_tool(SystemContext& context, const std::vector<std::string>& argv,
                                                SteadyClock::duration timeout);

// Whether QUORVANEL_NO_LAUNCHCTL asks for files only (no scheduler program).
bool scheduler_commands_disabled(const SystemContext& context);

// "launchctl <arguments>", "systemctl --user <arguments>", "schtasks.exe
// <arguments>": the exit code, -1 when the program could not be run or did
// not finish in time, 0 without running anything under QUORVANEL_NO_LAUNCHCTL.
std::int32_t run_launchctl(SystemContext& context, const std::vector<std::string>& arguments);
std::int32_t run_systemctl_user(SystemContext& context, const std::vector<std::string>& arguments);
std::int32_t run_schtasks(SystemContext& context, const std::vector<std::string>& arguments);

// ---- Names and the recorded environment -------------------------------------------

// "Quorvanel-Watcher-" and the first 16 hex digits of the SHA-256 of home
// (as found), config file and state folder joined by line feeds: one task per
// combination, stable across runs.
std::string watcher_task_name(const SystemContext& context);

// The environment launchd and systemd give the watcher, ordered by name:
// PATH always (the Codex program's folders first when it is found), then
// QUORVANEL_CODEX, QUORVANEL_CONFIG, QUORVANEL_STATE, QUORVANEL_CLAUDE,
// CLAUDE_CONFIG_DIR, CODEX_HOME where known.
std::map<std::string, std::string> watcher_environment(SystemContext& context);

// The object written to watcher-environment.json (Windows): the names of
// watcher_environment_file_names that are set and not empty, in that order.
JsonObject watcher_environment_file_object(const SystemContext& context);

// Line ends made "\n", then "&", "<" and ">" escaped; quotes are kept (the
// text only goes into element bodies).
std::string xml_escape(std::string_view text);

// ---- Platform bodies (watcher_posix.cpp, watcher_windows.cpp) ------------------------
namespace watcher_platform {

// The scheduler used when no scheduler folder is named.
WatcherScheduler native_scheduler();
// The user id of launchd's gui/<uid> domain (the real user; 0 where launchd
// never runs).
std::uint32_t launchd_user_id();
// A plain write: the file created or truncated, then written whole, with
// default permissions (scheduler definitions live in the user's folders).
FileResult<void> write_plain_file(std::string_view path, std::string_view bytes);
FileResult<void> delete_file(std::string_view path);

}  // namespace watcher_platform

}  // namespace quorvanel
