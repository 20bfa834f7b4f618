// The real client's status report against the stand-in service, from a
// folder outside any repository.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/pystr.hpp"
#include "base/system.hpp"
#include "support/helper_programs.hpp"
#include "support/json_text.hpp"
#include "support/process_env.hpp"
#include "support/standin_accounts.hpp"
#include "support/standin_client.hpp"
#include "support/temp_dir.hpp"

namespace quorvanel {
namespace {

#if defined(QV_CLIENT_EXE)

using testing::TempDir;

class StatusEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        auto found = testing::Standin::from_environment();
        if (!found) GTEST_SKIP() << "the stand-in service is not running: run the tests through scripts/with-standin";
        standin.emplace(*found);
        // The folder is made empty, with no `.git`, so the signed-in report has to say it is not a
        // git repository.
        folder = dir.file("plain");
        std::filesystem::create_directories(std::filesystem::path(folder));
        std::filesystem::create_directories(std::filesystem::path(dir.file("home")));
    }

    // Runs `status` with an environment built by inherited_machine_environment from the temporary
    // directory; with no token, neither QUORVANEL_URL nor QUORVANEL_TOKEN is set, so the client
    // sees no sign-in.
    ProcessOutput status(const std::optional<std::string>& token) {
        EnvironmentMap env = testing::inherited_machine_environment(dir.path());
        if (token) {
            env_map_set(env, "QUORVANEL_URL", standin->url());
            env_map_set(env, "QUORVANEL_TOKEN", *token);
        }
        auto run = testing::run_client_process({QV_CLIENT_EXE, "status"}, "", env, folder);
        // A process that could not be run records a non-fatal failure and yields an empty
        // ProcessOutput, so the caller's checks still run and fail with their own messages.
        EXPECT_TRUE(run.has_value());
        return run ? *run : ProcessOutput{};
    }

    TempDir dir;
    std::optional<testing::Standin> standin;
    std::string folder;
};

// Copies the result of py_splitlines into a vector so tests can index lines and compare sizes.
std::vector<std::string> output_lines(const std::string& text) {
    std::vector<std::string> lines;
    for (const std::string& line : py_splitlines(text)) lines.push_back(line);
    return lines;
}

// Unsigned: exit code 2, a single client line on standard output, and the `quorvanel init` hint as
// the only line on standard error.
TEST_F(StatusEndToEnd, WithoutSignInReportsTheClientAndEnds) {
    ProcessOutput out = status(std::nullopt);
    EXPECT_EQ(out.exit_code, 2);
    const std::vector<std::string> lines = output_lines(out.standard_output);
    ASSERT_EQ(lines.size(), 1u) << out.standard_output;
    EXPECT_EQ(lines[0].rfind("Quorvanel client ", 0), 0u);
    EXPECT_NE(lines[0].find(" \xC2\xB7 not installed by install.ps1 ("), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("): never replaced"), std::string::npos) << lines[0];
    EXPECT_EQ(py_splitlines(out.standard_error),
              std::vector<std::string>{"quorvanel: This machine is not signed in to Quorvanel. Run: quorvanel init"});
}

TEST_F(StatusEndToEnd, SignedInOutsideAnyRepository) {
    const std::string token = "status-e2e-" + std::to_string(reinterpret_cast<std::uintptr_t>(this));
    ASSERT_TRUE(testing::standin_control(
        *standin, "account",
        testing::parse_json_text(R"({"token": ")" + token + R"(", "user": {"email": "dev@example.com"},
            "workspace": {"name": "Acme", "slug": "acme"}, "device": {"name": "build box"}})")));
    ProcessOutput out = status(token);
    EXPECT_EQ(out.exit_code, 0) << out.standard_error;
    EXPECT_EQ(out.standard_error, "");
    const std::vector<std::string> lines = output_lines(out.standard_output);
    ASSERT_EQ(lines.size(), 8u) << out.standard_output;
    EXPECT_EQ(lines[1], "Quorvanel: " + standin->url() +
                            " \xC2\xB7 dev@example.com \xC2\xB7 workspace \xE2\x80\x9C" "Acme\xE2\x80\x9D \xC2\xB7 "
                            "device \xE2\x80\x9C" "build box\xE2\x80\x9D");
    EXPECT_EQ(lines[2], "   \xC2\xB7 " + folder + " is not a git repository: nothing here is captured.");
    EXPECT_EQ(lines[3], "Claude Code: not installed");
    EXPECT_EQ(lines[4], "Codex: not supported by this Windows release (Claude Code is supported)");
    EXPECT_EQ(lines[5], "Cursor: not installed");
    EXPECT_EQ(lines[6], "Watcher: not installed");
    // Only the prefix is compared, because the folder the client searched for sessions follows "
    // (looked in ".
    EXPECT_EQ(lines[7].rfind("No Claude Code sessions for " + folder + " (looked in ", 0), 0u) << lines[7];
}

#endif

}  // namespace
}  // namespace quorvanel
