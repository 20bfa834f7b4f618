/*
 * Tests named state locks and lower-level directory locks. state_lock maps a name to a lock file
 * in the state folder's "locks" directory. It returns an error for an unusable folder and an empty
 * optional in Try mode while another handle holds the lock. In Wait mode it waits for release or
 * gives up at the deadline set through set_thread_deadline. lock_file_in_dir locks a named file
 * inside an open private directory with a bounded wait and refuses unsafe names. The last pair of
 * tests relaunches this binary to show that the lock excludes another process until released.
 */
#include "base/locks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/core.hpp"
#include "base/locations.hpp"
#include "base/pypath.hpp"
#include "base/process.hpp"
#include "support/fake_context.hpp"
#include "support/file_access.hpp"
#include "support/process_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_in_another_process.hpp"

namespace quorvanel {
namespace {

using namespace std::chrono_literals;
using testing::FakeContext;

// The folder handed to the re-launched test binary that plays the second
// process of LockBetweenProcesses.
constexpr const char* child_folder_variable = "QV_LOCKS_TEST_CHILD_FOLDER";
constexpr const char* shared_lock = "serial-job";

bool exists(const std::string& path) { return path_exists(path); }

// Resets the thread's deadline however a test ends.
struct DeadlineScope {
    // The destructor clears the deadline so later tests on the same thread do not inherit it, even
    // after a failed ASSERT returns early.
    explicit DeadlineScope(std::optional<SteadyTime> deadline) { set_thread_deadline(deadline); }
    ~DeadlineScope() { set_thread_deadline(std::nullopt); }
};

// Separators, spaces, colons and backslashes become "_". Each non-ASCII character becomes one "_"
// however many bytes it takes, and ".lock" is appended, so ".." becomes "...lock".
TEST(StateLock, LockFileNames) {
    struct Case {
        std::string name;
        std::string file;
    };
    const std::vector<Case> cases = {
        {"cursors.json", "cursors.json.lock"},
        {"extractor-claude-code-ab/c d", "extractor-claude-code-ab_c_d.lock"},
        {"\xC3\xA9", "_.lock"},                        // one non-ASCII character, one "_"
        {"a\xF0\x9F\x98\x80" "b", "a_b.lock"},          // four bytes, still one "_"
        {"Session_X:y\\z", "Session_X_y_z.lock"},
        {"..", "...lock"},
    };
    for (const auto& c : cases) EXPECT_EQ(state_lock_file_name(c.name), c.file) << c.name;
}

TEST(StateLock, CreatesOwnerOnlyLockFileInLocksFolder) {
    FakeContext fake;
    // The result is an error-or-optional: both layers must hold a value for the lock to be held.
    auto lock = state_lock(*fake, "extractor-claude-code-ab/c d", LockMode::Wait);
    ASSERT_TRUE(lock.has_value());
    ASSERT_TRUE(lock->has_value());
    std::string file = fake.state_path("locks/extractor-claude-code-ab_c_d.lock");
    EXPECT_TRUE(exists(file));
    EXPECT_TRUE(testing::is_owner_only(fake.state_path("locks")));
    EXPECT_TRUE(testing::is_owner_only(file));
    // The lock file stays after release; only its lock mattered.
    lock->reset();
    EXPECT_TRUE(exists(file));
}

TEST(StateLock, TryModeGivesNoneWhileHeldAndTheLockAfterRelease) {
    FakeContext fake;
    auto held = state_lock(*fake, "update", LockMode::Wait);
    ASSERT_TRUE(held && *held);

    // Each acquisition opens its own handle, so even this process is kept out.
    auto busy = state_lock(*fake, "update", LockMode::Try);
    ASSERT_TRUE(busy.has_value());
    EXPECT_FALSE(busy->has_value());

    auto other = state_lock(*fake, "digest", LockMode::Try);
    ASSERT_TRUE(other.has_value());
    EXPECT_TRUE(other->has_value()) << "another name is another lock";

    held->reset();
    auto free = state_lock(*fake, "update", LockMode::Try);
    ASSERT_TRUE(free.has_value());
    EXPECT_TRUE(free->has_value());
}

TEST(StateLock, WaitingLockGivesUpAtTheThreadDeadline) {
    FakeContext fake;
    auto held = state_lock(*fake, "session_context.json", LockMode::Wait);
    ASSERT_TRUE(held && *held);

    // A 100 ms deadline while the lock is held makes Wait fail with the generic lock error instead
    // of blocking.
    DeadlineScope deadline(SteadyClock::now() + 100ms);
    auto waited = state_lock(*fake, "session_context.json", LockMode::Wait);
    ASSERT_FALSE(waited.has_value());
    EXPECT_EQ(waited.error(), (CommandError{CommandErrorKind::Error, "Could not safely lock local state."}));
}

TEST(StateLock, WaitingLockUnderADeadlineTakesAFreeLock) {
    FakeContext fake;
    // Even a deadline already passed allows the one attempt a free lock needs.
    for (auto deadline : {SteadyClock::now() + 10s, SteadyClock::now() - 1s}) {
        DeadlineScope scope(deadline);
        auto lock = state_lock(*fake, "cursors.json", LockMode::Wait);
        ASSERT_TRUE(lock.has_value());
        EXPECT_TRUE(lock->has_value());
    }
}

TEST(StateLock, WaitingLockUnderADeadlineTakesTheLockOnceReleased) {
    FakeContext fake;
    auto held = state_lock(*fake, "repositories.json", LockMode::Wait);
    ASSERT_TRUE(held && *held);
    // held is captured by reference, so the thread is joined before held goes out of scope; the 60
    // s deadline only bounds a hang.
    std::thread releaser([&] {
        std::this_thread::sleep_for(50ms);
        held->reset();
    });
    DeadlineScope scope(SteadyClock::now() + 60s);
    auto lock = state_lock(*fake, "repositories.json", LockMode::Wait);
    releaser.join();
    ASSERT_TRUE(lock.has_value());
    EXPECT_TRUE(lock->has_value());
}

TEST(StateLock, UnusableLocksFolderFails) {
    FakeContext fake;
    // "locks" is a file where the folder should be.
    ASSERT_TRUE(write_file_atomic(fake.state_path("locks"), "not a folder").has_value());
    // Both modes report the same generic error for an unusable folder.
    for (auto mode : {LockMode::Wait, LockMode::Try}) {
        auto lock = state_lock(*fake, "update", mode);
        ASSERT_FALSE(lock.has_value());
        EXPECT_EQ(lock.error().kind, CommandErrorKind::Error);
        EXPECT_EQ(lock.error().message, "Could not safely lock local state.");
    }
}

TEST(LockFileInDir, BoundedWaitFailsBusyAndSucceedsOnceFree) {
    testing::TempDir temp;
    auto dir = open_private_dir(temp.file("state"), DirCreation::CreateMissing, DirRule::Private);
    ASSERT_TRUE(dir.has_value());
    auto held = lock_file_in_dir(*dir, ".quorvanel-log.lock", 0ms);
    ASSERT_TRUE(held.has_value()) << held.error().message;
    EXPECT_TRUE(testing::is_owner_only(temp.file("state/.quorvanel-log.lock")));

    // Both a zero wait and the log lock's own wait report WouldBlock while the first handle is
    // open.
    for (auto wait : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(log_lock_wait)}) {
        auto busy = lock_file_in_dir(*dir, ".quorvanel-log.lock", wait);
        ASSERT_FALSE(busy.has_value());
        EXPECT_EQ(busy.error().kind, FileErrorKind::WouldBlock);
        EXPECT_EQ(busy.error().message, "local file is busy");
    }

