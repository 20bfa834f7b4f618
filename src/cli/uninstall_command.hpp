// `uninstall`: takes the client's hooks out of Claude Code's user settings,
// removes the scheduled watcher, and reminds the user that the device stays
// signed in until it is revoked on the service. Codex's configuration and the
// saved sign-ins are left alone.
#pragma once

#include "base/core.hpp"
#include "base/parsed_args.hpp"

namespace quorvanel {

// A settings failure stops before the watcher is touched and before anything
// is printed; a watcher failure stops after the hooks line.
CommandResult run_uninstall_command(SystemContext& context, const ParsedArgs& args);

}  // namespace quorvanel
