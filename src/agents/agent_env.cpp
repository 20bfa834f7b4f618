/*
 * Filters agent-specific variables out of an environment so that child processes start without
 * them; names are matched case-insensitively.
 */
#include "agents/agent_env.hpp"

#include <string>

#include "base/pystr.hpp"

namespace quorvanel {

bool is_agent_env_var(std::string_view name) {
    const std::string upper = ascii_upper(name);
    // Kept for children even though its prefix would otherwise mark it as an agent variable.
    if (upper == "CLAUDE_CODE_GIT_BASH_PATH") return false;
    const std::string_view text(upper);
    return text.starts_with("CLAUDE_CODE_") || text.starts_with("CLAUDE_AGENT_SDK_") || text.starts_with("MCP_") ||
           text == "CLAUDECODE" || text == "CLAUDE_PID" || text == "CLAUDE_EFFORT" || text == "AI_AGENT";
}

EnvironmentMap agent_child_environment(const EnvironmentMap& environment) {
    EnvironmentMap kept;
    kept.reserve(environment.size());
    // Copies every other entry in its original order, duplicates included.
    for (const auto& entry : environment) {
        if (is_agent_env_var(entry.first)) continue;
        kept.push_back(entry);
    }
    return kept;
}

}  // namespace quorvanel
