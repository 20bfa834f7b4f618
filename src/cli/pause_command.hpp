// `pause codex [--hours N]` and `resume codex`: the user's switch for
// extraction with Codex. Hooks, warnings, notes and #handle context go on
// while it is paused.
#pragma once

#include "base/core.hpp"
#include "base/parsed_args.hpp"

namespace quorvanel {

inline constexpr std::string_view paused_by_you_reason = "paused by you";

// The arguments were checked by the parser: the word "codex" and, for
// `pause`, an --hours value that reads as a number above 0. A lock or write
// failure of "client.json" is the command's error, with no success line.
CommandResult run_pause_command(SystemContext& context, const ParsedArgs& args);
CommandResult run_resume_command(SystemContext& context, const ParsedArgs& args);

}  // namespace quorvanel
