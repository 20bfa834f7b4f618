// One watch pass over idle Claude Code sessions, all settled at their current
// modification time: 100 against 10,000 sessions, and 10,000 whose files are
// 100 times longer (sparse). An idle session must cost a metadata read and
// a look-up, never a read of its content, so the long files take no longer
// than the short ones. Goal: at most 100 ms for 10,000 sessions, and the
// long run within 1.2 times the short one.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "base/core.hpp"
#include "base/pyjson.hpp"
#include "base/safe_files.hpp"
#include "base/state_files.hpp"
#include "support/fake_context.hpp"
#include "support/file_times.hpp"
#include "support/saved_sign_ins.hpp"
#include "watcher/watch_pass.hpp"

namespace {

using namespace quorvanel;

constexpr double kNow = 1'800'000'000.0;

struct IdleSessions {
    testing::FakeContext fake;

    IdleSessions(int count, std::uintmax_t file_size) {
        const std::string projects = fake.root() + "/projects";
        env_set(*fake, "CLAUDE_PROJECTS_DIR", projects);
        testing::save_test_sign_ins(fake.config_path(), {testing::test_sign_in("https://app.example", "t", "acme")});
        JsonObject settled;
        const std::string line =
            R"({"type": "user", "sessionId": "s", "cwd": "/work/repo", "message": {"role": "user", "content": "hi"}})"
            "\n";
        for (int i = 0; i < count; ++i) {
            // 100 sessions a project folder, as a busy machine has.
            const std::string folder = projects + "/-work-repo-" + std::to_string(i / 100);
            const std::string path = folder + "/session-" + std::to_string(i) + ".jsonl";
            (void)write_file_atomic(path, line);
            // Past the written line the file is a hole: long, but never written.
            std::filesystem::resize_file(path, file_size);
            const double modified = kNow - 3600.0 - i;
            testing::set_file_modified_time(path, modified);
            json_object_insert(settled, path, JsonValue(modified));
        }
        JsonObject state;
        json_object_insert(state, "settled", JsonValue(std::move(settled)));
        (void)write_json_file_atomic(fake.state_path("client.json"), JsonValue(std::move(state)));
    }
};

void BM_WatchPassOverIdleSessions(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const auto file_size = static_cast<std::uintmax_t>(state.range(1));
    IdleSessions sessions(count, file_size);
    const EpochClock clock = [] { return kNow; };
    bool captured = false;
    const WatchCaptureOperation capture = [&](SystemContext&, const SessionCaptureRequest&) {
        captured = true;
        return Expected<SessionCaptureStatus, CommandError>(SessionCaptureStatus::UpToDate);
    };
    for (auto _ : state) {
        auto counters = run_watch_pass_with(*sessions.fake, clock, capture);
        if (!counters || captured) {
            state.SkipWithError("the pass failed or captured a settled session");
            break;
        }
        benchmark::DoNotOptimize(counters);
    }
    state.counters["sessions"] = count;
    state.counters["file_bytes"] = static_cast<double>(file_size);
}

// 100 and 10,000 sessions of one ~110-byte line; 10,000 of 11,000 bytes.
BENCHMARK(BM_WatchPassOverIdleSessions)
    ->Args({100, 110})
    ->Args({10000, 110})
    ->Args({10000, 11000})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

}  // namespace
