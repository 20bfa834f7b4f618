/*
 * Drives the pause and resume commands through the full CLI against a fake context. Each test
 * checks stdout, stderr, the exit code, the JSON state file client.json and the client log. One
 * test follows a 1.5 hour pause from the write to its resume, and another turns client.json into a
 * folder so that every write fails. A pair of tests runs a second process: the child test acts
 * only when an environment variable names a shared folder, and both sides use ready and go files
 * so that their writes overlap, which checks that neither writer's members are lost.
 */
#include "cli/pause_command.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/client_state.hpp"
#include "base/core.hpp"
#include "base/pyjson.hpp"
#include "base/pypath.hpp"
#include "base/safe_files.hpp"
#include "base/state_files.hpp"
#include "cli/cli.hpp"
#include "support/cli_outcome.hpp"
#include "support/fake_context.hpp"
#include "support/process_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_in_another_process.hpp"

namespace quorvanel {
namespace {

using testing::FakeContext;

using Outcome = testing::CliOutcome;

// Runs the CLI with the fake's context and returns its stdout, stderr and exit code as one
// outcome.
Outcome run(FakeContext& fake, const std::vector<std::string>& arguments) { return testing::run_cli_in(fake, arguments); }

// Wall-clock seconds since the epoch as a double, read on both sides of a call to bound the
// deadline the call stores.
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Walks the entries by index, so the result keeps the object's stored order instead of a sorted
// one.
std::vector<std::string> keys_of(const JsonObject& object) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < object.size(); ++i) keys.push_back(object.entry_at(i).key);
    return keys;
}

TEST(PauseCommand, PauseForHoursThenResume) {
    FakeContext fake;
    const double before = now_seconds();
    Outcome paused = run(fake, {"pause", "codex", "--hours", "1.5"});
    const double after = now_seconds();
    EXPECT_EQ(paused.out,
              "Extraction with Codex paused for 1.5 h. Codex sessions are kept and captured once it resumes; warnings, "
              "notes and #handle context go on.\n");
    EXPECT_EQ(paused.err, "");
    EXPECT_EQ(paused.code, 0);
    JsonObject state = read_json_object_file(fake.state_path("client.json"));
    // The pause writes exactly these two members, the deadline first.
    EXPECT_EQ(keys_of(state), (std::vector<std::string>{"codex_paused_until", "codex_paused_reason"}));
    const JsonValue* until = json_object_get(state, "codex_paused_until");
    ASSERT_TRUE(until && until->is_float());
    // 1.5 h is 5400 s, so the stored deadline must lie between the clock read before the call plus
    // 5400 and the clock read after it plus 5400.
    EXPECT_GE(until->as_float(), before + 5400.0);
    EXPECT_LE(until->as_float(), after + 5400.0);
    EXPECT_EQ(json_object_get(state, "codex_paused_reason")->as_string(), "paused by you");
    // The same 1.5 hour pause reads back here as "2 h".
    EXPECT_EQ(codex_pause_state(*fake), "paused by you; resumes by itself in 2 h (or: quorvanel resume codex)");
    EXPECT_NE(testing::read_test_file(fake.state_path("client.log")).find(" codex_paused hours=1.5"),
              std::string::npos);

    Outcome resumed = run(fake, {"resume", "codex"});
    EXPECT_EQ(resumed.out,
              "Extraction with Codex resumed: the watcher captures the pending Codex turns within a few minutes.\n");
    EXPECT_EQ(resumed.code, 0);
    // Resume removes both members and leaves an empty object rather than deleting the file.
    EXPECT_EQ(testing::read_test_file(fake.state_path("client.json")), "{}");
}

