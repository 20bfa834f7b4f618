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

// Waits until the file exists; false when it has not appeared in time (a
// generous bound that only catches a hang).
bool wait_for_file(const std::string& path, std::chrono::seconds limit = std::chrono::seconds(240));

}  // namespace quorvanel::testing
