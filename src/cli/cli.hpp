// The command line: selects the command by its first argument, parses the
// rest by the command's option table, checks the arguments, runs the handler
// and turns its result into output and the exit code.
#pragma once

#include <string>
#include <vector>

#include "base/core.hpp"
#include "base/parsed_args.hpp"

namespace quorvanel {

// Runs one command line (the arguments without the program name) and gives
// the exit code. Help and version go through the context's output writer;
// usage errors and command errors go to the process's standard error.
int run_cli(SystemContext& context, const std::vector<std::string>& arguments);

// The same with usage errors and command errors written to `errors`.
int run_cli(SystemContext& context, const std::vector<std::string>& arguments, OutputWriter& errors);

// What a command line asks for, as far as it is known before any handler runs.
struct CommandLine {
    enum class Kind {
        // Run the handler of args.command with args.
        Run,
        // Print the help text (exit 0).
        Help,
        // Print the version line (exit 0).
        Version,
        // A usage error with `message` (exit 2).
        Usage,
    };
    Kind kind = Kind::Usage;
    ParsedArgs args;
    std::string message;
};

// Reads the arguments by the command's option table and checks them.
CommandLine parse_command_line(const std::vector<std::string>& arguments);

// The exit code of a handler's result; a CommandError is written to `errors`
// ("quorvanel: unexpected error: ..." and 1 for kind Error, "quorvanel: ..."
// and 2 for the others).
int finish_command(const CommandResult& result, OutputWriter& errors);

}  // namespace quorvanel
