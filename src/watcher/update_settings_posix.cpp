#include "watcher/update_settings.hpp"

namespace quorvanel {

// Listed under a name of its own, so that a Linux client never stages the
// Windows executable.
std::string_view update_build_target() { return "linux-x86_64"; }

}  // namespace quorvanel
