/*
 * Tests the filter that keeps the agent's own variables out of a child process: is_agent_env_var
 * judges one name, and agent_child_environment applies it to a whole environment map.
 */
#include "agents/agent_env.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvanel {
namespace {

TEST(IsAgentEnvVar, ClaudeCodesOwnVariables) {
    // Each pair is a name and whether it is dropped. Upper- and lower-case spellings agree, so the
    // match ignores case. Near misses with a longer or shorter name, such as CLAUDE_CODE, MCP or
    // AI_AGENTS, are kept.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"CLAUDECODE", true},          {"claudecode", true},          {"CLAUDE_CODE_ENTRYPOINT", true},
        {"claude_code_sse_port", true}, {"CLAUDE_AGENT_SDK_VERSION", true}, {"MCP_TIMEOUT", true},
        {"CLAUDE_PID", true},          {"CLAUDE_EFFORT", true},       {"ai_agent", true},
        {"CLAUDE_CODE_GIT_BASH_PATH", false}, {"claude_code_git_bash_path", false},
        {"CLAUDE_CONFIG_DIR", false},  {"QUORVANEL_CLAUDE", false},   {"CLAUDE_CODE", false},
        {"MCP", false},                {"AI_AGENTS", false},          {"PATH", false},
    };
    for (const auto& [name, dropped] : cases) EXPECT_EQ(is_agent_env_var(name), dropped) << name;
}

// The service token is not this copy's business: the run operation drops it
// from every child's environment (system_run).
TEST(AgentChildEnvironment, DropsAgentVariablesOnly) {
    // Only the four agent variables are missing from the expected map. The client's token in both
    // spellings, its URL and the config folder all pass through with their values unchanged.
    const EnvironmentMap environment = {
        {"Path", "C:\\bin"},         {"CLAUDECODE", "1"},           {"claude_code_entrypoint", "cli"},
        {"MCP_TIMEOUT", "5"},        {"ai_agent", "x"},             {"CLAUDE_CODE_GIT_BASH_PATH", "C:\\git\\bash.exe"},
        {"QUORVANEL_TOKEN", "qv_secret"}, {"quorvanel_token", "qv_other"}, {"QUORVANEL_URL", "https://x"},
        {"CLAUDE_CONFIG_DIR", "C:/cfg"},
    };
    const EnvironmentMap expected = {
        {"Path", "C:\\bin"},
        {"CLAUDE_CODE_GIT_BASH_PATH", "C:\\git\\bash.exe"},
        {"QUORVANEL_TOKEN", "qv_secret"},
        {"quorvanel_token", "qv_other"},
        {"QUORVANEL_URL", "https://x"},
        {"CLAUDE_CONFIG_DIR", "C:/cfg"},
    };
    EXPECT_EQ(agent_child_environment(environment), expected);
}

}  // namespace
}  // namespace quorvanel
