// The watcher on Windows: a per-user Task Scheduler task that starts
// PowerShell hidden every minute while the user is signed in; PowerShell runs
// watcher.ps1, which starts the client hidden with `watch --once
// --environment-file <state folder>/watcher-environment.json`.
//
// The task is registered with schtasks.exe from watcher-task.xml, and looked
// up (and deleted) through PowerShell's Schedule.Service object, whose answer
// tells a missing task from a failed look-up. The task is removed before its
// files, so that a task that cannot be removed keeps working.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/command_error.hpp"
#include "base/core.hpp"
#include "base/result.hpp"

namespace quorvanel {

inline constexpr std::string_view task_scheduler_namespace = "http://schemas.microsoft.com/windows/2004/02/mit/task";

// The SID the task runs under when QUORVANEL_NO_LAUNCHCTL skips whoami.
inline constexpr std::string_view placeholder_user_sid = "S-1-5-21-0";

inline constexpr std::string_view windows_user_unknown_text =
    "Cannot identify the Windows user for Task Scheduler; hooks still capture every turn.";
inline constexpr std::string_view task_registration_refused_text =
    "Windows Task Scheduler refused this user task. Your organization's policy may block it. Hooks still capture "
    "every turn; run quorvanel watch --once manually or ask your administrator to permit user tasks, then run "
    "quorvanel init again.";
inline constexpr std::string_view task_query_failed_text =
    "Windows could not check or remove the background task. Its files were retained. Retry, or ask your "
    "administrator to review Task Scheduler access.";
inline constexpr std::string_view task_still_registered_text =
    "The Windows background task is still registered. Its files were retained. Close other setup windows and "
    "retry, or ask your administrator to review Task Scheduler access.";

inline constexpr auto whoami_timeout = std::chrono::seconds(5);
inline constexpr auto task_query_timeout = std::chrono::seconds(15);

// The script query_windows_watcher_task hands to PowerShell: it prints
// {"present":false} or {"present":true,"enabled":...,"state":...} and exits 1
// on any other failure. The task name and the removal request come in
// through QUORVANEL_WATCHER_TASK_NAME and QUORVANEL_WATCHER_REMOVE.
inline constexpr std::string_view windows_task_query_script =
    "$ErrorActionPreference = 'Stop'\n"
    "function Get-QuorvanelTask {\n"
    "    try { $folder.GetTask($env:QUORVANEL_WATCHER_TASK_NAME) } catch {\n"
    "        $cause = $_.Exception\n"
    "        while ($cause.InnerException) { $cause = $cause.InnerException }\n"
    "        if ($cause.HResult -ne -2147024894) { throw }\n"
    "    }\n"
    "}\n"
    "try {\n"
    "    $service = New-Object -ComObject Schedule.Service\n"
    "    $service.Connect()\n"
    "    $folder = $service.GetFolder('\\')\n"
    "    $task = Get-QuorvanelTask\n"
    "    if ($task -and $env:QUORVANEL_WATCHER_REMOVE -eq '1') {\n"
    "        $folder.DeleteTask($env:QUORVANEL_WATCHER_TASK_NAME, 0)\n"
    "        $task = Get-QuorvanelTask\n"
    "    }\n"
    "    if ($null -eq $task) { '{\"present\":false}' } else {\n"
    "        [pscustomobject]@{present=$true; enabled=[bool]$task.Enabled; state=[int]$task.State} | "
    "ConvertTo-Json -Compress\n"
    "    }\n"
    "} catch { exit 1 }\n";

// The task as Task Scheduler reports it. State: 0 unknown, 1 disabled,
// 2 queued, 3 ready, 4 running.
struct WindowsTaskState {
    bool present = false;
    bool enabled = false;
    std::int64_t state = 0;

    friend bool operator==(const WindowsTaskState&, const WindowsTaskState&) = default;
};

// One argument of a Windows command line, always in double quotes, with the
// backslashes before a quote (and before the closing quote) doubled.
std::string quote_windows_argument(std::string_view text);

// <SystemRoot or C:/Windows>/System32/WindowsPowerShell/v1.0/powershell.exe
std::string windows_powershell_path(const SystemContext& context);

// watcher.ps1: the UTF-8 byte order mark, then ten lines ended by "\n".
std::string watcher_script_text(const SystemContext& context);

// The text of watcher-task.xml for the user's SID, before encoding.
std::string windows_watcher_command(const SystemContext& context, std::string_view user_sid);

// UTF-16 little-endian after the byte order mark (FF FE).
std::string encode_utf16le_with_bom(std::string_view text);

// The SID in `whoami /user /fo csv /nh` output: the first part between double
// quotes that starts with "S-1-" and holds only digits, "-" and "S".
std::optional<std::string> parse_whoami_sid(std::string_view output);

// The look-up's answer, when it has the expected shape.
std::optional<WindowsTaskState> parse_windows_task_answer(std::string_view output);

// Asks Task Scheduler for the task (deleting it first when `remove` is set).
Expected<WindowsTaskState, CommandError> query_windows_watcher_task(SystemContext& context, bool remove);

// The Windows steps of install_watcher, watcher_is_installed and remove_watcher.
Expected<std::string, CommandError> install_windows_watcher(SystemContext& context);
bool windows_watcher_is_installed(SystemContext& context);
Expected<std::optional<std::string>, CommandError> remove_windows_watcher(SystemContext& context);

}  // namespace quorvanel
