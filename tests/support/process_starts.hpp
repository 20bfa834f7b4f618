// The starts of the processes tests run (the built client, its next release,
// the test helper, this test program again), riding out wine's own failures
// to start a process: under wine, and most often on a loaded machine, a start
// can fail with error 1359 before the child ran at all (the new process never
// reported its start to the wine server). Such a start is tried again, a few
// times, each failed attempt reported on standard error; every other outcome,
// a failure of the child included, is given as it is.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/process.hpp"
#include "base/process_platform.hpp"
#include "base/result.hpp"

namespace quorvanel::testing {

inline constexpr int process_start_attempts = 5;

// Whether a start failed in wine's own process start (the Windows build's
// error 1359); never on POSIX.
bool is_wine_start_failure(const ProcessError& error);

// What happens between attempts: the report of the failed one (a line of
// text) and the pause before the next.
struct StartRetry {
    std::function<void(const std::string& line)> report;
    std::function<void()> pause;
};

// Reports on standard error and pauses 100 ms.
StartRetry standard_start_retry();

// The report of one failed attempt.
std::string wine_start_failure_line(std::string_view program, int attempt, const ProcessError& error);

// Calls `start` (giving an Expected<..., ProcessError>) until it does not
// fail in wine's own process start, process_start_attempts times at most.
template <typename Start>
auto retry_wine_start_failures(std::string_view program, Start&& start,
                               const StartRetry& retry = standard_start_retry()) -> decltype(start()) {
    for (int attempt = 1;; ++attempt) {
        // Started again after a failure of wine's own process start (error
        // 1359 before the child ran): nothing of the child ran, so nothing
        // of it can be repeated.
        auto started = start();
        if (started || !is_wine_start_failure(started.error())) return started;
        retry.report(wine_start_failure_line(program, attempt, started.error()));
        if (attempt >= process_start_attempts) return started;
        retry.pause();
    }
}

// run_process, its start tried again after wine's own failures.
Expected<ProcessOutput, ProcessError> run_test_process(const ProcessCommand& command, std::string_view input,
                                                       const ProcessOptions& options);

// process_platform::start_child, tried again after wine's own failures.
Expected<std::unique_ptr<process_platform::ChildProcess>, ProcessError> start_test_child(
    const ProcessCommand& command, bool kill_on_close, SteadyClock::duration kill_wait);

}  // namespace quorvanel::testing
