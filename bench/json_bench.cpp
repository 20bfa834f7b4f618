// Throughput of json_loads and of the compact writers on agent-transcript
// JSON lines, in MB/s of the corpus (bytes_per_second).
//
// The corpus: every *.jsonl session under the shared fixtures'
// claude-transcripts folder, in the order of their relative paths, each ending
// in a line feed, concatenated and the whole repeated until at least 30 MB;
// when the folder is absent, generated lines of the same shape take its place
// (QV_JSON_BENCH_GENERATED=1 forces them). scripts/json_bench_ratio.py builds
// the same corpus byte for byte, times Python's json on it and prints the
// ratios; the "corpus_bytes" counter lets it check that both measured the same.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/pyjson.hpp"
#include "support/temp_dir.hpp"

namespace {

using quorvanel::JsonValue;

constexpr std::size_t kCorpusTarget = 30u * 1000 * 1000;

std::string real_sessions() {
    const std::string fixtures = quorvanel::testing::shared_fixtures_dir();
    if (fixtures.empty()) return {};
    const std::filesystem::path root =
        std::filesystem::path(std::u8string(fixtures.begin(), fixtures.end())) / "claude-transcripts";
    std::vector<std::pair<std::string, std::string>> files;  // relative path, full path
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (!it->is_regular_file() || it->path().extension() != ".jsonl") continue;
        const std::u8string relative = it->path().lexically_relative(root).generic_u8string();
        const std::u8string full = it->path().u8string();
        files.emplace_back(std::string(relative.begin(), relative.end()), std::string(full.begin(), full.end()));
    }
    std::sort(files.begin(), files.end());
    std::string all;
    for (const auto& file : files) {
        std::string text = quorvanel::testing::read_test_file(file.second);
        if (!text.empty() && text.back() != '\n') text += '\n';
        all += text;
    }
    return all;
}

// Transcript-shaped lines built from integers only, so that the Python script
// can make the same bytes.
std::string generated_sessions() {
    static const char* const texts[] = {
        "Let me look at the failing test first.",
        "The function returns early when the list is empty \\u2014 that is the bug.",
        "Done: 3 files changed, 42 insertions(+), 7 deletions(-). Caf\xc3\xa9 na\xc3\xafve \xe2\x9c\x93",
        "```cpp\\nint main() {\\n    return 0;\\n}\\n```",
        "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe3\x83\x86\xe3\x82\xad\xe3\x82\xb9\xe3\x83\x88 and \\\"quotes\\\" and a tab\\there",
    };
    std::string all;
    char buffer[4096];
    for (int i = 0; i < 2000; ++i) {
        const char* text = texts[i % 5];
        std::string body;
        for (int k = 0; k <= i % 4; ++k) {
            if (k > 0) body += ' ';
            body += text;
        }
        int n;
        if (i % 2 == 0) {
            n = std::snprintf(
                buffer, sizeof buffer,
                "{\"parentUuid\":\"%08x-0000-4000-8000-%012x\",\"isSidechain\":false,\"userType\":\"external\","
                "\"cwd\":\"/home/user/project\",\"sessionId\":\"5c0375b4-57a5-4f26-b12d-d022ee4e51b7\","
                "\"version\":\"1.0.%d\",\"type\":\"assistant\",\"message\":{\"id\":\"msg_%08x\",\"type\":\"message\","
                "\"role\":\"assistant\",\"model\":\"claude-sonnet-4\",\"content\":[{\"type\":\"text\",\"text\":\"%s\"},"
                "{\"type\":\"tool_use\",\"id\":\"toolu_%08x\",\"name\":\"Bash\",\"input\":{\"command\":\"ls -la src/%d\","
                "\"description\":\"List files\"}}],\"stop_reason\":null,\"usage\":{\"input_tokens\":%d,\"output_tokens\":%d,"
                "\"cache_read_input_tokens\":%d,\"cost\":%d.%03d}},\"uuid\":\"%08x-0000-4000-8000-%012x\","
                "\"timestamp\":\"2025-06-01T12:%02d:%02d.%03dZ\"}\n",
                i, i * 7919, i % 50, i * 2654435761u, body.c_str(), i * 40503u, i % 97, 1000 + i * 13 % 5000,
                i * 31 % 900, i * 977 % 100000, i % 10, i * 37 % 1000, i + 1, i * 7919 + 1, i / 60 % 60, i % 60,
                i * 7 % 1000);
        } else {
            n = std::snprintf(
                buffer, sizeof buffer,
                "{\"parentUuid\":\"%08x-0000-4000-8000-%012x\",\"isSidechain\":false,\"userType\":\"external\","
                "\"cwd\":\"/home/user/project\",\"sessionId\":\"5c0375b4-57a5-4f26-b12d-d022ee4e51b7\","
                "\"version\":\"1.0.%d\",\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":[{\"tool_use_id\":"
                "\"toolu_%08x\",\"type\":\"tool_result\",\"content\":\"total %d\\ndrwxr-xr-x  2 user user 4096 "
                "src\\n-rw-r--r--  1 user user %d main.cpp\\n%s\",\"is_error\":false}]},\"uuid\":\"%08x-0000-4000-8000-%012x\","
                "\"timestamp\":\"2025-06-01T12:%02d:%02d.%03dZ\",\"toolUseResult\":{\"stdout\":\"%s\",\"stderr\":\"\","
                "\"interrupted\":false,\"isImage\":false}}\n",
                i, i * 7919, i % 50, (i - 1) * 40503u, i % 97, i * 131 % 65536, body.c_str(), i + 1, i * 7919 + 1,
                i / 60 % 60, i % 60, i * 7 % 1000, text);
        }
        all.append(buffer, static_cast<std::size_t>(n));
    }
    return all;
}

struct Corpus {
    std::vector<std::string> lines;  // the lines that parse
    std::vector<JsonValue> values;   // their values, for the writers
    std::size_t corpus_bytes = 0;    // the whole corpus, line feeds included
    std::size_t line_bytes = 0;      // the parsed lines, without line feeds
};

const Corpus& corpus() {
    static const Corpus built = [] {
        Corpus c;
        const char* forced = std::getenv("QV_JSON_BENCH_GENERATED");
        std::string base = (forced != nullptr && std::string_view(forced) == "1") ? std::string() : real_sessions();
        if (base.empty()) base = generated_sessions();
        std::string all;
        while (all.size() < kCorpusTarget) all += base;
        c.corpus_bytes = all.size();
        std::size_t start = 0;
        while (start < all.size()) {
            std::size_t end = all.find('\n', start);
            if (end == std::string::npos) end = all.size();
            std::string line = all.substr(start, end - start);
            start = end + 1;
            if (line.empty()) continue;
            auto value = quorvanel::json_loads(line);
            if (!value) continue;
            c.line_bytes += line.size();
            c.values.push_back(std::move(*value));
            c.lines.push_back(std::move(line));
        }
        return c;
    }();
    return built;
}

void report(benchmark::State& state, const Corpus& c) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(c.line_bytes));
    state.counters["lines"] = static_cast<double>(c.lines.size());
    state.counters["corpus_bytes"] = static_cast<double>(c.corpus_bytes);
}

