// The command line: selects the command by its first argument, parses the
// rest by the command's option table, checks the arguments, runs the handler
// and turns its result into output and the exit code.
#pragma once

#include <string>
#include <vector>

#include "base/core.hpp"
#include "cli/parsed_args.hpp"

namespace quorvanel {

// Runs one command line (the arguments without the program name) and gives
// the exit code. Help and version go through the context's output writer;
// usage errors and command errors go to the process's standard error.
int run_cli(SystemContext& context, const std::vector<std::string>& arguments);

// The same with usage errors and command errors written to `errors`.
int run_cli(SystemContext& context, const std::vector<std::string>& arguments, OutputWriter& errors);

// The answer of a command whose engine is not part of this build: the
// ClientError "<command> is not available in this build yet.".
CommandResult run_unavailable_command(SystemContext& context, const ParsedArgs& args);

}  // namespace quorvanel
