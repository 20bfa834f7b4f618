// The runner's cost for a child that exits at once, against the least a
// program can do to run one: posix_spawn and a wait, with no pipes.
//
//   cmake -DQV_BUILD_BENCH=ON ... && ./qv_bench --benchmark_filter=Spawn
//
// The goal: BM_RunProcess within 1.3x of BM_PlainSpawnAndWait.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/process.hpp"
#include "base/system.hpp"

extern char** environ;

namespace {

using namespace quorvanel;

// Argument 0: the test helper (a C++ program); 1: /bin/true, the smallest
// child there is, which shows the runner's own share most sharply.
std::string child_program(const benchmark::State& state) {
    return state.range(0) == 0 ? std::string(QV_TEST_HELPER) : std::string("/bin/true");
}

void BM_PlainSpawnAndWait(benchmark::State& state) {
    std::string program = child_program(state);
    std::vector<char*> argv = {program.data(), nullptr};
    for (auto _ : state) {
        pid_t pid = 0;
        if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("posix_spawn failed");
            return;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        benchmark::DoNotOptimize(status);
    }
}
BENCHMARK(BM_PlainSpawnAndWait)->Arg(0)->Arg(1)->UseRealTime()->MinTime(2.0);

void BM_RunProcess(benchmark::State& state) {
    ProcessOptions options;
    options.timeout = std::chrono::seconds(30);
    for (auto _ : state) {
        ProcessCommand command;
        command.program = child_program(state);
        auto result = run_process(std::move(command), {}, options);
        if (!result) {
            state.SkipWithError("run_process failed");
            return;
        }
        benchmark::DoNotOptimize(result->exit_code);
    }
}
BENCHMARK(BM_RunProcess)->Arg(0)->Arg(1)->UseRealTime()->MinTime(2.0);

void BM_RunBounded(benchmark::State& state) {
    for (auto _ : state) {
        auto result = run_bounded(child_program(state), {}, std::chrono::seconds(30));
        if (!result) {
            state.SkipWithError("run_bounded failed");
            return;
        }
        benchmark::DoNotOptimize(result->exit_code);
    }
}
BENCHMARK(BM_RunBounded)->Arg(0)->Arg(1)->UseRealTime()->MinTime(2.0);

}  // namespace
