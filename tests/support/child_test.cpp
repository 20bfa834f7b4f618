/*
 * Runs a child test process on its own thread and waits for files it writes. The constructor
 * starts the test binary again with a gtest filter while the environment variable is set. finish
 * and the destructor join that thread, and wait_for_file polls for a file the child creates.
 */
#include "support/child_test.hpp"

#include "base/locations.hpp"
#include "base/pypath.hpp"

namespace quorvanel::testing {

ChildTest::ChildTest(const std::string& filter, const std::string& variable, const std::string& value)
    : variable_(variable, value) {
    auto program = running_executable_path();
    if (!program) {
        result_.emplace(unexpected(ProcessError{ProcessError::Kind::Failed, "the test binary's path is unknown"}));
        return;
    }
    runner_ = std::thread([this, program = *program, filter] {
        ProcessCommand command;
        command.program = program;
        command.arguments = {"--gtest_filter=" + filter};
        ProcessOptions options;
        options.timeout = std::chrono::seconds(300);
        result_.emplace(run_process(std::move(command), "", options));
    });
}

ChildTest::~ChildTest() {
    if (runner_.joinable()) runner_.join();
}

Expected<ProcessOutput, ProcessError> ChildTest::finish() {
    if (runner_.joinable()) runner_.join();
    return *result_;
}

bool wait_for_file(const std::string& path, std::chrono::seconds limit) {
    const auto give_up = SteadyClock::now() + limit;
    while (!path_exists(path)) {
        // The deadline is checked only after a failed look, so a file that appears by the last
        // check still counts.
        if (SteadyClock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace quorvanel::testing
