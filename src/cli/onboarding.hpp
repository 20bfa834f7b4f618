// `init`: sets this machine and the repository of the working folder up in
// one run. It signs the device in when no saved sign-in works, checks that a
// project lists the repository with capture on, installs the Claude Code
// hooks and offers the MCP connection, installs the watcher, records when the
// client was installed and closes with a verdict and the first-use evidence.
//
// Every step can be repeated: a second run reuses the working sign-in,
// leaves hooks already in place untouched and installs the watcher again.
// Questions go through the context's prompt, so an unattended run (no
// terminal) takes every default, which is always "no".
#pragma once

#include "base/core.hpp"
#include "base/parsed_args.hpp"

namespace quorvanel {

// init [--url URL] [--no-browser] [--no-hooks] [--no-watcher]: the numbered
// report of the four steps; 0, or the error that ended the run (what was
// done before it stays done).
CommandResult run_init_command(SystemContext& context, const ParsedArgs& args);

}  // namespace quorvanel