void BM_JsonLoads(benchmark::State& state) {
    const Corpus& c = corpus();
    for (auto _ : state) {
        for (const std::string& line : c.lines) {
            auto value = quorvanel::json_loads(line);
            benchmark::DoNotOptimize(value);
        }
    }
    report(state, c);
}

// The message shape (ensure_ascii off), as Python's json.dumps(v, ensure_ascii=False).
void BM_JsonDumpsCompact(benchmark::State& state) {
    const Corpus& c = corpus();
    for (auto _ : state) {
        for (const JsonValue& value : c.values) {
            std::string text = quorvanel::json_dumps_compact(value);
            benchmark::DoNotOptimize(text);
        }
    }
    report(state, c);
}

// The request-body shape (ensure_ascii on), as Python's json.dumps(v).
void BM_JsonDumpsAscii(benchmark::State& state) {
    const Corpus& c = corpus();
    for (auto _ : state) {
        for (const JsonValue& value : c.values) {
            std::string text = quorvanel::json_dumps_to_string(value, true, false);
            benchmark::DoNotOptimize(text);
        }
    }
    report(state, c);
}

// The least work any parser into JsonValue must do on the corpus: one owned
// copy of every string and key (std::string, so only texts past the inline
// size allocate) and one allocation of each container's final size, all
// freed again, with no scanning at all. It bounds what json_loads can reach.
struct OwnedFloorPlan {
    std::vector<std::string_view> texts;
    std::vector<std::size_t> container_bytes;
};

void plan_value(const JsonValue& v, OwnedFloorPlan& plan) {
    if (const std::string* s = v.if_string()) {
        plan.texts.push_back(*s);
    } else if (const std::string* b = v.if_big_int()) {
        plan.texts.push_back(*b);
    } else if (const auto* a = v.if_array()) {
        if (!a->empty()) plan.container_bytes.push_back(a->size() * sizeof(JsonValue));
        for (const JsonValue& item : *a) plan_value(item, plan);
    } else if (const auto* o = v.if_object()) {
        if (!o->empty()) plan.container_bytes.push_back(o->size() * sizeof(quorvanel::JsonEntry));
        for (const auto& entry : *o) {
            plan.texts.push_back(entry.key);
            plan_value(entry.value, plan);
        }
    }
}

void BM_JsonOwnedFloor(benchmark::State& state) {
    const Corpus& c = corpus();
    std::vector<OwnedFloorPlan> plans(c.values.size());
    for (std::size_t i = 0; i < c.values.size(); ++i) plan_value(c.values[i], plans[i]);
    std::vector<void*> blocks;
    for (auto _ : state) {
        for (const OwnedFloorPlan& plan : plans) {
            std::vector<std::string> strings;
            strings.reserve(plan.texts.size());
            for (std::string_view text : plan.texts) strings.emplace_back(text);
            blocks.clear();
            for (std::size_t bytes : plan.container_bytes) blocks.push_back(::operator new(bytes));
            benchmark::DoNotOptimize(strings.data());
            benchmark::DoNotOptimize(blocks.data());
            for (void* block : blocks) ::operator delete(block);
        }
    }
    report(state, c);
}

}  // namespace

BENCHMARK(BM_JsonLoads)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_JsonOwnedFloor)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_JsonDumpsCompact)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_JsonDumpsAscii)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
