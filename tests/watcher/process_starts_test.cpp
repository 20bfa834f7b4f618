// The test support's process starts, on which the self-update tests run the
// built client and its helper: a start that wine itself failed (error 1359
// before the child ran) is tried again a few times, each failed attempt
// reported; nothing else is. On POSIX no failure is wine's.
#include "support/process_starts.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/process_platform.hpp"
#include "support/temp_dir.hpp"

namespace quorvanel {
namespace {

ProcessError os_failure(int code) { return ProcessError::failed(process_platform::os_error_text(code)); }

TEST(TestProcessStarts, OnlyWinesOwnStartFailuresAreTriedAgain) {
    const int attempts = testing::process_start_attempts;
    const ProcessError wines = os_failure(1359);
    struct Outcome {
        std::size_t calls;
        bool started;
    };
    struct Case {
        const char* name;
        // What each start gives, in turn: an error, or none for a start.
        std::vector<std::optional<ProcessError>> starts;
        Outcome windows, posix;
    };
    const Case cases[] = {
        {"a start", {std::nullopt}, {1, true}, {1, true}},
        {"wine fails twice, then starts", {wines, wines, std::nullopt}, {3, true}, {1, false}},
        {"wine fails every time",
         std::vector<std::optional<ProcessError>>(attempts + 2, wines),
         {static_cast<std::size_t>(attempts), false},
         {1, false}},
        {"the program is missing", {ProcessError::not_found(), std::nullopt}, {1, false}, {1, false}},
        {"a sharing violation", {os_failure(32), std::nullopt}, {1, false}, {1, false}},
        {"access denied", {os_failure(5), std::nullopt}, {1, false}, {1, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome expected = testing::windows_build() ? c.windows : c.posix;
        std::size_t calls = 0;
        std::vector<std::string> reports;
        int pauses = 0;
        const testing::StartRetry retry{[&](const std::string& line) { reports.push_back(line); }, [&] { ++pauses; }};
        const auto started = testing::retry_wine_start_failures(
            "program.exe",
            [&]() -> Expected<int, ProcessError> {
                const std::optional<ProcessError>& next = c.starts.at(calls++);
                if (next) return unexpected(*next);
                return 7;
            },
            retry);
        EXPECT_EQ(calls, expected.calls);
        ASSERT_EQ(started.has_value(), expected.started);
        if (started) {
            EXPECT_EQ(*started, 7);
        } else {
            EXPECT_EQ(started.error(), *c.starts.at(calls - 1)) << "the last failure is the one given";
        }
        // Each failure of wine's own is reported; a pause comes before each
        // new attempt.
        std::size_t wine_failures = 0;
        for (std::size_t i = 0; i < calls; ++i) wine_failures += c.starts[i] && *c.starts[i] == wines ? 1 : 0;
        if (!testing::windows_build()) wine_failures = 0;
        ASSERT_EQ(reports.size(), wine_failures);
        EXPECT_EQ(pauses, static_cast<int>(calls) - 1);
        for (std::size_t i = 0; i < reports.size(); ++i) {
            EXPECT_EQ(reports[i], "wine could not start program.exe (attempt " + std::to_string(i + 1) + " of " +
                                      std::to_string(attempts) + "): " + wines.message +
                                      (i + 1 < static_cast<std::size_t>(attempts) ? "; starting it again."
                                                                                  : "; giving up."));
        }
    }
}

}  // namespace
}  // namespace quorvanel
