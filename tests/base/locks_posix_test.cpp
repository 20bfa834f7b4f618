// What makes POSIX locks behave like Windows byte-range locks.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "base/locks.hpp"
#include "support/temp_dir.hpp"

namespace quorvanel {
namespace {

TEST(LocksPosix, CloseOnExecAndNotDroppedByClosingAnotherDescriptor) {
    testing::TempDir temp;
    auto dir = open_private_dir(temp.file("state"), DirCreation::CreateMissing, DirRule::Private);
    ASSERT_TRUE(dir.has_value());
    auto held = lock_file_in_dir(*dir, "job.lock", std::chrono::nanoseconds(0));
    ASSERT_TRUE(held.has_value());
    int flags = fcntl(static_cast<int>(held->native()), F_GETFD);
    EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC)) << "no child may inherit a lock";

    // Some other code opening and closing the same file must not release
    // the lock (as it would with fcntl record locks).
    int other = open(temp.file("state/job.lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    close(other);
    auto second = lock_file_in_dir(*dir, "job.lock", std::chrono::nanoseconds(0));
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind, FileErrorKind::WouldBlock);
}

}  // namespace
}  // namespace quorvanel
