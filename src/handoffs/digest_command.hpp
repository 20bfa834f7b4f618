// `quorvanel digest [--workspace W] [--model M] [--effort E] [--from-watcher]`:
// runs the due digests of this machine's sign-ins and prints one line per
// outcome. The watcher starts it with --from-watcher, which prints nothing.
#pragma once

#include <string>

#include "base/core.hpp"
#include "base/parsed_args.hpp"
#include "handoffs/digest_run.hpp"

namespace quorvanel {

// Exit code 1 when any outcome was rejected or failed, else 0; a missing
// sign-in or workspace and the digest run's errors are returned.
CommandResult run_digest_command(SystemContext& context, const ParsedArgs& args);

// The line the command prints for an outcome.
std::string digest_outcome_line(const DigestOutcome& outcome);

}  // namespace quorvanel
