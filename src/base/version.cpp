/*
 * Both strings take QV_VERSION from the build through literal concatenation.
 */
#include "base/version.hpp"

namespace quorvanel {

const char* const client_version = QV_VERSION;
const char* const client_version_line = "quorvanel-client " QV_VERSION;

}  // namespace quorvanel
