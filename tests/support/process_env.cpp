#include "support/process_env.hpp"

namespace quorvanel::testing {

ScopedProcessEnv::ScopedProcessEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), previous_(get_process_env(name_)) {
    set_process_env(name_, value);
}

ScopedProcessEnv::~ScopedProcessEnv() { set_process_env(name_, previous_); }

}  // namespace quorvanel::testing
