/*
 * Maps a server origin to its MCP endpoint and reads an agent's `mcp get quorvanel` answer into an
 * McpState. query_mcp_status finds the program, runs it for five seconds in the given folder with
 * an agent's environment, decodes its output lossily as UTF-8 and hands it to the Claude or Codex
 * parser. Claude's answer is read as labelled text lines and Codex's as JSON, while a non-zero
 * exit goes to one shared fallback for both. mcp_state_line turns a state into report text, and
 * run_mcp_login runs the Claude login with its children kept alive after the run.
 */
#include "agents/mcp.hpp"

#include <chrono>
#include <vector>

#include "agents/agent_env.hpp"
#include "agents/discovery.hpp"
#include "base/pyjson.hpp"
#include "base/pystr.hpp"
#include "service/origins.hpp"

namespace quorvanel {

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The rest of the first line that starts with `label`, or none.
std::optional<std::string> first_labelled(const std::vector<std::string>& lines, std::string_view label) {
    for (const auto& line : lines) {
        // Lines arrive stripped, so a label that is indented in the raw output still matches; only
        // the first such line is used.
        if (std::string_view(line).starts_with(label)) return line.substr(label.size());
    }
    return std::nullopt;
}

// An answer with a non-zero exit code: only a clear "no such entry" counts.
McpState failed_answer_state(std::string_view standard_output, std::string_view standard_error) {
    // Both streams are searched together in lower case, so "No MCP server found" on either one
    // gives not_configured, and any other failure text gives not_checked.
    const std::string text = py_lower(std::string(standard_output) + std::string(standard_error));
    if (contains(text, "no mcp server") || contains(text, "not found")) return McpState::not_configured;
    return McpState::not_checked;
}

}  // namespace

std::string_view public_mcp_endpoint() { return QV_PUBLIC_MCP_ENDPOINT; }

// The endpoint is the last argument, after the entry name "quorvanel".
std::vector<std::string> claude_mcp_add_argv(std::string program, std::string endpoint) {
    return {std::move(program), "mcp", "add", "--scope", "user", "--transport", "http", "quorvanel",
            std::move(endpoint)};
}

std::string mcp_endpoint_url(std::string_view origin) {
    while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
    if (origin == public_app_origin() || origin == public_apex_origin() || origin == public_www_origin()) {
        return std::string(public_mcp_endpoint());
    }
    return std::string(origin) + "/mcp";
}

bool mcp_url_matches(std::string_view url, std::string_view expected, const std::optional<std::string>& workspace_id) {
    if (url == expected) return true;
    if (!workspace_id) return false;
    return url == std::string(expected) + workspace_query_suffix(*workspace_id);
}

McpState mcp_state_from_claude_answer(std::int32_t exit_code, std::string_view standard_output,
                                      std::string_view standard_error, std::string_view expected,
                                      const std::optional<std::string>& workspace_id) {
    if (exit_code != 0) return failed_answer_state(standard_output, standard_error);
    std::vector<std::string> lines;
    for (const auto& line : py_splitlines(standard_output)) lines.push_back(py_strip(line));

    // The URL line decides first: an entry pointing elsewhere is endpoint_differs whatever its
    // status says, and no URL line at all gives not_checked.
    auto url = first_labelled(lines, "URL:");
    if (!url) return McpState::not_checked;
    if (!mcp_url_matches(py_strip(*url), expected, workspace_id)) return McpState::endpoint_differs;

    // A missing Status line gives an empty text, which falls through to configured.
    const std::string status = py_lower(first_labelled(lines, "Status:").value_or(std::string()));
    // The tests run in this order, so a status naming both approval and "disabled" reads as
    // approval_required.
    if (contains(status, "pending approval") || contains(status, "not approved")) return McpState::approval_required;
    if (contains(status, "disabled")) return McpState::disabled;
    if (contains(status, "needs authentication") || contains(status, "needs-auth") ||
        contains(status, "not authenticated")) {
        return McpState::authorization_required;
    }
    // "disconnected" and "not connected" both contain "connected", so they are excluded here and
    // end as configured.
    if (contains(status, "connected") && !contains(status, "disconnected") && !contains(status, "not connected")) {
        return McpState::connected;
    }
    return McpState::configured;
}

