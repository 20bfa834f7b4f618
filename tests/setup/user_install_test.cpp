/*
 * Tests the per-user install and the PowerShell path lookup by running install_for_user end to end
 * against a FakeContext. Each InstallHarness copies the test helper in twice: once as the running
 * executable and once as powershell.exe under the snapshot's SystemRoot. It routes the fake's run
 * handler to system_run, so the helper really runs and appends a record for each invocation. A
 * test drains the setup channel for the single InstallFinished outcome, then checks the bin
 * folder, the recorded runs and the fake's own run log. LockBusy starts this test binary again in
 * a child process that holds setup.lock, and the two processes signal each other through marker
 * files.
 */
#include "setup/user_install.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/locations.hpp"
#include "base/locks.hpp"
#include "base/process.hpp"
#include "base/safe_files.hpp"
#include "base/system.hpp"
#include "support/context_copy.hpp"
#include "support/fake_context.hpp"
#include "support/process_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_helper/helper_protocol.hpp"
#include "support/test_in_another_process.hpp"

namespace quorvanel {
namespace {

using namespace std::chrono_literals;
using testing::FakeContext;
using testing::RecordedRun;
using testing::RunResult;

// The child reads this variable to find the bin folder. HoldSetupLock skips unless the variable is
// set, so the child half only runs when LockBusy starts it.
constexpr const char* kHolderFolder = "QV_SETUP_LOCK_HOLDER_FOLDER";

// Builds the path from UTF-8 bytes through u8string, so non-ASCII characters in a temporary root
// are not read in the narrow native encoding.
std::filesystem::path fs_path(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// An install over a fake: a built program copied to a Downloads folder as
// the running executable (the test helper: a debug build of the client can
// exceed the 64 MiB that the comparison reads, and would always count as
// another copy), LOCALAPPDATA in the fake's home, and PowerShell
// played by the test helper at <SystemRoot>/System32/.../powershell.exe,
// SystemRoot set in the snapshot only. The helper records each run.
struct InstallHarness {
    FakeContext fake;
    // Passed to every install_for_user call. Tests set it up front, from on_run, or after the real
    // run, to reach each cancel branch.
    CancelFlag flag = CancelFlag::create();
    // File that the helper appends one record to for each PowerShell invocation; powershell_runs
    // parses it.
    std::string records;
    // Called before each run is actually started. Tests use it to set the cancel flag or to throw.
    std::function<void(const RecordedRun&)> on_run;

    // powershell_exit becomes the exit status the helper's scenario returns. Passing 1 drives the
    // shortcut-failed outcome.
    InstallHarness(int powershell_exit = 0) {
        const std::string downloads = fake.root() + "/Downloads";
        std::filesystem::create_directories(fs_path(downloads));
        std::filesystem::copy_file(QV_TEST_HELPER, fs_path(downloads + "/quorvanel.exe"));
        fake->program_path = downloads + "/quorvanel.exe";

        const std::string system_root = fake.root() + "/Windows";
        const std::string folder = system_root + "/System32/WindowsPowerShell/v1.0";
        std::filesystem::create_directories(fs_path(folder));
        std::filesystem::copy_file(QV_TEST_HELPER, fs_path(folder + "/powershell.exe"));
        records = fake.root() + "/powershell-runs.txt";
        // Tells the helper, when it runs as powershell with any arguments, to record the run in
        // records and exit with powershell_exit.
        testing::write_test_file(fake.root() + "/scenario.txt",
                                 "case powershell *\n  record " + test_helper::quote_token(records) + "\n  exit " +
                                     std::to_string(powershell_exit) + "\n");
        // Set in the snapshot, not in the test process. The helper only finds its scenario if
        // install passes the snapshot environment on to the run.
        env_set(*fake, "QV_HELPER_SCENARIO", fake.root() + "/scenario.txt");
        env_set(*fake, "SystemRoot", system_root);
        // Runs the real process with exactly the recorded argv, input, environment, folder and
        // timeout. The fake keeps its own record of the run (fake.runs()), and the helper writes
        // the record that powershell_runs reads.
        fake.set_run_handler([this](const RecordedRun& run) -> RunResult {
            if (on_run) on_run(run);
            return system_run(run.argv, run.input, run.environment, run.working_folder, run.timeout);
        });
    }

    // The exact path the outcome is expected to carry: Quorvanel/bin under the fake home's
    // AppData/Local.
    std::string installed() const { return fake.home() + "/AppData/Local/Quorvanel/bin/quorvanel.exe"; }
    std::string running() { return fake->program_path; }

    // Handed to install_for_user as a factory, so every call builds a fresh copy of the fake's
    // context.
    SystemContext build() { return testing::copy_of_context(*fake); }

    // install_for_user returns before the loop, so every message it sent is already queued and
    // try_receive drains them without waiting. Exactly one message is expected. If there is none,
    // the outcome is failed("no message"). std::get throws if the first message is not
    // InstallFinished.
    InstallOutcome run() {
        SetupChannel channel = make_setup_channel();
        install_for_user([this] { return build(); }, flag, channel.sender);
        std::vector<SetupWorkerMessage> messages;
        for (auto got = channel.receiver.try_receive(); got.status == SetupReceiveStatus::Message;
             got = channel.receiver.try_receive()) {
            messages.push_back(std::move(*got.message));
        }
        EXPECT_EQ(messages.size(), 1u);
        if (messages.empty()) return InstallOutcome::failed("no message");
        return std::get<SetupWorkerMessage::InstallFinished>(messages.front().value).outcome;
    }

    // One record per PowerShell invocation, holding the argv and environment the helper saw.
    std::vector<test_helper::RunRecord> powershell_runs() const {
        return test_helper::parse_records(testing::read_test_file(records));
    }
};

// The process SystemRoot is set on purpose, to show it is never used as a fallback. A removed or
// empty snapshot value gives nullopt. SYSTEMROOT is matched despite its case. Its trailing
// backslash is dropped and the separators become forward slashes. The script length is pinned at
// 298, so any edit to the script text fails this test.
TEST(UserInstall, PowershellPathFromTheSnapshotOnly) {
    FakeContext fake;
    env_remove(*fake, "SystemRoot");
    testing::ScopedProcessEnv process_root("SystemRoot", "C:\\Windows");
    EXPECT_EQ(powershell_path(*fake), std::nullopt);
    env_set(*fake, "SystemRoot", "");
    EXPECT_EQ(powershell_path(*fake), std::nullopt);
    env_set(*fake, "SYSTEMROOT", "C:\\Windows\\");
    EXPECT_EQ(powershell_path(*fake), std::optional<std::string>("C:/Windows/System32/WindowsPowerShell/v1.0/powershell.exe"));
    EXPECT_EQ(start_shortcut_script.size(), 298u);
}

// The first run copies the executable and runs PowerShell once. The second run, which is Repair,
// leaves the identical copy untouched and runs PowerShell again, so there are two records in
// total.
TEST(UserInstall, FirstCopyThenAgain) {
    InstallHarness h;
    EXPECT_EQ(h.run(), InstallOutcome::installed(h.installed()));
    EXPECT_EQ(testing::read_test_file(h.installed()), testing::read_test_file(h.running()));
    // Nothing else is left in the folder but the lock file.
    std::vector<std::string> names;
    // The listing proves that no temporary file survives the copy; only quorvanel.exe and
    // setup.lock remain.
    for (const auto& entry : std::filesystem::directory_iterator(fs_path(h.fake.home() + "/AppData/Local/Quorvanel/bin"))) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"quorvanel.exe", "setup.lock"}));

