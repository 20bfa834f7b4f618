// Reading a large Claude Code session file into turns.
//
// The file is about 100 MB made of the real sessions of the shared fixtures,
// repeated. Reported: throughput (bytes_per_second), and from the counting
// allocator below the peak heap use of one read, the heap the finished
// Transcript keeps, and the largest line, so that the transient memory
// (peak minus kept) can be compared with the longest line. Goals: at least
// 200 MB/s, and a peak under three times the largest line plus the turns kept.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "agents/claude_transcript.hpp"
#include "support/temp_dir.hpp"

// ---- A counting allocator ---------------------------------------------------------
// Replaces the global operator new and delete of this benchmark program: every
// heap block is counted with its usable size, and the high-water mark can be
// reset around the code under test.

namespace {

std::atomic<long long> live_bytes{0};
std::atomic<long long> peak_bytes{0};

void count(long long delta) {
    long long now = live_bytes.fetch_add(delta, std::memory_order_relaxed) + delta;
    long long peak = peak_bytes.load(std::memory_order_relaxed);
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

void* counted_alloc(std::size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    count(static_cast<long long>(malloc_usable_size(block)));
    return block;
}

void counted_free(void* block) noexcept {
    if (block == nullptr) return;
    count(-static_cast<long long>(malloc_usable_size(block)));
    std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void operator delete(void* block) noexcept { counted_free(block); }
void operator delete[](void* block) noexcept { counted_free(block); }
void operator delete(void* block, std::size_t) noexcept { counted_free(block); }
void operator delete[](void* block, std::size_t) noexcept { counted_free(block); }

namespace {

std::filesystem::path fs_path(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// The session files the big file is made of: every session of the fixtures.
std::vector<std::string> fixture_sessions() {
    std::vector<std::string> files;
    const std::string fixtures = quorvanel::testing::shared_fixtures_dir();
    if (fixtures.empty()) return files;
    for (const char* folder : {"/claude-transcripts", "/agent-samples/claude-code-live"}) {
        std::error_code error;
        for (auto it = std::filesystem::recursive_directory_iterator(fs_path(fixtures + folder), error);
             !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
            if (it->path().extension() == ".jsonl") files.push_back(it->path().string());
        }
    }
    return files;
}

struct BigSession {
    std::string path;
    std::size_t bytes = 0;
    std::size_t largest_line = 0;
};

// Writes the sessions over and over until about 100 MB. Each copy is a whole
// file, so every line stays a real record.
const BigSession& big_session() {
    static quorvanel::testing::TempDir dir;
    static BigSession session = [] {
        BigSession big;
        std::string all;
        for (const std::string& file : fixture_sessions()) {
            std::string text = quorvanel::testing::read_test_file(file);
            if (!text.empty() && text.back() != '\n') text += '\n';
            all += text;
        }
        if (all.empty()) return big;
        std::size_t start = 0;
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (all[i] == '\n') {
                big.largest_line = std::max(big.largest_line, i - start);
                start = i + 1;
            }
        }
        big.path = dir.file("big.jsonl");
        std::FILE* out = std::fopen(big.path.c_str(), "wb");
        constexpr std::size_t target = 100u * 1000 * 1000;
        while (big.bytes < target) {
            std::fwrite(all.data(), 1, all.size(), out);
            big.bytes += all.size();
        }
        std::fclose(out);
        return big;
    }();
    return session;
}

void BM_ParseLargeClaudeTranscript(benchmark::State& state) {
    const BigSession& big = big_session();
    if (big.path.empty()) {
        state.SkipWithError("the shared fixtures folder is absent");
        return;
    }
    long long peak = 0;
    long long kept = 0;
    std::size_t turns = 0;
    for (auto _ : state) {
        const long long before = live_bytes.load();
        peak_bytes.store(before);
        auto transcript = quorvanel::parse_claude_transcript(big.path);
        if (!transcript) {
            state.SkipWithError(transcript.error().message.c_str());
            return;
        }
        peak = std::max(peak, peak_bytes.load() - before);
        kept = live_bytes.load() - before;
        turns = transcript->turns.size();
        benchmark::DoNotOptimize(transcript);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * big.bytes));
    state.counters["file_MB"] = static_cast<double>(big.bytes) / 1e6;
    state.counters["turns"] = static_cast<double>(turns);
    state.counters["largest_line_KB"] = static_cast<double>(big.largest_line) / 1e3;
    state.counters["peak_heap_MB"] = static_cast<double>(peak) / 1e6;
    state.counters["turns_kept_MB"] = static_cast<double>(kept) / 1e6;
    // Transient memory of the read in units of the largest line (goal: under 3).
    state.counters["transient_per_line"] = static_cast<double>(peak - kept) / static_cast<double>(big.largest_line);
}
BENCHMARK(BM_ParseLargeClaudeTranscript)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace
