#include "base/win32_windows.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quorvanel {
namespace {

// A start is tried again only while the system itself failed it (error 1359);
// the caller gets the last try's outcome.
TEST(ProcessStartRetry, OnlyTheSystemsOwnFailureIsTriedAgain) {
    struct Case {
        const char* name;
        std::vector<DWORD> errors;  // each try's error, 0 for a start that succeeds
        int tries;
        DWORD outcome;  // 0 for a started process
    };
    const Case cases[] = {
        {"succeeds at once", {0}, 1, 0},
        {"succeeds after two internal failures", {ERROR_INTERNAL_ERROR, ERROR_INTERNAL_ERROR, 0}, 3, 0},
        {"internal failure every time", {ERROR_INTERNAL_ERROR, ERROR_INTERNAL_ERROR, ERROR_INTERNAL_ERROR, 0}, 3,
         ERROR_INTERNAL_ERROR},
        {"program missing", {ERROR_FILE_NOT_FOUND, 0}, 1, ERROR_FILE_NOT_FOUND},
        {"internal failure then access denied", {ERROR_INTERNAL_ERROR, ERROR_ACCESS_DENIED, 0}, 2,
         ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int tries = 0;
        const Expected<int, DWORD> started = start_process_retrying([&](bool& system_failed) -> Expected<int, DWORD> {
            const DWORD error = c.errors.at(static_cast<std::size_t>(tries++));
            if (error == 0) return tries;
            system_failed = error == ERROR_INTERNAL_ERROR;
            return unexpected(error);
        });
        EXPECT_EQ(tries, c.tries);
        if (c.outcome == 0) {
            ASSERT_TRUE(started.has_value());
            EXPECT_EQ(*started, c.tries);  // the last try's own result
        } else {
            ASSERT_FALSE(started.has_value());
            EXPECT_EQ(started.error(), c.outcome);
        }
    }
}

}  // namespace
}  // namespace quorvanel
