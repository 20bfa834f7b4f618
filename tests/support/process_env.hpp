// Changes a variable of the test process's own environment for one scope.
#pragma once

#include <optional>
#include <string>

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

}  // namespace quorvanel::testing
