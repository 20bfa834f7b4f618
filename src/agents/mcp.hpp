// The MCP server entry named "quorvanel" through which the agents reach the
// service directly: which endpoint belongs to a server origin, what an
// agent's own command line reports about its entry, the status line of that
// state, and Claude Code's MCP login.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "base/core.hpp"

namespace quorvanel {

enum class McpState {
    // No entry named "quorvanel".
    not_configured,
    // An entry with the expected endpoint; the connection is not confirmed.
    configured,
    // Claude Code reports it connected.
    connected,
    // The agent reports that it needs authentication.
    authorization_required,
    // The agent waits for the user's approval.
    approval_required,
    // The agent reports the entry disabled.
    disabled,
    // The entry's URL is not the expected endpoint.
    endpoint_differs,
    // The agent program is missing, failed, or answered unreadably.
    not_checked,
};

// The public service's fixed MCP endpoint (a setting of the build).
std::string_view public_mcp_endpoint();

// The endpoint for a server origin: trailing "/" removed; one of the public
// service's three origins (as they stand) gives the public endpoint, any
// other origin "<origin>/mcp".
std::string mcp_endpoint_url(std::string_view origin);

// The argument list that adds the user-scoped "quorvanel" MCP entry for the
// endpoint through the Claude Code program.
std::vector<std::string> claude_mcp_add_argv(std::string program, std::string endpoint);

// The reported URL is the endpoint itself, or, when a workspace id is given,
// the endpoint with "?workspace=<id>".
bool mcp_url_matches(std::string_view url, std::string_view expected, const std::optional<std::string>& workspace_id);

// The state that `claude mcp get quorvanel` reports with this exit code and
// output.
McpState mcp_state_from_claude_answer(std::int32_t exit_code, std::string_view standard_output,
                                      std::string_view standard_error, std::string_view expected,
                                      const std::optional<std::string>& workspace_id);
// The state that `codex mcp get quorvanel --json` reports.
McpState mcp_state_from_codex_answer(std::int32_t exit_code, std::string_view standard_output,
                                     std::string_view standard_error, std::string_view expected,
                                     const std::optional<std::string>& workspace_id);

// Asks the agent's program (5 s, in `folder`) about its "quorvanel" entry for
// the server origin. Never fails: every problem is not_checked.
McpState query_mcp_status(SystemContext& context, bool codex, std::string_view origin, std::string_view folder,
                          const std::optional<std::string>& workspace_id);

// "MCP <state text><suffix>", the suffix naming "codex" or "claude".
std::string mcp_state_line(bool codex, McpState state);

// Runs `claude mcp login quorvanel` (120 s, an agent's environment, the
// processes it starts kept alive): the one login of init and the setup
// window alike. True when it ran and exited with status 0.
bool run_mcp_login(SystemContext& context);

}  // namespace quorvanel