TEST(PauseCommand, AFailedWriteIsReportedWithoutTheSuccessLine) {
    FakeContext fake;
    // A folder in place of client.json cannot be replaced.
    ASSERT_TRUE(write_file_atomic(fake.state_path("client.json/x"), "x").has_value());
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"pause", "codex"}, std::vector<std::string>{"pause", "codex", "--hours", "2"},
          std::vector<std::string>{"resume", "codex"}}) {
        // All three commands, with or without --hours, fail the same way: nothing on stdout, one
        // error line and exit code 1.
        Outcome outcome = run(fake, arguments);
        EXPECT_EQ(outcome.out, "") << arguments.size();
        EXPECT_EQ(outcome.err, "quorvanel: unexpected error: Could not safely write local state.\n");
        EXPECT_EQ(outcome.code, 1);
    }
    EXPECT_TRUE(is_dir(fake.state_path("client.json")));
    // The folder is still in place afterwards and reads as no pause at all.
    EXPECT_EQ(codex_pause_state(*fake), std::nullopt);
    // Nothing was paused, so nothing says it was.
    EXPECT_EQ(testing::read_test_file(fake.state_path("client.log")).find("codex_paused"), std::string::npos);
}

// ---- A pause written while another process rewrites the file ---------------

constexpr const char* kChildFolder = "QV_PAUSE_CHILD_FOLDER";
constexpr int kWritesPerProcess = 40;

TEST(PauseBetweenProcessesChild, PausesRepeatedly) {
    auto folder = testing::get_process_env(kChildFolder);
    // A normal test run skips this, because only the parent test starts it with the folder set.
    if (!folder) GTEST_SKIP() << "runs only as a child of PauseBetweenProcesses";
    FakeContext fake;
    // Moves this process's state location into the parent's folder, so the parent's later read of
    // client.json sees the child's pauses.
    env_set(*fake, "QUORVANEL_STATE", *folder + "/state/cursors.json");
    // Signals that it is ready, then blocks until the parent writes go, so that the two write
    // loops start together.
    testing::write_test_file(*folder + "/ready", "yes");
    ASSERT_TRUE(testing::wait_for_file(*folder + "/go"));
    for (int i = 0; i < kWritesPerProcess; ++i) {
        StringWriter errors;
        // Hours run from 1 to 40, so the last pause this process writes lasts 40 hours.
        ASSERT_EQ(run_cli(*fake, {"pause", "codex", "--hours", std::to_string(i + 1)}, errors), 0) << errors.text();
    }
}

TEST(PauseBetweenProcesses, BothWritersMembersSurvive) {
    FakeContext fake;
    const std::string folder = normalize_path(fake.root());
    // Starts the child test in another process and passes the folder through the environment
    // variable.
    testing::ChildTest child("PauseBetweenProcessesChild.PausesRepeatedly", kChildFolder, folder);
    const bool ready = testing::wait_for_file(folder + "/ready");
    // Go is written even if the child never reported ready, so a late child is not left waiting.
    testing::write_test_file(folder + "/go", "yes");
    if (ready) {
        for (int i = 0; i < kWritesPerProcess; ++i) {
            // Each update reads, changes and rewrites the state while the child is pausing, so the
            // final file must hold members from both processes.
            auto written = update_client_state(*fake, [i](JsonObject& state) {
                json_object_insert(state, "watched_at", JsonValue(std::to_string(i)));
                json_object_insert(state, "settled", JsonValue(JsonObject()));
            });
            ASSERT_TRUE(written.has_value()) << written.error().message;
        }
    }
    // Collects the child before any fatal assertion below can return early.
    auto result = child.finish();
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->exit_code, 0) << result->standard_output;
    ASSERT_TRUE(ready) << "the child process did not start";

    JsonObject state = read_json_object_file(fake.state_path("client.json"));
    // The parent's last write used index 39.
    EXPECT_EQ(json_object_get(state, "watched_at")->as_string(), std::to_string(kWritesPerProcess - 1));
    EXPECT_EQ(json_object_get(state, "codex_paused_reason")->as_string(), "paused by you");
    const JsonValue* until = json_object_get(state, "codex_paused_until");
    ASSERT_TRUE(until && until->is_float());
    // The child's last pause, for 40 hours, is the one that stays.
    EXPECT_GT(until->as_float(), now_seconds() + 39.5 * 3600.0);
}

}  // namespace
}  // namespace quorvanel
