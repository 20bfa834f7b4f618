// Runs one test of this test binary again, in a process of its own, while the
// calling test goes on: for what only two processes can show (locks, files
// replaced under a reader). The child test learns its part from a variable
// of the environment it inherits.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "base/process.hpp"
#include "base/result.hpp"
#include "support/process_env.hpp"

namespace quorvanel::testing {

class TestInAnotherProcess {
public:
    // Starts "<this binary> --gtest_filter=<test>" on a thread of its own.
    explicit TestInAnotherProcess(std::string test, std::chrono::seconds timeout = std::chrono::seconds(300));
    // Waits for the run to end.
    ~TestInAnotherProcess();
    TestInAnotherProcess(const TestInAnotherProcess&) = delete;
    TestInAnotherProcess& operator=(const TestInAnotherProcess&) = delete;

    // Waits for the run to end; none when this binary's path is unknown.
    const std::optional<Expected<ProcessOutput, ProcessError>>& wait();

private:
    std::optional<Expected<ProcessOutput, ProcessError>> result_;
    std::thread runner_;
};

// A child test that learns its part from one variable of its environment:
// the variable is set in this process while the child starts and put back
// when the ChildTest goes.
class ChildTest {
public:
    ChildTest(const std::string& filter, const std::string& variable, const std::string& value)
        : variable_(variable, value), run_(filter) {}

    // Waits for the child and gives how it ended.
    Expected<ProcessOutput, ProcessError> finish() {
        const auto& result = run_.wait();
        if (!result) return unexpected(ProcessError{ProcessError::Kind::Failed, "the test binary's path is unknown"});
        return *result;
    }

private:
    ScopedProcessEnv variable_;
    TestInAnotherProcess run_;
};

// Waits until the file exists; false when it has not appeared in time (a
// generous bound that only catches a hang).
bool wait_for_file(const std::string& path, std::chrono::seconds limit = std::chrono::seconds(240));

}  // namespace quorvanel::testing
