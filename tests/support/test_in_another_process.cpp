/*
 * Runs one test of this binary in a child process on a background thread and keeps the child's
 * outcome until `wait()` or the destructor joins that thread. `wait_for_file` polls every 10 ms
 * for a file the child is expected to make.
 */
#include "support/test_in_another_process.hpp"

#include <thread>
#include <utility>

#include "base/locations.hpp"
#include "base/pypath.hpp"
#include "support/process_starts.hpp"

namespace quorvanel::testing {

TestInAnotherProcess::TestInAnotherProcess(std::string test, std::chrono::seconds timeout) {
    auto program = running_executable_path();
    // When the binary's own path is unknown, no thread starts, so `wait()` joins nothing and
    // returns an empty optional.
    if (!program) return;
    runner_ = std::thread([this, program = std::move(*program), test = std::move(test), timeout] {
        ProcessCommand command;
        command.program = program;
        command.arguments = {"--gtest_filter=" + test};
        ProcessOptions options;
        options.timeout = timeout;
        result_.emplace(run_test_process(command, "", options));
    });
}

TestInAnotherProcess::~TestInAnotherProcess() { wait(); }

const std::optional<Expected<ProcessOutput, ProcessError>>& TestInAnotherProcess::wait() {
    // Only the first call joins; later calls return the stored result.
    if (runner_.joinable()) runner_.join();
    return result_;
}

bool wait_for_file(const std::string& path, std::chrono::seconds limit) {
    const auto give_up = SteadyClock::now() + limit;
    while (!path_exists(path)) {
        if (SteadyClock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace quorvanel::testing
