/*
 * Checks run_setup_command. It runs one external command with the context's environment and
 * working folder, a 120 second limit and child processes kept alive, throws away the command's
 * output, and returns true only when the exit code is 0. The global keep-children flag is switched
 * on only for the run and afterwards returns to its earlier value, off in the first test and on in
 * the second.
 */
#include "cli/setup_command.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "support/fake_context.hpp"

namespace quorvanel {
namespace {

using testing::FakeContext;

TEST(SetupCommand, TrueOnlyForACommandThatExitsZeroInTime) {
    struct Case {
        const char* what;
        testing::RunResult result;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"exit 0", ProcessOutput{"out", "err", 0}, true},
        {"exit 1", ProcessOutput{"", "", 1}, false},
        {"negative exit", ProcessOutput{"", "", -1}, false},
        {"missing program", unexpected(ProcessError::not_found()), false},
        {"time-out", unexpected(ProcessError::timed_out()), false},
        {"output limit", unexpected(ProcessError::output_limit_exceeded()), false},
        {"failure", unexpected(ProcessError::failed("Cancelled")), false},
    };
    for (const auto& c : cases) {
        FakeContext fake;
        env_set(*fake, "Only_Here", "1");
        fake->working_folder = fake.root() + "/repo";
        // The fake returns the case's result for any argv.
        fake.set_run_handler([&](const testing::RecordedRun&) { return c.result; });
        // Each case starts with the global flag off; the check after the call shows that it was
        // switched back.
        ASSERT_FALSE(keep_children());
        EXPECT_EQ(run_setup_command(*fake, {"claude", "mcp", "login", "quorvanel"}), c.expected) << c.what;
        EXPECT_FALSE(keep_children()) << "restored after " << c.what;

        ASSERT_EQ(fake.runs().size(), 1u);
        const auto& run = fake.runs()[0];
        EXPECT_EQ(run.argv, (std::vector<std::string>{"claude", "mcp", "login", "quorvanel"}));
        EXPECT_EQ(run.input, "");
        EXPECT_EQ(run.environment, fake->environment);
        EXPECT_EQ(run.working_folder, fake.root() + "/repo");
        EXPECT_EQ(run.timeout, std::chrono::seconds(120));
        EXPECT_TRUE(run.keep_children) << "children of a setup command outlive it";
        EXPECT_EQ(fake.output(), "") << "the command's output is discarded";
    }

    FakeContext fake;
    // An empty argument list returns false without starting anything.
    EXPECT_FALSE(run_setup_command(*fake, {}));
    EXPECT_TRUE(fake.runs().empty());
}

TEST(SetupCommand, KeepsAnOuterKeepChildrenSetting) {
    FakeContext fake;
    fake.set_run_output("");
    set_keep_children(true);
    EXPECT_TRUE(run_setup_command(*fake, {"codex"}));
    EXPECT_TRUE(keep_children());
    // Reset so that later tests start with the flag off.
    set_keep_children(false);
}

}  // namespace
}  // namespace quorvanel
