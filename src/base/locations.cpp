/*
 * Works out the per-user folders and files from the context's environment snapshot, and checks
 * whether given paths are the installed executable. Each location builds on home_dir or on a
 * variable read through set_variable, which treats an empty variable as unset, and joins the
 * pieces with join_normalized. Only home_dir falls back to the process's own environment.
 * is_installed_exe opens the installed copy through its owner-only folder and compares file
 * identities.
 */
#include "base/locations.hpp"

#include "base/pypath.hpp"
#include "base/safe_files.hpp"

namespace quorvanel {

namespace {

// A variable of the snapshot that is present and not empty.
std::optional<std::string> set_variable(const SystemContext& context, std::string_view name) {
    auto value = env_var(context, name);
    // Present but empty counts as unset; an absent variable stays none.
    if (value && value->empty()) return std::nullopt;
    return value;
}

}  // namespace

std::string home_dir(const SystemContext& context) {
    if (auto profile = set_variable(context, "USERPROFILE")) return *profile;
    if (auto home = set_variable(context, "HOME")) return *home;
    // The process environment is consulted only when the snapshot sets neither variable.
    if (auto profile = process_env_var("USERPROFILE"); profile && !profile->empty()) return *profile;
    auto drive = process_env_var("HOMEDRIVE");
    auto path = process_env_var("HOMEPATH");
    // Both parts are needed; they are joined as they are, without a separator.
    if (drive && path) return *drive + *path;
    return "C:/";
}

std::string state_dir(const SystemContext& context) {
    // QUORVANEL_STATE names the cursor file, so its folder is the state folder.
    if (auto cursors = set_variable(context, "QUORVANEL_STATE")) return path_dirname(*cursors);
    if (auto xdg = set_variable(context, "XDG_STATE_HOME")) return join_normalized(*xdg, "quorvanel");
    std::string local = join_normalized(home_dir(context), ".local");
    return join_normalized(join_normalized(local, "state"), "quorvanel");
}

std::string state_file_path(const SystemContext& context, std::string_view name) {
    return join_normalized(state_dir(context), name);
}

std::string user_config_dir(const SystemContext& context) {
    if (auto xdg = set_variable(context, "XDG_CONFIG_HOME")) return *xdg;
    return join_normalized(home_dir(context), ".config");
}

std::string config_file_path(const SystemContext& context) {
    if (auto config = set_variable(context, "QUORVANEL_CONFIG")) return normalize_path(*config);
    return join_normalized(join_normalized(user_config_dir(context), "quorvanel"), "config.json");
}

std::string installed_exe_path(const SystemContext& context) {
    std::string base;
    if (auto local = set_variable(context, "LOCALAPPDATA")) {
        base = *local;
    } else {
        base = join_normalized(home_dir(context), "AppData/Local");
    }
    return join_normalized(base, "Quorvanel/bin/quorvanel.exe");
}

bool is_installed_exe(const SystemContext& context, const std::vector<std::string>& paths) {
    const std::string installed = installed_exe_path(context);
    // OpenExisting means a missing folder is never created here and simply gives false.
    auto dir = open_private_dir(path_dirname(installed), DirCreation::OpenExisting, DirRule::Private);
    if (!dir) return false;
    auto file = open_file_in_dir(*dir, path_basename(installed), FileAccess::Read, FileDisposition::OpenExisting);
    if (!file) return false;
    auto identity = file_identity(*file);
    // Directories, reparse points and files with more than one link are all refused, for the
    // installed copy and for every listed path alike.
    if (!identity || identity->directory || identity->reparse_point || identity->link_count != 1) return false;
    for (const auto& path : paths) {
        auto other = path_identity(path);
        if (!other || other->directory || other->reparse_point || other->link_count != 1) return false;
        // Two paths are taken as the same file when both the volume serial and the file index
        // agree. An empty list gives true once the installed copy passes its own checks.
        if (other->volume_serial != identity->volume_serial || other->file_index != identity->file_index) {
            return false;
        }
    }
    return true;
}

bool is_installed_copy(const SystemContext& context, std::string_view program_path) {
    // An unknown executable path never matches.
    const std::string running = running_executable_path().value_or(std::string());
    return is_installed_exe(context, {std::string(program_path), running});
}

std::string display_path(const SystemContext& context, std::string_view path) {
    return display_path_for_home(path, home_dir(context));
}

std::optional<std::string> powershell_path(const SystemContext& context) {
    auto root = env_var_non_empty(context, "SystemRoot");
    if (!root) return std::nullopt;
    return join_normalized(*root, "System32/WindowsPowerShell/v1.0/powershell.exe");
}

}  // namespace quorvanel
