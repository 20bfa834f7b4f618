#include "base/win32_windows.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quorvanel {
namespace {

// A start is made again only while the system itself failed it (error 1359);
// the caller sees the last call's outcome and error.
TEST(ProcessStartRetry, OnlyTheSystemsOwnFailureIsTriedAgain) {
    struct Case {
        const char* name;
        std::vector<DWORD> errors;  // each call's error, 0 for a start that succeeds
        int calls;
        BOOL result;
        DWORD last_error;
    };
    const Case cases[] = {
        {"succeeds at once", {0}, 1, TRUE, 0},
        {"succeeds after two internal failures", {ERROR_INTERNAL_ERROR, ERROR_INTERNAL_ERROR, 0}, 3, TRUE, 0},
        {"internal failure every time", {ERROR_INTERNAL_ERROR, ERROR_INTERNAL_ERROR, ERROR_INTERNAL_ERROR, 0}, 3,
         FALSE, ERROR_INTERNAL_ERROR},
        {"program missing", {ERROR_FILE_NOT_FOUND, 0}, 1, FALSE, ERROR_FILE_NOT_FOUND},
        {"internal failure then access denied", {ERROR_INTERNAL_ERROR, ERROR_ACCESS_DENIED, 0}, 2, FALSE,
         ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int calls = 0;
        const BOOL result = create_process_retrying([&]() -> BOOL {
            const DWORD error = c.errors.at(static_cast<std::size_t>(calls++));
            if (error == 0) return TRUE;
            ::SetLastError(error);
            return FALSE;
        });
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(result, c.result);
        if (!result) {
            EXPECT_EQ(::GetLastError(), c.last_error);
        }
    }
}

}  // namespace
}  // namespace quorvanel
