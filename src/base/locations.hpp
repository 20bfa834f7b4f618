// Where the client keeps its per-user files, and how it recognises its own
// installed copy. Environment lookups go through the context's snapshot; a
// variable counts as set only when it is present and not empty. Every path
// given here but the home folder is in normalised forward-slash form.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core.hpp"
// The digest used for file keys, lock names and fingerprints belongs with the
// locations it names; it lives in the crypto module.
#include "base/crypto.hpp"

namespace quorvanel {

// USERPROFILE, else HOME (from the snapshot); else USERPROFILE, else
// HOMEDRIVE + HOMEPATH (from the process environment); else "C:/". As found,
// not normalised.
std::string home_dir(const SystemContext& context);

// The folder of QUORVANEL_STATE (which names the cursor file itself), else
// $XDG_STATE_HOME/quorvanel, else <home>/.local/state/quorvanel.
std::string state_dir(const SystemContext& context);

// The state folder joined with the name (which may hold "/"), normalised.
std::string state_file_path(const SystemContext& context, std::string_view name);

// The folder of the user's configuration: $XDG_CONFIG_HOME (as set), else
// <home>/.config.
std::string user_config_dir(const SystemContext& context);

// QUORVANEL_CONFIG, else $XDG_CONFIG_HOME/quorvanel/config.json, else
// <home>/.config/quorvanel/config.json.
std::string config_file_path(const SystemContext& context);

// <LOCALAPPDATA or home/AppData/Local>/Quorvanel/bin/quorvanel.exe
std::string installed_exe_path(const SystemContext& context);

// True when every listed path is the same file (one link, same volume and
// index) as the installed copy, which must sit safely in an owner-only folder.
// Every failure gives false.
bool is_installed_exe(const SystemContext& context, const std::vector<std::string>& paths);

// The installer script that puts the installed copy in place; messages name
// it when this copy was put in place by something else.
inline constexpr std::string_view installer_script_name = "install.ps1";

// Whether the program path and the running executable are both the installed copy.
bool is_installed_copy(const SystemContext& context, std::string_view program_path);

// The path for messages, "~" standing for the home folder.
std::string display_path(const SystemContext& context, std::string_view path);

// <SystemRoot>/System32/WindowsPowerShell/v1.0/powershell.exe, joined and
// normalised, SystemRoot read from the context's environment snapshot; none
// when it is absent or empty, rather than a guess at where Windows lives.
std::optional<std::string> powershell_path(const SystemContext& context);

// ---- The process itself -----------------------------------------------------

// A variable of the process's own environment (not the snapshot); none when
// it is absent or not valid Unicode.
std::optional<std::string> process_env_var(std::string_view name);

// The running executable's path as the system gives it (lossy UTF-8), or none.
std::optional<std::string> running_executable_path();

}  // namespace quorvanel
