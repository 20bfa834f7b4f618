// The built executable running `anchors sync` as the hooks start it: a real
// process against the stand-in service, with real state files and locks.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/core.hpp"
#include "base/locks.hpp"
#include "base/process.hpp"
#include "base/pyjson.hpp"
#include "base/state_files.hpp"
#include "support/fake_context.hpp"
#include "support/process_env.hpp"
#include "support/standin_accounts.hpp"
#include "support/standin_client.hpp"
#include "support/temp_dir.hpp"

namespace quorvanel {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

constexpr const char* kRepository = "github.com/acme/shop";

// A temp folder standing in for a user's machine, with home, state and config under it, that
// launches the built client QV_CLIENT_EXE as a child process.
class SyncMachine {
public:
    SyncMachine() { std::filesystem::create_directories(std::filesystem::path(temp_.file("home"))); }

    // QUORVANEL_STATE points at state/cursors.json, and the client's other state files
    // (edit_checks.json, the log) are read from the same folder.
    std::string state(const std::string& name) const { return temp_.file("state/" + name); }

    Expected<ProcessOutput, ProcessError> run(const std::vector<std::string>& arguments,
                                              const std::optional<std::string>& service) {
        ProcessCommand command;
        command.program = QV_CLIENT_EXE;
        command.arguments = arguments;
        // All three home variables point at the temp home, so neither POSIX nor Windows lookups
        // reach the real user's files.
        std::vector<std::pair<std::string, std::string>> environment = {
            {"HOME", temp_.file("home")},
            {"USERPROFILE", temp_.file("home")},
            {"LOCALAPPDATA", temp_.file("home")},
            {"QUORVANEL_STATE", state("cursors.json")},
            {"QUORVANEL_CONFIG", temp_.file("config/config.json")},
        };
        // Passed through only when set in the test process, for starting processes under Windows
        // or Wine.
        for (const char* name : {"SystemRoot", "WINEPREFIX"}) {
            if (auto value = testing::get_process_env(name)) environment.emplace_back(name, *value);
        }
        // Without a service the child gets no URL or token, which is how the not-signed-in test
        // runs.
        if (service) {
            environment.emplace_back("QUORVANEL_URL", *service);
            environment.emplace_back("QUORVANEL_TOKEN", "t");
        }
        command.environment = std::move(environment);
        command.working_folder = temp_.path();
        ProcessOptions options;
        // The 120-second limit only catches a hang; no test expects a run to take that long.
        options.timeout = 120s;  // only catches a hang
        return run_process(std::move(command), "", options);
    }

    // Holds the machine's lock "anchors-sync" as a running sync would.
    Expected<std::optional<StateLock>, CommandError> hold_sync_lock() {
        // Points the fake at the same state file the child uses, so the lock taken here is the one
        // a child sync would meet; Wait blocks until it is acquired, and the caller holds the lock
        // by keeping the returned value alive.
        env_set(*fake_, "QUORVANEL_STATE", state("cursors.json"));
        return state_lock(*fake_, "anchors-sync", LockMode::Wait);
    }

    std::vector<std::string> log_lines() const { return testing::client_log_events(temp_.file("state")); }

private:
    TempDir temp_;
    // Used only to take the lock; members are destroyed in reverse order, so fake_ goes before the
    // temp folder is removed.
    testing::FakeContext fake_;
};

std::vector<testing::StandinRequest> reports(const testing::Standin& standin) {
    std::vector<testing::StandinRequest> found;
    for (const auto& request : standin.requests()) {
        if (request.path == "/api/v1/edit_checks") found.push_back(request);
    }
    return found;
}

TEST(AnchorsSyncExecutable, RefreshesReportsAndEmptiesTheRecord) {
    QV_REQUIRE_STANDIN(standin);
    ASSERT_TRUE(testing::standin_control(standin, "anchors",
                                         *json_loads(R"({"token": "t", "remote": "github.com/acme/shop", "captured": true})")));
    SyncMachine machine;
    // Seeds three checked edits for the repository, which the sync must post and then clear.
    ASSERT_TRUE(write_json_file_atomic(
        machine.state("edit_checks.json"),
        *json_loads(R"({"github.com/acme/shop": {"agent": "claude_code", "counters": {"edits_checked": 3}}})")));
    auto run = machine.run({"anchors", "sync", "--remote", kRepository}, standin.url());
    ASSERT_TRUE(run.has_value()) << run.error().message;
    EXPECT_EQ(run->exit_code, 0);
    // A successful sync prints nothing on either stream.
    EXPECT_EQ(run->standard_output, "");
    EXPECT_EQ(run->standard_error, "");

    bool index_asked = false;
    for (const auto& request : standin.requests()) {
        // The anchor index is fetched with a query string, so the match is on the path prefix
        // only.
        index_asked = index_asked || request.path.starts_with("/api/v1/repository/anchors?");
    }
    EXPECT_TRUE(index_asked);
    const auto posted = reports(standin);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].method, "POST");
    auto body = json_loads(posted[0].body);
    ASSERT_TRUE(body && body->is_object());
    EXPECT_EQ(json_dumps_compact(*json_object_get(body->as_object(), "counters")), R"({"edits_checked": 3})");
    EXPECT_EQ(json_dumps_compact(read_json_object_file(machine.state("edit_checks.json"))), "{}");
    EXPECT_TRUE(machine.log_lines().empty());
}

TEST(AnchorsSyncExecutable, ASecondRunEndsAtOnceWhileOneIsBusy) {
    QV_REQUIRE_STANDIN(standin);
    SyncMachine machine;
    ASSERT_TRUE(write_json_file_atomic(machine.state("edit_checks.json"),
                                       *json_loads(R"({"github.com/acme/shop": {"counters": {"a": 1}}})")));
    {
        // The lock is held until the end of this block, so the run below meets a sync that is
        // already busy.
        auto held = machine.hold_sync_lock();
        ASSERT_TRUE(held && *held);
        // The busy run still exits 0 with no output and sends no request at all.
        auto run = machine.run({"anchors", "sync"}, standin.url());
        ASSERT_TRUE(run.has_value()) << run.error().message;
        EXPECT_EQ(run->exit_code, 0);
        EXPECT_EQ(run->standard_output, "");
        EXPECT_TRUE(standin.requests().empty());
    }
    // Once the other run is over, the next one reports.
    auto run = machine.run({"anchors", "sync"}, standin.url());
    ASSERT_TRUE(run.has_value()) << run.error().message;
    EXPECT_EQ(run->exit_code, 0);
    EXPECT_EQ(reports(standin).size(), 1u);
}

TEST(AnchorsSyncExecutable, WithoutSignInLogsNotSignedIn) {
    SyncMachine machine;
    // No URL or token is passed, so the client is not signed in.
    auto run = machine.run({"anchors", "sync"}, std::nullopt);
    ASSERT_TRUE(run.has_value()) << run.error().message;
    EXPECT_EQ(run->exit_code, 0);
    EXPECT_EQ(run->standard_output, "");
    EXPECT_EQ(run->standard_error, "");
    const auto lines = machine.log_lines();
    // The failure goes to exactly one log line, while the exit code and both output streams stay
    // as on success.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("anchors_sync_error error=NotSignedIn"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace quorvanel
