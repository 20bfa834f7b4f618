#include "support/process_env.hpp"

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
    for (const char* name : {"SystemRoot", "WINEPREFIX"}) {
        if (auto value = get_process_env(name)) environment.emplace_back(name, *value);
    }
    return environment;
}

}  // namespace quorvanel::testing
