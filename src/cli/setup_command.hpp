// Runs one command of the set-up (an agent's own set-up step, such as an MCP
// login) whose children must outlive it.
#pragma once

#include <string>
#include <vector>

#include "base/core.hpp"

namespace quorvanel {

// Runs the argument list (program first) through the context's run_captured
// with a copy of its environment, empty input, its working folder and a 120 s
// limit, letting the processes the command starts live on. True when the
// command started, finished in time and exited with status 0; never an error.
bool run_setup_command(SystemContext& context, const std::vector<std::string>& argv);

}  // namespace quorvanel
