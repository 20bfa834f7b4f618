// Claude Code's hook entries for the client: the command that starts the
// client, installing one entry per event into the user settings without
// disturbing the user's own settings and hooks, removing them again, and the
// read-only questions of which events are installed and whether a project
// switches Claude Code's hooks off.
//
// The settings file is replaced safely: edits are serialised on a lock file
// beside it, the new text goes through a temporary file, a file that changed
// since it was read is never overwritten, and the replaced text is kept as a
// backup copy.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/command_error.hpp"
#include "base/core.hpp"
#include "base/pyjson.hpp"
#include "base/result.hpp"
#include "base/safe_files.hpp"

namespace quorvanel {

// One hook event the client installs.
struct ClaudeHookRow {
    // Claude Code's event name.
    std::string_view event;
    // The client's sub-command: `quorvanel hook claude-code <sub_command>`.
    std::string_view sub_command;
    // How long Claude Code lets the hook run, in seconds.
    unsigned timeout_seconds;
};

// The events in the order of installation, inspection and reporting.
inline constexpr std::array<ClaudeHookRow, 4> claude_hook_table{{
    {"Stop", "stop", 10},
    {"UserPromptSubmit", "prompt", 15},
    {"PostToolUse", "tool", 3},
    {"SessionStart", "session-start", 5},
}};

// The row of a sub-command ("stop", "prompt", ...), or none.
const ClaudeHookRow* claude_hook_row_for_sub_command(std::string_view sub_command);

// What marks a hook command as the client's.
inline constexpr std::string_view claude_hook_marker = " hook claude-code ";

// The texts of this module.
inline constexpr std::string_view settings_update_failed_text =
    "Quorvanel could not safely update the settings. Use a writable regular file in a directory you own, and "
    "retry after other settings edits finish.";
inline constexpr std::string_view settings_not_json_text =
    "The settings are not valid JSON; fix them before running quorvanel init.";
inline constexpr std::string_view settings_not_object_text =
    "The settings are not a JSON object; fix them before running quorvanel init.";
inline constexpr std::string_view settings_changed_text = "settings changed";
inline constexpr std::string_view settings_lock_name = ".quorvanel-settings.lock";

// ---- The hook command ---------------------------------------------------------

// The shell Claude Code runs a hook command with.
enum class HookShell {
    // Windows: the entry names "shell": "powershell".
    PowerShell,
    // Elsewhere: Claude Code's default POSIX shell; the entry names no shell.
    Posix,
};

// The shell of this platform's hook entries.
HookShell platform_hook_shell();

// Text in single quotes that the shell reads back unchanged, whatever it
// holds. PowerShell ends single-quoted text at any of ' U+2018 U+2019 U+201A
// U+201B, and reads each of them doubled as itself; a POSIX shell ends it
// only at ', written as '\'' inside.
std::string powershell_single_quoted(std::string_view text);
std::string posix_single_quoted(std::string_view text);

// The command that starts the client for the given shell: QUORVANEL_CONFIG,
// QUORVANEL_STATE and QUORVANEL_CLAUDE (when set and not empty) passed on,
// then the program. PowerShell: "$env:NAME='value'; " ... "& 'C:/path.exe'",
// the program in forward-slash form. POSIX: "NAME='value' " ... "'/path'".
std::string claude_hook_command_for_shell(const SystemContext& context, HookShell shell);
// The same for this platform's shell.
std::string claude_hook_command(const SystemContext& context);

// The client's hook entry for a row:
// {"type": "command", "command": "<command> hook claude-code <sub>",
//  "timeout": <seconds>, "shell": "powershell" (PowerShell only)}.
JsonValue claude_hook_entry(std::string_view command, const ClaudeHookRow& row, HookShell shell);

// An object whose "command" is a non-empty string that, with a space
// appended, holds the marker, and that holds "quorvanel".
bool is_own_hook_command(const JsonValue& entry, std::string_view marker);

// A new "hooks" object without the client's entries: groups left empty by
// the removal are dropped, events left empty are left out; everything else
// (values that are not arrays, items that are not objects, the user's groups
// and entries) is kept in its order.
JsonObject merge_claude_hooks(const JsonObject& hooks);

// ---- Reading and writing the settings -------------------------------------------

// The settings object of a file's bytes (none: no file gives an empty
// object; empty text reads as {}). Not UTF-8, not JSON or not an object fail
// with the ClientError texts above.
Expected<JsonObject, CommandError> parse_settings_object(const std::optional<std::string>& bytes);

// The settings at a path, read safely without taking the lock; a missing
// folder or file reads as an empty object. A folder or file that cannot be
// opened or read safely fails with settings_update_failed_text.
Expected<JsonObject, CommandError> read_claude_settings_for_update(std::string_view path);

// The text the settings are written as: 2-space indented JSON with non-ASCII
// characters kept and a final line feed.
std::string serialize_settings(const JsonObject& settings);

// Replaces the file `name` in the held folder with `bytes`, provided it is
// still what `earlier` read (absent: there was no file), and keeps the
// replaced text as "<name>.quorvanel-backup-<YYYYMMDD-HHMMSS>-<hex>.tmp"
// (local time). Gives the backup's name, none when there was no file. The
// error is a text ("unsafe local file" for a read-only file, "settings
// changed", or the system's); on every failure the file is left as it was
// and no temporary or backup file remains.
Expected<std::optional<std::string>, std::string> write_settings_with_backup(
    const PrivateDir& dir, std::string_view name, const std::optional<FileSnapshot>& earlier, std::string_view bytes);

// What an install or removal did.
struct ClaudeSettingsUpdate {
    // Nothing needed changing; nothing was written.
    bool unchanged = false;
    // The path to report: the backup copy when one was written, else the
    // settings file. Empty when unchanged.
    std::string reported_path;
};

// Installs the client's four hook entries with `command` into the user
// settings (claude_settings_path), moving earlier client entries to the end
// of each event and keeping everything else.
Expected<ClaudeSettingsUpdate, CommandError> install_claude_hooks(SystemContext& context, std::string_view command);

// The settings with the client's entries taken out of a non-empty "hooks"
// object; "hooks" is removed when nothing is left in it.
JsonObject settings_without_claude_hooks(const JsonObject& settings);

// Removes the client's entries from the user settings (the uninstall step),
// under the same lock and with the same safe replacement as the install.
Expected<ClaudeSettingsUpdate, CommandError> remove_claude_hooks(SystemContext& context);

// ---- Inspection -----------------------------------------------------------------

// The events of claude_hook_table, in table order, whose entries in the user
// settings include one of the client's.
using ClaudeHookInspection = std::vector<std::string>;

Expected<ClaudeHookInspection, CommandError> inspect_claude_hooks(const SystemContext& context);

// Whether Claude Code's hooks are off for the project folder: the last
// boolean "disableAllHooks" of the user settings, <folder>/.claude/settings.json
// and <folder>/.claude/settings.local.json, in that order (false when none).
// The first file that cannot be read fails the question.
Expected<bool, CommandError> claude_hooks_disabled(const SystemContext& context, std::string_view folder);

// ---- Platform bodies (claude_hooks_posix.cpp, claude_hooks_windows.cpp) -------
namespace claude_hooks_platform {

// The local date and time as "YYYYMMDD-HHMMSS".
std::string local_backup_stamp();

}  // namespace claude_hooks_platform

}  // namespace quorvanel
