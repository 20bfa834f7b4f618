#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "watcher/unit_files.hpp"

namespace quorvanel {
namespace {

// launchd agents of a normal user live in that user's GUI domain; root's
// gui/0 would never load them.
TEST(LaunchdDomain, IsTheRealUsersGuiDomain) {
    EXPECT_EQ(launchd_user_domain(), "gui/" + std::to_string(::getuid()));
}

}  // namespace
}  // namespace quorvanel