McpState mcp_state_from_codex_answer(std::int32_t exit_code, std::string_view standard_output,
                                     std::string_view standard_error, std::string_view expected,
                                     const std::optional<std::string>& workspace_id) {
    if (exit_code != 0) return failed_answer_state(standard_output, standard_error);
    auto answer = json_loads(standard_output);
    // Output that is not parsable JSON, or that is not an object, gives not_checked.
    if (!answer || !answer->is_object()) return McpState::not_checked;
    const JsonObject& entry = answer->as_object();
    // Only an explicit false disables the entry, and this wins before the URL is looked at; a
    // missing "enabled" counts as enabled.
    if (const JsonValue* enabled = json_object_get(entry, "enabled");
        enabled != nullptr && json_values_equal(*enabled, JsonValue(false))) {
        return McpState::disabled;
    }
    const JsonValue* transport = json_object_get(entry, "transport");
    // Without a transport object holding a string url the entry cannot be compared; the Codex path
    // never reports connected, approval or authorization.
    if (transport == nullptr || !transport->is_object()) return McpState::not_checked;
    const JsonValue* url = json_object_get(transport->as_object(), "url");
    if (url == nullptr || !url->is_string()) return McpState::not_checked;
    return mcp_url_matches(url->as_string(), expected, workspace_id) ? McpState::configured
                                                                     : McpState::endpoint_differs;
}

McpState query_mcp_status(SystemContext& context, bool codex, std::string_view origin, std::string_view folder,
                          const std::optional<std::string>& workspace_id) {
    auto program = codex ? find_codex_cli(context) : find_claude_cli(context);
    // When no program is found the result is not_checked, never not_configured.
    if (!program) return McpState::not_checked;
    std::vector<std::string> argv = {*program, "mcp", "get", "quorvanel"};
    // Only Codex is asked for JSON; Claude's text answer is parsed line by line.
    if (codex) argv.emplace_back("--json");
    auto answer = context.run_captured(argv, std::string_view(), agent_child_environment(context.environment), folder,
                                       std::chrono::seconds(5));
    // No answer from the run counts as not_checked.
    if (!answer) return McpState::not_checked;
    const std::string expected = mcp_endpoint_url(origin);
    // Lossy decoding keeps invalid bytes in the agent's output from stopping the parse.
    const std::string standard_output = utf8_lossy(answer->standard_output);
    const std::string standard_error = utf8_lossy(answer->standard_error);
    return codex ? mcp_state_from_codex_answer(answer->exit_code, standard_output, standard_error, expected,
                                               workspace_id)
                 : mcp_state_from_claude_answer(answer->exit_code, standard_output, standard_error, expected,
                                                workspace_id);
}

// Only configured, authorization_required, endpoint_differs and not_checked carry a suffix; for
// Codex needing authorization the line reads "MCP authorization required; run codex mcp login
// quorvanel".
std::string mcp_state_line(bool codex, McpState state) {
    const std::string program = codex ? "codex" : "claude";
    std::string text;
    std::string suffix;
    switch (state) {
        case McpState::not_configured:
            text = "not configured: run quorvanel init";
            break;
        case McpState::configured:
            text = "configured; authenticated context read not checked locally";
            suffix = "; if authorization is needed, run " + program + " mcp login quorvanel";
            break;
        case McpState::connected:
            text = "agent connection check passed; verify a context read below";
            break;
        case McpState::authorization_required:
            text = "authorization required";
            suffix = "; run " + program + " mcp login quorvanel";
            break;
        case McpState::approval_required:
            text = "project approval required: open the agent and approve the Quorvanel MCP server";
            break;
        case McpState::disabled:
            text = "disabled in the agent: enable it when you want context retrieval";
            break;
        case McpState::endpoint_differs:
            text = "endpoint differs from this repository's Quorvanel server; review the agent's MCP configuration";
            suffix = "; check " + program + " mcp get quorvanel in this repository";
            break;
        case McpState::not_checked:
            text = "not checked: the agent CLI is missing, unavailable or returned an unsupported response";
            suffix = "; check " + program + " mcp get quorvanel in this repository";
            break;
    }
    return "MCP " + text + suffix;
}

bool run_mcp_login(SystemContext& context) {
    auto program = find_claude_cli(context);
    // Only Claude Code is logged in here; without its program nothing runs and the result is
    // false.
    if (!program) return false;
    // The login opens a browser and waits for the user; the processes it
    // starts must outlive this run.
    KeepChildrenScope keep(true);
    // The keep scope lives until the function returns, so it spans this whole run.
    auto answer = context.run_captured({*program, "mcp", "login", "quorvanel"}, std::string_view(),
                                       agent_child_environment(context.environment), context.working_folder,
                                       std::chrono::seconds(120));
    // A missing answer or any non-zero status gives false.
    return answer.has_value() && answer->exit_code == 0;
}

}  // namespace quorvanel
