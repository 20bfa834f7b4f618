// How the set-up code reaches the coding agents on this machine: whether
// Claude Code holds a login, an agent command run for a caller, and Cursor's
// line in the status and init reports. (Interactive set-up commands whose
// children outlive them are run by run_setup_command, setup_command.hpp.)
//
// Every child goes through the context's run_captured; none of these fails.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agents/discovery.hpp"
#include "base/core.hpp"

namespace quorvanel {

inline constexpr int claude_auth_status_timeout_seconds = 10;

// Whether Claude Code reports a login (`claude auth status`, no model
// request). A missing program, a failed or non-zero run, or an answer that is
// not a JSON object all give false.
bool claude_is_signed_in(SystemContext& context);

// Runs the argument list (program first) with empty input, the context's own
// environment and working folder, within `timeout_seconds`. The output of a
// finished run whatever its exit code; none when the run failed (missing
// program, start failure, time-out, cancelled). keep_children is left as the
// caller set it.
std::optional<ProcessOutput> run_agent_cli(SystemContext& context, const std::vector<std::string>& argv,
                                           int timeout_seconds);

// Cursor's line: present when /Applications/Cursor.app or <home>/.cursor
// exists; its program is never used.
AgentStatusLine cursor_status_line(SystemContext& context);

}  // namespace quorvanel
