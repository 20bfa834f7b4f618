/*
 * Tests how MCP setup in the agent programs is checked and reported: building the endpoint URL
 * from an origin, matching a configured URL against it with an optional workspace query, mapping
 * each agent's "mcp get" answer to an McpState, and turning that state into a line for the user.
 * Later tests drive query_mcp_status and run_mcp_login through FakeContext, which records every
 * process run so the argv, working folder, timeout, input and child environment can be checked.
 * The last test copies a real helper program onto PATH as claude and codex and gives it a scenario
 * file, so the same parsing runs through genuine processes. Most tests are tables whose failures
 * print the input that produced them.
 */
#include "agents/mcp.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agents/discovery.hpp"
#include "base/pystr.hpp"
#include "base/system.hpp"
#include "service/origins.hpp"
#include "support/fake_context.hpp"
#include "support/temp_dir.hpp"
#include "support/test_helper/helper_protocol.hpp"

namespace quorvanel {
namespace {

using testing::FakeContext;
using testing::RecordedRun;
using testing::RunResult;
using test_helper::quote_token;

#ifdef _WIN32
// The suffix makes the copied helper carry the name that system_which looks for on Windows;
// elsewhere the bare name is used.
constexpr const char* kExe = ".exe";
#else
constexpr const char* kExe = "";
#endif

constexpr const char* kOrigin = "https://qv.example.com";
// kEndpoint is kOrigin with "/mcp" appended, as the {kOrigin, kEndpoint} case in McpEndpointUrl
// checks.
constexpr const char* kEndpoint = "https://qv.example.com/mcp";

// Builds the path from the bytes as UTF-8, so non-ASCII characters in a temporary folder name
// survive on Windows, where a narrow string would be read in the local code page.
std::filesystem::path fs_path(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// Comparing names instead of enum values makes a failed EXPECT_EQ print readable text; "?" covers
// a value outside the listed enumerators.
std::string state_name(McpState state) {
    switch (state) {
        case McpState::not_configured: return "not_configured";
        case McpState::configured: return "configured";
        case McpState::connected: return "connected";
        case McpState::authorization_required: return "authorization_required";
        case McpState::approval_required: return "approval_required";
        case McpState::disabled: return "disabled";
        case McpState::endpoint_differs: return "endpoint_differs";
        case McpState::not_checked: return "not_checked";
    }
    return "?";
}

TEST(McpEndpointUrl, PublicOriginsAndOthers) {
    const std::string app(public_app_origin());
    const std::string endpoint(public_mcp_endpoint());
    const std::vector<std::pair<std::string, std::string>> cases = {
        {app, endpoint},
        {app + "//", endpoint},
        {std::string(public_apex_origin()), endpoint},
        {std::string(public_www_origin()) + "/", endpoint},
        {ascii_upper(app), ascii_upper(app) + "/mcp"},
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/mcp"},
        {kOrigin, kEndpoint},
    };
    for (const auto& [origin, expected] : cases) EXPECT_EQ(mcp_endpoint_url(origin), expected) << origin;
}

TEST(McpUrlMatches, EndpointOrItsWorkspaceQuery) {
    const std::string with_id = std::string(kEndpoint) + "?workspace=ws_1";
    struct Case {
        std::string url;
        std::optional<std::string> workspace;
        bool matches;
    };
    // A URL matches when it is exactly the endpoint, which passes for any expected workspace, or
    // the endpoint plus "?workspace=" and the expected id after query decoding ("a+b" equals "a
    // b"). A workspace query with no expected workspace, a different id, or a trailing slash does
    // not match.
    const std::vector<Case> cases = {
        {kEndpoint, std::nullopt, true},
        {kEndpoint, "ws_1", true},
        {with_id, "ws_1", true},
        {with_id, "ws_2", false},
        {with_id, std::nullopt, false},
        {std::string(kEndpoint) + "/", std::nullopt, false},
        {std::string(kEndpoint) + "?workspace=a+b", "a b", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mcp_url_matches(c.url, kEndpoint, c.workspace), c.matches) << c.url << " " << c.workspace.value_or("-");
    }
}

TEST(McpStateFromAnswer, ClaudeCodeAnswers) {
    struct Case {
        std::string name;
        int exit_code;
        std::string out;
        std::string err;
        McpState state;
    };
    // The URL line is padded with spaces on both sides, so the parser must trim before comparing.
    const std::string url = std::string("  URL: ") + kEndpoint + "  \n";
    // With exit code 0, only the first URL line and the first Status line count. A URL other than
    // ours gives endpoint_differs whatever the status, and no URL line gives not_checked. Status
    // words map to states: connected, needs authentication or needs-auth, pending approval (even
    // though it also says disabled), disabled; any other status, or none, leaves configured. CRLF
    // line ends are accepted. With exit code 1, a not-found message on either stream gives
    // not_configured, and any other failure gives not_checked.
    const std::vector<Case> cases = {
        {"connected", 0, "quorvanel:\n  Scope: User\n" + url + "  Status: \xE2\x9C\x93 Connected\n", "",
         McpState::connected},
        {"failed to connect", 0, url + "Status: \xE2\x9C\x97 Failed to connect\n", "", McpState::configured},
        {"needs authentication", 0, url + "Status: \xE2\x9A\xA0 Needs authentication\n", "",
         McpState::authorization_required},
        {"needs-auth", 0, url + "Status: needs-auth\n", "", McpState::authorization_required},
        {"pending approval", 0, url + "Status: Pending approval (disabled)\n", "", McpState::approval_required},
        {"disabled", 0, url + "Status: Disabled\n", "", McpState::disabled},
        {"disconnected", 0, url + "Status: Disconnected\n", "", McpState::configured},
        {"not connected", 0, url + "Status: not connected\n", "", McpState::configured},
        {"no status", 0, url, "", McpState::configured},
        {"first lines count", 0, url + "URL: https://other/mcp\nStatus: Connected\nStatus: Disabled\n", "",
         McpState::connected},
        {"differing URL whatever the status", 0, "URL: https://other.example/mcp\nStatus: Connected\n", "",
         McpState::endpoint_differs},
        {"no URL line", 0, "Status: Connected\n", "", McpState::not_checked},
        {"workspace query of another id", 0, "URL: " + std::string(kEndpoint) + "?workspace=ws_2\n", "",
         McpState::endpoint_differs},
        {"workspace query of our id", 0,
         "URL: " + std::string(kEndpoint) + "?workspace=ws_1\r\nStatus: Connected\r\n", "", McpState::connected},
        {"not found on stderr", 1, "", "Server quorvanel NOT FOUND\n", McpState::not_configured},
        {"no mcp server on stdout", 1, "No MCP server found with name: quorvanel\n", "", McpState::not_configured},
        {"other failure", 1, "", "Something broke\n", McpState::not_checked},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(state_name(mcp_state_from_claude_answer(c.exit_code, c.out, c.err, kEndpoint, "ws_1")),
                  state_name(c.state))
            << c.name;
    }
}

TEST(McpStateFromAnswer, CodexAnswers) {
    struct Case {
        std::string name;
        int exit_code;
        std::string out;
        McpState state;
    };
    // The answer is JSON with the URL under transport.url.
    const std::string transport = std::string(R"("transport": {"type": "streamable_http", "url": ")") + kEndpoint + "\"}";
    // The enabled flag is checked before the URL: false or 0 gives disabled even for a foreign
    // URL, and an absent flag counts as enabled. A matching URL gives configured, never connected,
    // because this answer holds no connection status. No URL (no transport, or a stdio transport),
    // text that is not JSON, or JSON that is not an object gives not_checked; exit code 1 gives
    // not_configured.
    const std::vector<Case> cases = {
        {"configured", 0, R"({"name": "quorvanel", "enabled": true, )" + transport + "}", McpState::configured},
        {"enabled absent", 0, "{" + transport + "}", McpState::configured},
        {"disabled even when the URL differs", 0,
         R"({"enabled": false, "transport": {"url": "https://other/mcp"}})", McpState::disabled},
        {"enabled 0 is false", 0, R"({"enabled": 0})", McpState::disabled},
        {"differs", 0, R"({"enabled": true, "transport": {"url": "https://other/mcp"}})", McpState::endpoint_differs},
        {"no transport", 0, R"({"enabled": true})", McpState::not_checked},
        {"stdio transport", 0, R"({"transport": {"type": "stdio", "command": "x"}})", McpState::not_checked},
        {"not JSON", 0, "quorvanel: enabled", McpState::not_checked},
        {"not an object", 0, "[]", McpState::not_checked},
        {"not found", 1, "Error: No MCP server named 'quorvanel' found.", McpState::not_configured},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(state_name(mcp_state_from_codex_answer(c.exit_code, c.out, "", kEndpoint, std::nullopt)),
                  state_name(c.state))
            << c.name;
    }
}

// The boolean picks the agent, false for claude and true for codex, which changes the command
// named in the hints; the not_configured line is the same for both.
TEST(McpStateLine, TextsAndSuffixes) {
    const std::vector<std::pair<McpState, std::string>> claude = {
        {McpState::not_configured, "MCP not configured: run quorvanel init"},
        {McpState::configured,
         "MCP configured; authenticated context read not checked locally; if authorization is needed, run claude mcp "
         "login quorvanel"},
        {McpState::connected, "MCP agent connection check passed; verify a context read below"},
        {McpState::authorization_required, "MCP authorization required; run claude mcp login quorvanel"},
        {McpState::approval_required,
         "MCP project approval required: open the agent and approve the Quorvanel MCP server"},
        {McpState::disabled, "MCP disabled in the agent: enable it when you want context retrieval"},
        {McpState::endpoint_differs,
         "MCP endpoint differs from this repository's Quorvanel server; review the agent's MCP configuration; check "
         "claude mcp get quorvanel in this repository"},
        {McpState::not_checked,
         "MCP not checked: the agent CLI is missing, unavailable or returned an unsupported response; check claude mcp "
         "get quorvanel in this repository"},
    };
    for (const auto& [state, line] : claude) EXPECT_EQ(mcp_state_line(false, state), line);
    EXPECT_EQ(mcp_state_line(true, McpState::authorization_required),
              "MCP authorization required; run codex mcp login quorvanel");
    EXPECT_EQ(mcp_state_line(true, McpState::not_configured), "MCP not configured: run quorvanel init");
}

// ---- Runs of the agent programs -------------------------------------------------------

TEST(QueryMcpStatus, RunsTheAgentWithoutSecretsInTheFolderGiven) {
    // The token and CLAUDECODE are set in the parent environment so the loop below can show that
    // neither reaches a child run, while HOME still does.
    FakeContext fake;
    fake.programs["claude"] = "C:/bin/claude.exe";
    fake.programs["codex"] = "C:/bin/codex.exe";
    env_set(*fake, "QUORVANEL_TOKEN", "qv_secret");
    env_set(*fake, "CLAUDECODE", "1");
    env_set(*fake, "QUORVANEL_APPLICATIONS", "");
    // The scripted output answers whichever program runs next, so it is reset before the codex
    // query.
    fake.set_run_output(std::string("URL: ") + kEndpoint + "\nStatus: Connected\n");

    // The origin is turned into the endpoint before the answer is matched, and std::nullopt means
    // only the bare endpoint matches.
    EXPECT_EQ(state_name(query_mcp_status(*fake, false, kOrigin, "C:/repo", std::nullopt)), "connected");
    fake.set_run_output(std::string(R"({"enabled": true, "transport": {"url": ")") + kEndpoint + "\"}}");
    EXPECT_EQ(state_name(query_mcp_status(*fake, true, kOrigin, "C:/repo", std::nullopt)), "configured");

    ASSERT_EQ(fake.runs().size(), 2u);
    // argv starts with the path that the context resolved for the program name; only codex gets
    // "--json", matching the JSON answer its parser expects.
    EXPECT_EQ(fake.runs()[0].argv, (std::vector<std::string>{"C:/bin/claude.exe", "mcp", "get", "quorvanel"}));
    EXPECT_EQ(fake.runs()[1].argv, (std::vector<std::string>{"C:/bin/codex.exe", "mcp", "get", "quorvanel", "--json"}));
    for (const RecordedRun& run : fake.runs()) {
        EXPECT_EQ(run.working_folder, "C:/repo");
        // Each status query runs in the given folder with a five-second limit and empty standard
        // input.
        EXPECT_EQ(run.timeout, std::chrono::seconds(5));
        EXPECT_EQ(run.input, "");
        EXPECT_EQ(env_map_get(run.environment, "QUORVANEL_TOKEN"), std::nullopt);
        EXPECT_EQ(env_map_get(run.environment, "CLAUDECODE"), std::nullopt);
        EXPECT_EQ(env_map_get(run.environment, "HOME"), fake.home());
    }

    // A run that fails, or no program at all: not checked.
    fake.set_run_handler([](const RecordedRun&) -> RunResult { return unexpected(ProcessError::timed_out()); });
    EXPECT_EQ(state_name(query_mcp_status(*fake, false, kOrigin, "C:/repo", std::nullopt)), "not_checked");
    fake.programs.clear();
    EXPECT_EQ(state_name(query_mcp_status(*fake, true, kOrigin, "C:/repo", std::nullopt)), "not_checked");
    EXPECT_EQ(fake.runs().size(), 3u);
}

TEST(RunMcpLogin, ClaudeOnlyKeepsItsChildrenAndDropsTheToken) {
    // With no claude program found, the login returns false and runs nothing, even though a token
    // is set.
    FakeContext fake;
    env_set(*fake, "QUORVANEL_TOKEN", "qv_secret");
    EXPECT_FALSE(run_mcp_login(*fake));
    EXPECT_TRUE(fake.runs().empty());

    fake.programs["claude"] = "C:/bin/claude.exe";
    // The result follows the exit code: 0 gives true, 1 gives false.
    fake.set_run_output("", 0);
    EXPECT_TRUE(run_mcp_login(*fake));
    fake.set_run_output("", 1);
    EXPECT_FALSE(run_mcp_login(*fake));
    ASSERT_EQ(fake.runs().size(), 2u);
    const RecordedRun& run = fake.runs()[0];
    EXPECT_EQ(run.argv, (std::vector<std::string>{"C:/bin/claude.exe", "mcp", "login", "quorvanel"}));
    // The login run asks to keep its child processes and gets a 120-second limit. keep_children()
    // still reads false afterwards, so the run's flag leaves no lasting setting behind.
    EXPECT_TRUE(run.keep_children);
    EXPECT_FALSE(keep_children());
    EXPECT_EQ(run.timeout, std::chrono::seconds(120));
    // Unlike the status queries, the login runs in the context's own working folder.
    EXPECT_EQ(run.working_folder, fake->working_folder);
    EXPECT_EQ(env_map_get(run.environment, "QUORVANEL_TOKEN"), std::nullopt);
}

// The test helper installed as claude and codex, printing scripted answers.
TEST(QueryMcpStatus, ScriptedAgentPrograms) {
    // The real which and run replace the fakes, so the programs are found through PATH and really
    // executed.
    FakeContext fake;
    fake->which = system_which;
    fake->run_captured = system_run;
    const std::string bin = fake.root() + "/bin";
    std::filesystem::create_directories(fs_path(bin));
    for (const char* name : {"claude", "codex"}) {
        // QV_TEST_HELPER gives the path of the helper binary, which is copied once under each
        // agent name.
        std::filesystem::copy_file(QV_TEST_HELPER, fs_path(bin + "/" + name + kExe));
    }
    env_set(*fake, "PATH", bin);
    env_set(*fake, "QUORVANEL_TOKEN", "qv_secret");
    const std::string scenario = fake.root() + "/scenario.txt";
    const std::string record = fake.root() + "/record.txt";
    env_set(*fake, "QV_HELPER_SCENARIO", scenario);
    // Each case is keyed by the arguments after the program name. It appends the run to the record
    // file and then prints a scripted answer: for claude, our URL with workspace ws_1 and a
    // needs-authentication status; for codex, a not-found error with exit code 1.
    testing::write_test_file(
        scenario, "case claude mcp get quorvanel\n  record " + quote_token(record) + "\n  stdout " +
                      quote_token(std::string("quorvanel:\n  Scope: User config\n  Type: http\n  URL: ") + kEndpoint +
                                  "?workspace=ws_1\n  Status: \xE2\x9A\xA0 Needs authentication\n") +
                      "\ncase codex mcp get quorvanel --json\n  record " + quote_token(record) + "\n  stderr " +
                      quote_token("Error: No MCP server named 'quorvanel' found.\n") + "\n  exit 1\n");

    // Passing "ws_1" as the workspace lets the URL with "?workspace=ws_1" match, so the status
    // decides the state.
    EXPECT_EQ(state_name(query_mcp_status(*fake, false, kOrigin, fake.root(), "ws_1")), "authorization_required");
    EXPECT_EQ(state_name(query_mcp_status(*fake, true, kOrigin, fake.root(), "ws_1")), "not_configured");

    const auto records = test_helper::parse_records(testing::read_test_file(record));
    ASSERT_EQ(records.size(), 2u);
    // The helper's own variable reaches it while the token does not, so the child environment is
    // filtered rather than emptied.
    for (const auto& run : records) {
        EXPECT_EQ(run.env_value("QUORVANEL_TOKEN"), nullptr);
        EXPECT_NE(run.env_value("QV_HELPER_SCENARIO"), nullptr);
    }
}

}  // namespace
}  // namespace quorvanel
