// Changes a variable of the test process's own environment for one scope.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvanel::testing {

class ScopedProcessEnv {
public:
    // Sets the variable, or removes it when the value is none.
    ScopedProcessEnv(std::string name, std::optional<std::string> value);
    ~ScopedProcessEnv();
    ScopedProcessEnv(const ScopedProcessEnv&) = delete;
    ScopedProcessEnv& operator=(const ScopedProcessEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

// The variable as the process has it now.
std::optional<std::string> get_process_env(const std::string& name);
void set_process_env(const std::string& name, const std::optional<std::string>& value);

// The environment of a client process with a machine of its own below `root`:
// <root>/home as the home folder (HOME, USERPROFILE, LOCALAPPDATA), the state
// folder <root>/state and the configuration file <root>/config/config.json,
// plus what Windows programs need of ours (SystemRoot, WINEPREFIX).
std::vector<std::pair<std::string, std::string>> own_machine_environment(const std::string& root);

// The test process's own environment for a client run on a machine of its
// own below `root`: the service and agent variables a developer's shell may
// hold are gone; <root>/home is the home folder (HOME, USERPROFILE, and
// LOCALAPPDATA as home/AppData/Local), with the state folder <root>/state and
// the configuration file <root>/config/config.json.
std::vector<std::pair<std::string, std::string>> inherited_machine_environment(const std::string& root);

}  // namespace quorvanel::testing
