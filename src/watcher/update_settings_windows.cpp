/*
 * Names this Windows build's binary in a release manifest.
 */
#include "watcher/update_settings.hpp"

namespace quorvanel {

std::string_view update_build_target() { return "windows-x86_64"; }

}  // namespace quorvanel