    auto runs = h.powershell_runs();
    ASSERT_EQ(runs.size(), 1u);
    // The records are argv[0] followed by four arguments: -NoProfile, -NonInteractive, -Command
    // and the whole shortcut script as one argument.
    ASSERT_EQ(runs[0].argv.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(runs[0].argv.begin() + 1, runs[0].argv.end()),
              (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command", std::string(start_shortcut_script)}));
    ASSERT_NE(runs[0].env_value("QUORVANEL_SETUP_EXE"), nullptr);
    // env_value returns the whole NAME=value entry, hence the prefix in the expected text.
    EXPECT_EQ(*runs[0].env_value("QUORVANEL_SETUP_EXE"), "QUORVANEL_SETUP_EXE=" + h.installed());
    // The fake's log of the same run: a 15-second timeout, the home folder as working folder, and
    // no standard input.
    const RecordedRun& recorded = h.fake.runs().at(0);
    EXPECT_EQ(recorded.timeout, std::chrono::seconds(15));
    EXPECT_EQ(recorded.working_folder, h.fake.home());
    EXPECT_EQ(recorded.input, "");
    // The script's environment is the snapshot plus the one variable.
    EnvironmentMap expected = h.fake->environment;
    env_map_set(expected, "QUORVANEL_SETUP_EXE", h.installed());
    EXPECT_EQ(recorded.environment, expected);

    // Again (Repair Start shortcut): the identical copy stays, the shortcut is
    // written again.
    const auto before = std::filesystem::last_write_time(fs_path(h.installed()));
    EXPECT_EQ(h.run(), InstallOutcome::installed(h.installed()));
    EXPECT_EQ(std::filesystem::last_write_time(fs_path(h.installed())), before);
    EXPECT_EQ(h.powershell_runs().size(), 2u);
}

// The run operation itself in place of the fake's record of it: PowerShell
// gets no service token, whatever the snapshot holds.
TEST(UserInstall, PowershellGetsNoServiceToken) {
    InstallHarness h;
    env_set(*h.fake, "QUORVANEL_TOKEN", "qv_secret");
    // Calls system_run directly instead of the fake's handler, so the environment checked is
    // exactly what install hands to the run operation. The token set above must not appear under
    // any spelling of its name.
    h.fake->run_captured = system_run;
    EXPECT_EQ(h.run(), InstallOutcome::installed(h.installed()));
    const auto runs = h.powershell_runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_FALSE(runs[0].has_env_any_case("QUORVANEL_TOKEN"));
    EXPECT_NE(runs[0].env_value("QUORVANEL_SETUP_EXE"), nullptr);
}

// Runs twice. The small case has an older copy whose bytes differ from the running program. The
// large case has a copy grown past installed_compare_limit, which the comparison cannot read
// whole. Both count as another copy and are left as they were.
TEST(UserInstall, AnotherCopyIsKeptByteForByte) {
    for (bool large : {false, true}) {
        InstallHarness h;
        // Placed as the client places its own files.
        auto bin = open_private_dir(h.fake.home() + "/AppData/Local/Quorvanel/bin", DirCreation::CreateMissing,
                                    DirRule::Private);
        ASSERT_TRUE(bin);
        const std::string older = "an older client";
        ASSERT_TRUE(write_via_temp_file(*bin, "quorvanel.exe", older));
        // Closes the folder handle before the file is grown and before the install opens the
        // folder.
        bin->close();
        if (large) {
            // Larger than the comparison reads, whatever it begins with.
            ASSERT_TRUE(testing::grow_test_file(h.installed(), installed_compare_limit + 1))
                << "could not grow the installed copy";
        }
        EXPECT_EQ(h.run(), InstallOutcome::another_copy(h.installed())) << large;
        if (large) {
            EXPECT_EQ(std::filesystem::file_size(fs_path(h.installed())), installed_compare_limit + 1);
        } else {
            EXPECT_EQ(testing::read_test_file(h.installed()), older);
        }
        // The shortcut is restored all the same.
        EXPECT_EQ(h.powershell_runs().size(), 1u);
    }
}

// Each failure leaves what is already on disk as it is, and most of them end in
// install_safety_text.
TEST(UserInstall, FailuresKeepWhatIsThere) {
    const std::string safety(install_safety_text);
    {
        // No SystemRoot: the copy is made, then the safety message.
        InstallHarness h;
        // The copy is made before the shortcut step needs SystemRoot, so the file exists while no
        // process was run at all.
        env_remove(*h.fake, "SystemRoot");
        EXPECT_EQ(h.run(), InstallOutcome::failed(safety));
        EXPECT_EQ(testing::read_test_file(h.installed()), testing::read_test_file(h.running()));
        EXPECT_TRUE(h.fake.runs().empty());
    }
    {
        // A file where the install folder goes.
        InstallHarness h;
        // A plain file sits where the bin folder goes. The install fails and the file keeps its
        // content.
        std::filesystem::create_directories(fs_path(h.fake.home() + "/AppData/Local/Quorvanel"));
        testing::write_test_file(h.fake.home() + "/AppData/Local/Quorvanel/bin", "not a folder");
        EXPECT_EQ(h.run(), InstallOutcome::failed(safety));
        EXPECT_EQ(testing::read_test_file(h.fake.home() + "/AppData/Local/Quorvanel/bin"), "not a folder");
    }
    {
        // The running executable cannot be read.
        InstallHarness h;
        // With an unreadable source, nothing is written to the install path.
        h.fake->program_path = h.fake.root() + "/missing/quorvanel.exe";
        EXPECT_EQ(h.run(), InstallOutcome::failed(safety));
        EXPECT_FALSE(std::filesystem::exists(fs_path(h.installed())));
    }
    {
        // The shortcut script fails, or its run is stopped.
        InstallHarness failing(1);
        // Exit status 1 from the script gives shortcut_failed_text, and the copy already made
        // stays.
        EXPECT_EQ(failing.run(), InstallOutcome::failed(std::string(shortcut_failed_text)));
        EXPECT_TRUE(std::filesystem::exists(fs_path(failing.installed())));
        InstallHarness stopped;
        // The flag is set just before the process is started. The helper must then leave no
        // record, so the run is stopped before the script executes, and the outcome is still the
        // shortcut failure, not a cancel text.
        stopped.on_run = [&](const RecordedRun&) { stopped.flag.set(); };
        EXPECT_EQ(stopped.run(), InstallOutcome::failed(std::string(shortcut_failed_text)));
        EXPECT_TRUE(std::filesystem::exists(fs_path(stopped.installed())));
        EXPECT_TRUE(stopped.powershell_runs().empty());
    }
}

// The cancel text depends on when the flag is seen: before anything starts, or after the shortcut
// was written.
TEST(UserInstall, CancelTexts) {
    {
        InstallHarness h;
        h.flag.set();
        EXPECT_EQ(h.run(), InstallOutcome::failed("Installation cancelled."));
        EXPECT_FALSE(std::filesystem::exists(fs_path(h.installed())));
    }
    {
        // Set while the shortcut is written, which succeeds.
        InstallHarness h;
        // Sets the flag only after a successful real run, so the outcome reports that both the
        // file and the shortcut are retained.
        h.fake.set_run_handler([&](const RecordedRun& run) -> RunResult {
            auto ran = system_run(run.argv, run.input, run.environment, run.working_folder, run.timeout);
            h.flag.set();
            return ran;
        });
        EXPECT_EQ(h.run(), InstallOutcome::failed("Installation cancelled. The installed file and shortcut are retained."));
        EXPECT_EQ(h.powershell_runs().size(), 1u);
    }
}

// The child half of LockBusy: holds setup.lock until told to let go.
TEST(UserInstallLockHolder, HoldSetupLock) {
    // Set only by LockBusy, in the environment this child inherits.
    auto folder = testing::get_process_env(kHolderFolder);
    if (!folder) GTEST_SKIP() << "runs only as the child of UserInstall.LockBusy";
    auto dir = open_private_dir(*folder, DirCreation::CreateMissing, DirRule::Private);
    ASSERT_TRUE(dir);
    // A zero timeout takes the lock at once. A lock already held makes this assertion fail, not
    // wait.
    auto lock = lock_file_in_dir(*dir, "setup.lock", std::chrono::seconds(0));
    ASSERT_TRUE(lock);
    // The held marker goes in the bin folder's parent, where the parent process waits for it. The
    // lock is already held when the marker appears.
    testing::write_test_file(*folder + "/../held", "yes");
    // Keeps the lock until the parent writes release. The lock is released when this test returns.
    ASSERT_TRUE(testing::wait_for_file(*folder + "/../release"));
}

TEST(UserInstall, LockBusy) {
    InstallHarness h;
    const std::string bin = h.fake.home() + "/AppData/Local/Quorvanel/bin";
    // Sets the variable in this process before the child starts, so the child inherits the bin
    // folder.
    testing::ScopedProcessEnv variable(kHolderFolder, bin);
    testing::TestInAnotherProcess holder("UserInstallLockHolder.HoldSetupLock");
    // The install must only start once the child really holds the lock, or the outcome would race.
    ASSERT_TRUE(testing::wait_for_file(h.fake.home() + "/AppData/Local/Quorvanel/held"));
    const InstallOutcome outcome = h.run();
    // Release is written straight after the run, before any assertion, so the child can end even
    // when a check fails.
    testing::write_test_file(h.fake.home() + "/AppData/Local/Quorvanel/release", "yes");
    EXPECT_EQ(outcome, InstallOutcome::failed("Another installation is running. Close it and try again."));
    EXPECT_FALSE(std::filesystem::exists(fs_path(h.installed())));
    // The result is nested: the outer level means the child was waited for, the inner level means
    // it produced a result. The child's output is shown if its exit code is not 0.
    const auto& child = holder.wait();
    ASSERT_TRUE(child.has_value() && child->has_value());
    EXPECT_EQ((*child)->exit_code, 0) << (*child)->standard_output;
}

// A throw inside the run operation must still end in exactly one InstallFinished message (run()
// expects one) carrying the safety text. The thread's cancel flag must be the one installed before
// the call.
TEST(UserInstall, AFaultStillEndsWithOneFinishedMessage) {
    const CancelFlag outer = CancelFlag::create();
    // Installs outer as this thread's cancel flag and keeps the previous one, which is restored at
    // the end.
    auto previous = swap_cancel_flag(outer);
    InstallHarness h;
    h.on_run = [](const RecordedRun&) { throw std::runtime_error("the run operation broke"); };
    EXPECT_EQ(h.run(), InstallOutcome::failed(std::string(install_safety_text)));
    auto after = thread_cancel_flag();
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->same_as(outer));
    set_cancel_flag(previous);
}

}  // namespace
}  // namespace quorvanel
