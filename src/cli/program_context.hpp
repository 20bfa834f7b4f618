// The context of a real run: the system operations, with the service request
// layer and the agents header source plugged in from above the base layer.
#pragma once

#include "base/core.hpp"

namespace quorvanel {

SystemContext build_program_context();

}  // namespace quorvanel
