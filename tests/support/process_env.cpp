/*
 * Provides scoped changes to the test process's environment and two ways to build a client's
 * environment below a root folder. ScopedProcessEnv records the variable's value at construction
 * and restores it, or removes it, on destruction.
 */
#include "support/process_env.hpp"

#include "base/core.hpp"
#include "base/system.hpp"

namespace quorvanel::testing {

ScopedProcessEnv::ScopedProcessEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), previous_(get_process_env(name_)) {
    set_process_env(name_, value);
}

ScopedProcessEnv::~ScopedProcessEnv() { set_process_env(name_, previous_); }

std::vector<std::pair<std::string, std::string>> own_machine_environment(const std::string& root) {
    std::vector<std::pair<std::string, std::string>> environment = {
        {"HOME", root + "/home"},
        {"USERPROFILE", root + "/home"},
        {"LOCALAPPDATA", root + "/home"},
        {"QUORVANEL_STATE", root + "/state/cursors.json"},
        {"QUORVANEL_CONFIG", root + "/config/config.json"},
    };
    // Only these two are taken from the test process, and only when set; every other variable the
    // client sees is listed above.
    for (const char* name : {"SystemRoot", "WINEPREFIX"}) {
        if (auto value = get_process_env(name)) environment.emplace_back(name, *value);
    }
    return environment;
}

std::vector<std::pair<std::string, std::string>> inherited_machine_environment(const std::string& root) {
    EnvironmentMap environment = system_platform::process_environment();
    for (const char* name : {"QUORVANEL_URL", "QUORVANEL_TOKEN", "QUORVANEL_CLAUDE", "CLAUDE_PROJECTS_DIR",
                             "CLAUDE_CONFIG_DIR", "CODEX_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME",
                             "QUORVANEL_LAUNCH_AGENTS_DIR"}) {
        // Removing these keeps a developer's own service and agent settings out of the client run.
        env_map_remove(environment, name);
    }
    env_map_set(environment, "HOME", root + "/home");
    env_map_set(environment, "USERPROFILE", root + "/home");
    env_map_set(environment, "LOCALAPPDATA", root + "/home/AppData/Local");
    env_map_set(environment, "QUORVANEL_STATE", root + "/state/cursors.json");
    env_map_set(environment, "QUORVANEL_CONFIG", root + "/config/config.json");
    return environment;
}

}  // namespace quorvanel::testing
