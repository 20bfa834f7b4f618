/*
 * Supplies the default retry behaviour and the wrappers that run or start test processes through
 * retry_wine_start_failures, so a start that wine itself failed is attempted again.
 */
#include "support/process_starts.hpp"

#include <cstdio>
#include <thread>

namespace quorvanel::testing {

StartRetry standard_start_retry() {
    StartRetry retry;
    // Flushing at once keeps each report in order with the rest of the test output.
    retry.report = [](const std::string& line) {
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
    };
    retry.pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); };
    return retry;
}

std::string wine_start_failure_line(std::string_view program, int attempt, const ProcessError& error) {
    // The second of 5 attempts reads "(attempt 2 of 5): <message>; starting it again.", and the
    // fifth ends in "; giving up.".
    std::string line = "wine could not start " + std::string(program) + " (attempt " + std::to_string(attempt) +
                       " of " + std::to_string(process_start_attempts) + "): " + error.message;
    line += attempt < process_start_attempts ? "; starting it again." : "; giving up.";
    return line;
}

Expected<ProcessOutput, ProcessError> run_test_process(const ProcessCommand& command, std::string_view input,
                                                       const ProcessOptions& options) {
    // The lambda captures by reference, which is sound because the retry loop finishes before this
    // call returns.
    return retry_wine_start_failures(command.program, [&] { return run_process(command, input, options); });
}

Expected<std::unique_ptr<process_platform::ChildProcess>, ProcessError> start_test_child(
    const ProcessCommand& command, bool kill_on_close, SteadyClock::duration kill_wait) {
    return retry_wine_start_failures(command.program,
                                     [&] { return process_platform::start_child(command, kill_on_close, kill_wait); });
}

}  // namespace quorvanel::testing