    held->close();
    auto free = lock_file_in_dir(*dir, ".quorvanel-log.lock", log_lock_wait);
    EXPECT_TRUE(free.has_value());
}

TEST(LockFileInDir, BoundedWaitTakesALockReleasedWithinTheWait) {
    testing::TempDir temp;
    auto dir = open_private_dir(temp.file("state"), DirCreation::CreateMissing, DirRule::Private);
    ASSERT_TRUE(dir.has_value());
    auto held = lock_file_in_dir(*dir, ".quorvanel-settings.lock", 0ms);
    ASSERT_TRUE(held.has_value());
    // The release comes after 30 ms, so the test depends on settings_lock_wait being longer than
    // that.
    std::thread releaser([&] {
        std::this_thread::sleep_for(30ms);
        held->close();
    });
    auto lock = lock_file_in_dir(*dir, ".quorvanel-settings.lock", settings_lock_wait);
    releaser.join();
    EXPECT_TRUE(lock.has_value());
}

TEST(LockFileInDir, RefusesUnsafeNames) {
    testing::TempDir temp;
    auto dir = open_private_dir(temp.file("state"), DirCreation::CreateMissing, DirRule::Private);
    ASSERT_TRUE(dir.has_value());
    // The empty name, "..", a name containing a slash and the Windows device name "nul" are all
    // refused as Unsafe.
    for (std::string name : {"", "..", "a/b", "nul"}) {
        auto lock = lock_file_in_dir(*dir, name, 0ms);
        ASSERT_FALSE(lock.has_value()) << name;
        EXPECT_EQ(lock.error().kind, FileErrorKind::Unsafe) << name;
    }
}

// ---- Two processes ----------------------------------------------------------

// The second process of LockBetweenProcesses (this binary, started again with
// a filter). It first tries the lock the parent holds, then waits for it, and
// notes whether the parent had already let go when it got it.
TEST(LockBetweenProcessesChild, TakeSharedLock) {
    auto folder = testing::get_process_env(child_folder_variable);
    // Run directly, without the variable, this test skips, so only the relaunched copy does any
    // work.
    if (!folder) GTEST_SKIP() << "runs only as the child of LockBetweenProcesses";
    SystemContext context;
    // Pointing the state file into the parent's folder makes the child contend for the same lock
    // file as the parent.
    env_set(context, "QUORVANEL_STATE", *folder + "/state/cursors.json");

    auto tried = state_lock(context, shared_lock, LockMode::Try);
    // The marker file both reports the Try result and tells the parent that the child has moved on
    // to waiting.
    testing::write_test_file(*folder + "/child-tried",
                             !tried ? "error" : tried->has_value() ? "free" : "busy");
    auto waited = state_lock(context, shared_lock, LockMode::Wait);
    // The parent writes its marker before releasing, so "after-release" shows that the child got
    // through only after the release.
    bool released = path_exists(*folder + "/parent-released");
    testing::write_test_file(*folder + "/child-waited",
                             !waited ? "error" : released ? "after-release" : "before-release");
}

TEST(LockBetweenProcesses, SecondProcessWaitsUntilTheFirstReleases) {
    FakeContext fake;
    const std::string folder = fake.root();

    auto held = state_lock(*fake, shared_lock, LockMode::Wait);
    ASSERT_TRUE(held && *held);

    testing::ScopedProcessEnv variable(child_folder_variable, folder);
    testing::TestInAnotherProcess child_process("LockBetweenProcessesChild.TakeSharedLock");

    // Once the child has found the lock busy it goes on to wait for it; give
    // a lock that does not hold a fair chance to let it through early.
    const auto give_up = SteadyClock::now() + 240s;
    while (!exists(folder + "/child-tried") && SteadyClock::now() < give_up) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(300ms);
    // The marker must exist before reset, otherwise a correct child could still report
    // "before-release".
    testing::write_test_file(folder + "/parent-released", "yes");
    held->reset();
    const auto& child = child_process.wait();

    // Both layers of the result must be present before the exit code and output are read.
    ASSERT_TRUE(child.has_value() && child->has_value());
    EXPECT_EQ((*child)->exit_code, 0) << (*child)->standard_output;
    EXPECT_EQ(testing::read_test_file(folder + "/child-tried"), "busy");
    EXPECT_EQ(testing::read_test_file(folder + "/child-waited"), "after-release");
}

}  // namespace
}  // namespace quorvanel
