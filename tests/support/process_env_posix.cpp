/*
 * Reads and writes the process environment on POSIX through getenv, setenv with overwrite, and
 * unsetenv when the value is none.
 */
#include <stdlib.h>

#include "support/process_env.hpp"

namespace quorvanel::testing {

std::optional<std::string> get_process_env(const std::string& name) {
    const char* value = ::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

void set_process_env(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

}  // namespace quorvanel::testing
