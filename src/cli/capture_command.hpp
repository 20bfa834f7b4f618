// The `capture` command: the automatic capture of one agent session (the
// background worker the stop hook starts, or `capture --auto` by hand) and
// the manual capture of a Claude Code session the user names.
#pragma once

#include <string>
#include <string_view>

#include "base/core.hpp"
#include "base/parsed_args.hpp"

namespace quorvanel {

inline constexpr std::string_view codex_capture_refusal_text =
    "This Windows client supports Claude Code. Codex capture is not supported on Windows yet.";

// `capture --auto ...` and `capture ...`: the exit code (for a manual
// capture the run's status, 0 to 3) or the command's error.
CommandResult run_capture_command(SystemContext& context, const ParsedArgs& args);

// The session detail of the worker's start event: the last path component of
// the --session value without its extension, at most 8 characters.
std::string worker_session_label(std::string_view session);

}  // namespace quorvanel
