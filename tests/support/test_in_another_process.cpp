#include "support/test_in_another_process.hpp"

#include <utility>

#include "base/locations.hpp"

namespace quorvanel::testing {

TestInAnotherProcess::TestInAnotherProcess(std::string test, std::chrono::seconds timeout) {
    auto program = running_executable_path();
    if (!program) return;
    runner_ = std::thread([this, program = std::move(*program), test = std::move(test), timeout] {
        ProcessCommand command;
        command.program = program;
        command.arguments = {"--gtest_filter=" + test};
        ProcessOptions options;
        options.timeout = timeout;
        result_.emplace(run_process(std::move(command), "", options));
    });
}

TestInAnotherProcess::~TestInAnotherProcess() { wait(); }

const std::optional<Expected<ProcessOutput, ProcessError>>& TestInAnotherProcess::wait() {
    if (runner_.joinable()) runner_.join();
    return result_;
}

}  // namespace quorvanel::testing
