#include <gtest/gtest.h>

#include "watcher/unit_files.hpp"

namespace quorvanel {
namespace {

// launchd never runs on Windows; the domain keeps the fixed user id.
TEST(LaunchdDomain, KeepsUserIdZeroOnWindows) { EXPECT_EQ(launchd_user_domain(), "gui/0"); }

}  // namespace
}  // namespace quorvanel
