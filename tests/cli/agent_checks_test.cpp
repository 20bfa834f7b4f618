/*
 * Tests the agent probes and runners: claude_is_signed_in, run_agent_cli, run_setup_command and
 * cursor_status_line. Most tests use a FakeContext that records each run (argv, input,
 * environment, folder, timeout, keep_children) and answers with canned output, a ProcessError or a
 * thrown exception. One test copies the QV_TEST_HELPER executable into place as the claude program
 * and starts it for real through system_run, driven by a scenario file. keep_children is
 * process-wide state, so the tests set it explicitly before relying on it.
 */
#include "cli/agent_checks.hpp"
#include "cli/setup_command.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/system.hpp"
#include "support/fake_context.hpp"
#include "support/temp_dir.hpp"
#include "support/test_helper/helper_protocol.hpp"

namespace quorvanel {
namespace {

using testing::FakeContext;
using testing::RunResult;
using test_helper::quote_token;

#ifdef _WIN32
// The executable suffix lets the copied helper start as a program on Windows.
constexpr const char* kExe = ".exe";
#else
constexpr const char* kExe = "";
#endif

std::filesystem::path fs_path(const std::string& text) {
    // Building the path from a u8string makes std::filesystem read the bytes as UTF-8 instead of
    // the native narrow encoding.
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

struct AuthCase {
    const char* what;
    std::string standard_output;
    int exit_code;
    bool signed_in;
};

// What `claude auth status` may print, and what each means.
const std::vector<AuthCase>& auth_cases() {
    // Each row is checked against the answer. A loggedIn that is false or 0.0 wins over any
    // method, and a nonzero number means signed in whatever the method. When loggedIn is missing,
    // null or a string, only a known authMethod string in exact case counts: claude.ai, api_key,
    // oauth_token or api_key_helper. A non-object, text that is not JSON, or a nonzero exit code
    // means not signed in.
    static const std::vector<AuthCase> cases = {
        {"loggedIn false beats a known method", R"({"loggedIn": false, "authMethod": "claude.ai"})", 0, false},
        {"loggedIn 0.0 is false", R"({"loggedIn": 0.0, "authMethod": "api_key"})", 0, false},
        {"known method without loggedIn", R"({"authMethod": "api_key"})", 0, true},
        {"loggedIn 1", R"({"loggedIn": 1})", 0, true},
        {"loggedIn 1.0 with an unknown method", R"({"loggedIn": 1.0, "authMethod": "none"})", 0, true},
        {"string loggedIn, another method", R"({"loggedIn": "yes", "authMethod": "password"})", 0, false},
        {"string loggedIn, a known method", R"({"loggedIn": "yes", "authMethod": "oauth_token"})", 0, true},
        {"null loggedIn, a known method", R"({"loggedIn": null, "authMethod": "api_key_helper"})", 0, true},
        {"method in another case", R"({"authMethod": "Claude.ai"})", 0, false},
        {"method not a string", R"({"authMethod": ["api_key"]})", 0, false},
        {"neither member", R"({"account": "me"})", 0, false},
        {"not JSON", "Logged in as me", 0, false},
        {"an array", R"([{"loggedIn": true}])", 0, false},
        {"exit 1 with a valid login", R"({"loggedIn": true, "authMethod": "claude.ai"})", 1, false},
    };
    return cases;
}

TEST(ClaudeIsSignedIn, ReadsTheAuthStatusAnswer) {
    for (const AuthCase& c : auth_cases()) {
        FakeContext fake;
        // Overriding the program lookup fixes argv[0], so the exact command line can be compared.
        fake->claude_program_override = [] { return std::optional<std::string>("/opt/claude/bin/claude"); };
        fake->working_folder = fake.root() + "/repo";
        fake.set_run_output(c.standard_output, c.exit_code);
        EXPECT_EQ(claude_is_signed_in(*fake), c.signed_in) << c.what;

        ASSERT_EQ(fake.runs().size(), 1u) << c.what;
        const auto& run = fake.runs()[0];
        EXPECT_EQ(run.argv, (std::vector<std::string>{"/opt/claude/bin/claude", "auth", "status"}));
        EXPECT_EQ(run.input, "");
        EXPECT_EQ(run.environment, fake->environment);
        EXPECT_EQ(run.working_folder, fake.root() + "/repo");
        // The probe gets a 10-second timeout, empty input, and the context's own environment and
        // working folder.
        EXPECT_EQ(run.timeout, std::chrono::seconds(10));
        EXPECT_FALSE(run.keep_children);
    }
}

TEST(ClaudeIsSignedIn, FalseWithoutAProgramOrARun) {
    // No program anywhere: nothing is started.
    FakeContext missing;
    // With no override and no entry in fake.programs, the probe starts nothing and answers false.
    EXPECT_FALSE(claude_is_signed_in(*missing));
    EXPECT_TRUE(missing.runs().empty());

    // Every kind of ProcessError counts as not signed in, after exactly one attempt that used the
    // path found under programs.
    for (const auto& error : {ProcessError::not_found(), ProcessError::timed_out(), ProcessError::failed("Cancelled")}) {
        FakeContext fake;
        fake.programs["claude"] = "/usr/local/bin/claude";
        fake.set_run_handler([&](const testing::RecordedRun&) -> RunResult { return unexpected(error); });
        EXPECT_FALSE(claude_is_signed_in(*fake));
        ASSERT_EQ(fake.runs().size(), 1u);
        EXPECT_EQ(fake.runs()[0].argv.front(), "/usr/local/bin/claude");
    }
}

// The test helper installed as Claude Code's program answers `auth status`
// as a real child process would.
TEST(ClaudeIsSignedIn, RealProgramAnswers) {
    for (const AuthCase& c : auth_cases()) {
        FakeContext fake;
        const std::string program = fake.root() + "/bin/claude" + kExe;
        std::filesystem::create_directories(fs_path(fake.root() + "/bin"));
        std::filesystem::copy_file(QV_TEST_HELPER, fs_path(program));
        // The helper prints the quoted stdout and exits with the case's code when called as claude
        // auth status; any other invocation exits 3.
        testing::write_test_file(fake.root() + "/scenario.txt",
                                 "case claude auth status\n  stdout " + quote_token(c.standard_output) +
                                     "\n  exit " + std::to_string(c.exit_code) + "\ncase *\n  exit 3\n");
        env_set(*fake, "QV_HELPER_SCENARIO", fake.root() + "/scenario.txt");
        // Replaces the fake runner with real process spawning, so the copied helper actually runs.
        fake->run_captured = system_run;
        fake->claude_program_override = [program] { return std::optional<std::string>(program); };
        EXPECT_EQ(claude_is_signed_in(*fake), c.signed_in) << c.what;
    }
}

TEST(RunAgentCli, GivesTheOutputWhateverTheExitCode) {
    FakeContext fake;
    fake->working_folder = fake.root() + "/repo";
    // Exit code 2 with text on stderr checks that run_agent_cli passes the whole output through
    // instead of treating a nonzero exit as failure.
    fake.set_run_output("{\"name\": \"quorvanel\"}", 2, "warning");
    // Fixes the global flag first, so the first recorded run has a known keep_children value.
    set_keep_children(false);
    auto output = run_agent_cli(*fake, {"claude", "mcp", "get", "quorvanel"}, 15);
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(output->exit_code, 2);
    EXPECT_EQ(output->standard_output, "{\"name\": \"quorvanel\"}");
    EXPECT_EQ(output->standard_error, "warning");

    ASSERT_EQ(fake.runs().size(), 1u);
    const auto& run = fake.runs()[0];
    EXPECT_EQ(run.argv, (std::vector<std::string>{"claude", "mcp", "get", "quorvanel"}));
    EXPECT_EQ(run.input, "");
    EXPECT_EQ(run.environment, fake->environment);
    EXPECT_EQ(run.working_folder, fake.root() + "/repo");
    EXPECT_EQ(run.timeout, std::chrono::seconds(15));

    // The caller's keep_children decides, and is left as it was.
    {
        // The scope sets keep_children for its block; the run takes the flag as it stands, and the
        // flag is still true right after the run.
        KeepChildrenScope keep(true);
        ASSERT_TRUE(run_agent_cli(*fake, {"claude", "mcp", "login", "quorvanel"}, 120));
        EXPECT_TRUE(fake.runs().back().keep_children);
        EXPECT_TRUE(keep_children());
    }
    // The run made before the scope keeps its recorded false.
    EXPECT_FALSE(fake.runs().front().keep_children);
}

TEST(RunAgentCli, NoneWhenTheRunFails) {
    // Any run error, including an output limit, becomes nullopt rather than partial output.
    for (const auto& error : {ProcessError::not_found(), ProcessError::timed_out(), ProcessError::failed("Cancelled"),
                              ProcessError::output_limit_exceeded()}) {
        FakeContext fake;
        fake.set_run_handler([&](const testing::RecordedRun&) -> RunResult { return unexpected(error); });
        EXPECT_EQ(run_agent_cli(*fake, {"codex", "login"}, 5), std::nullopt);
    }
}

TEST(SetupCommand, PutsKeepChildrenBackWhenTheRunUnwinds) {
    FakeContext fake;
    fake.set_run_handler([](const testing::RecordedRun& run) -> RunResult {
        // The setup command turns keep_children on for its run.
        EXPECT_TRUE(run.keep_children);
        throw std::runtime_error("run operation failed");
    });
    set_keep_children(false);
    // The handler throws; keep_children is false afterwards, so the setting is restored even while
    // the exception propagates.
    EXPECT_THROW(run_setup_command(*fake, {"claude", "mcp", "login", "quorvanel"}), std::runtime_error);
    EXPECT_FALSE(keep_children());
    ASSERT_EQ(fake.runs().size(), 1u);
    // Setup commands get a 120-second timeout.
    EXPECT_EQ(fake.runs()[0].timeout, std::chrono::seconds(120));
}

TEST(CursorStatusLine, PresentFromTheHomeFolderAlone) {
    FakeContext fake;
    // That folder lies outside the fake home and could change the answer, so the test skips
    // wherever it exists.
    if (std::filesystem::exists("/Applications/Cursor.app")) GTEST_SKIP() << "Cursor is installed on this machine";
    EXPECT_EQ(cursor_status_line(*fake), (AgentStatusLine{"not installed", false, false}));
    // Creating only the hidden folder in the fake home is enough to flip the first flag to true;
    // the second flag stays false.
    std::filesystem::create_directories(fs_path(fake.home() + "/.cursor"));
    EXPECT_EQ(cursor_status_line(*fake), (AgentStatusLine{"installed: not supported yet", true, false}));
}

}  // namespace
}  // namespace quorvanel
