// `login`: signs this machine in to a workspace through the browser and saves
// the sign-in (a new one, or a renewal of one already saved).
#pragma once

#include <optional>
#include <string>

#include "base/core.hpp"
#include "base/parsed_args.hpp"

namespace quorvanel {

// The server `login` uses without --url: the configuration file's top-level
// "url" when it is a string; none when the file is missing, unreadable, not
// an object or has no such string.
std::optional<std::string> configured_server_url(const SystemContext& context);

// login [--url URL] [--no-browser]: prints "Quorvanel · <origin>", runs the
// device sign-in and says where the sign-in was saved. An origin the origin
// rule refuses is passed on empty, so that the sign-in reports it.
CommandResult run_login_command(SystemContext& context, const ParsedArgs& args);

}  // namespace quorvanel
