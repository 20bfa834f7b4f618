// The environment an agent program (claude, codex) is started with.
//
// An agent child gets a copy of the context's snapshot without the variables
// Claude Code sets for the processes it starts (they would make a nested run
// believe it is a tool call of the outer session). The service token never
// reaches it either, as no child of the context's run operation gets it.
#pragma once

#include <string_view>

#include "base/core.hpp"

namespace quorvanel {

// True for the names an agent child does not get from Claude Code's own
// environment: CLAUDECODE, CLAUDE_PID, CLAUDE_EFFORT, AI_AGENT and the
// CLAUDE_CODE_*, CLAUDE_AGENT_SDK_* and MCP_* families (ASCII case ignored),
// except CLAUDE_CODE_GIT_BASH_PATH, which Claude Code needs to start at all.
bool is_agent_env_var(std::string_view name);

// A copy of the environment without the names is_agent_env_var accepts;
// names keep their spelling and the rest its order.
EnvironmentMap agent_child_environment(const EnvironmentMap& environment);

}  // namespace quorvanel
