// Finding the coding agents on this machine: the Claude Code and Codex
// programs, Claude Code's configuration folder and settings file, Codex's
// home folder, the PATH under which a Codex program is started, and Claude
// Code's line in the status and init reports.
//
// Every lookup reads the environment through the context, searches programs
// with the context's `which` and runs children only through `run_captured`.
// Nothing here writes a file and no lookup fails: what is not found is none,
// and a side step that fails keeps the path already found.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core.hpp"

namespace quorvanel {

// Claude Code's program: the context's override; else QUORVANEL_CLAUDE
// through `which` (not found is final); else `which("claude")`; else the
// native installer's copy in <home>/.local/bin.
std::optional<std::string> find_claude_cli(SystemContext& context);

// Codex's program: QUORVANEL_CODEX as given; else `which("codex")`; else
// `which(<home>/.local/bin/codex)`, each through resolve_mise_shim; else the
// first runnable Codex inside a ChatGPT.app of the Applications folders.
std::optional<std::string> find_codex_cli(SystemContext& context);

// A program found through a mise shim replaced by the real one, as
// `mise which <name>` answers it (5 s). Any failure keeps the path given.
std::string resolve_mise_shim(SystemContext& context, std::string_view path, std::string_view name);

// The PATH for a Codex child: the Codex program's folder, for a node launcher
// the folders of node (beside the launcher's link target, and the one `which`
// finds), then the folders of `path_text`. Only absolute folders, each once,
// split and joined with the platform's list separator.
std::string resolve_codex_launcher(SystemContext& context, std::string_view codex_path, std::string_view path_text);
// The same with the list split and joined at `separator` (the scheduled
// watcher's definitions always use ":").
std::string resolve_codex_launcher(SystemContext& context, std::string_view codex_path, std::string_view path_text,
                                   char separator);

// CLAUDE_CONFIG_DIR (normalised) or <home>/.claude.
std::string claude_config_dir(const SystemContext& context);
// <claude_config_dir>/settings.json
std::string claude_settings_path(const SystemContext& context);
// CODEX_HOME (normalised) or <home>/.codex.
std::string codex_home_dir(const SystemContext& context);
std::string codex_hooks_json_path(const SystemContext& context);
std::string codex_config_toml_path(const SystemContext& context);

// One agent's line in the status and init reports.
struct AgentStatusLine {
    std::string text;
    // The agent's folder exists on this machine.
    bool installed = false;
    // The agent's program was found, so the client can work with it.
    bool ready = false;

    friend bool operator==(const AgentStatusLine&, const AgentStatusLine&) = default;
};

AgentStatusLine claude_code_status_line(SystemContext& context);

// ---- Folder lists -------------------------------------------------------------
// (path_list_separator and is_native_absolute_path live in the platform files)

// The separator of folder lists such as PATH on this platform: ";" on
// Windows, ":" elsewhere.
char path_list_separator();

// The entries of a folder list: split at `separator` except between double
// quotes, the quotes dropped, empty entries skipped.
std::vector<std::string> split_path_list(std::string_view text, char separator);

// The entries joined with `separator`; an entry holding the separator is put
// in double quotes so that it stays one entry.
std::string join_path_list(const std::vector<std::string>& entries, char separator);

// Whether a path is absolute on this platform: a drive or UNC prefix with a
// root on Windows, a leading "/" elsewhere.
bool is_native_absolute_path(std::string_view path);

// ---- Platform bodies (discovery_posix.cpp, discovery_windows.cpp) ------------
namespace discovery_platform {

// The file name of an agent's native program ("claude.exe" on Windows).
std::string program_file_name(std::string_view name);
// The canonical path of a program (links followed), in a form that can be
// started and whose last component is the real file's name; none on failure.
std::optional<std::string> canonical_program_path(std::string_view path);
// At most `limit` bytes from the start of the file, read once; none when it
// cannot be opened or read.
std::optional<std::string> read_file_prefix(std::string_view path, std::size_t limit);
// The target of a symbolic link (or junction) as stored; none when the path
// is no link or cannot be read.
std::optional<std::string> read_link_target(std::string_view path);

}  // namespace discovery_platform

}  // namespace quorvanel
