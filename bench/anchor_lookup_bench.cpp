// Time of one file lookup through a compiled anchor index, for indexes of
// 100 and of 10,000 rules of the same mix (about 60% exact and folder rules,
// 30% globs of the usual shapes, 10% identifiers, some of them tickets), on
// paths 3 to 8 folders deep, with no file text and with a 512 KB text.
// Goal: a lookup at 10,000 rules takes at most twice as long as at 100 (the
// cost follows the path and the text, not the number of rules). Also the time
// to compile an index of 10,000 rules.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "anchors/anchor_lookup.hpp"

namespace {

using quorvanel::AnchorLookup;
using quorvanel::JsonArray;
using quorvanel::JsonObject;
using quorvanel::JsonValue;

// A bigger index covers a bigger code base: the folder names grow with the
// rules, so that a path meets about as many rules in both indexes.
std::string area(std::size_t i, std::size_t areas) { return "area" + std::to_string(i % areas); }

std::size_t areas_for(std::size_t rules) { return rules / 4 + 8; }

std::string deep_path(std::mt19937& random, std::size_t depth, std::size_t areas) {
    std::string path = "src";
    for (std::size_t i = 1; i < depth; ++i) path += "/" + area(random(), areas);
    static const char* const names[] = {"service.py", "model.rb", "schema.sql", "view.ts", "handler_test.py", "README.md"};
    return path + "/" + names[random() % 6];
}

JsonArray make_index(std::size_t rules) {
    std::mt19937 random(7);
    const std::size_t areas = areas_for(rules);
    JsonArray decisions;
    for (std::size_t i = 0; i < rules; ++i) {
        JsonObject decision;
        json_object_insert(decision, "number", JsonValue(static_cast<std::int64_t>(i + 1)));
        const std::size_t kind = i % 10;
        JsonArray paths, identifiers;
        if (kind < 6) {
            // Exact files and folders, 3 to 8 levels deep.
            std::string path = deep_path(random, 3 + random() % 6, areas);
            if (kind % 2 == 1) path = path.substr(0, path.rfind('/') + 1);
            paths.emplace_back(path);
        } else if (kind < 9) {
            // A handful of repository-wide globs; the rest are led by folders.
            static const char* const wide[] = {"*.sql", "*_test.py", "**/*.proto", "Dockerfile*"};
            static const char* const shapes[] = {"src/{a}/**/*.py", "src/{a}/*.ts", "src/{a}/{b}/**",
                                                 "src/{a}/**/{b}/*.rb", "src/{a}/[a-m]*.py"};
            std::string glob = i < 40 ? wide[i % 4] : shapes[random() % 5];
            if (auto at = glob.find("{a}"); at != std::string::npos) glob.replace(at, 3, area(random(), areas));
            if (auto at = glob.find("{b}"); at != std::string::npos) glob.replace(at, 3, area(random(), areas));
            paths.emplace_back(glob);
        } else if (random() % 2 == 0) {
            identifiers.emplace_back("PAY-" + std::to_string(i));
        } else {
            identifiers.emplace_back("Entity" + std::to_string(i));
        }
        if (!paths.empty()) json_object_insert(decision, "paths", JsonValue(std::move(paths)));
        if (!identifiers.empty()) json_object_insert(decision, "identifiers", JsonValue(std::move(identifiers)));
        decisions.emplace_back(std::move(decision));
    }
    return decisions;
}

const std::string& big_text() {
    static const std::string text = [] {
        std::string t;
        std::size_t i = 0;
        while (t.size() < 512 * 1024) {
            // The same few dozen names again and again: a file defines a
            // bounded number of things, however long it is.
            t += "class Entity" + std::to_string(i % 48) + " extends Base {  // PAY-" + std::to_string(i % 48 * 7) + "\n";
            t += "    def handle(self, request): return self.table[" + std::to_string(i) + "]\n";
            ++i;
        }
        return t.substr(0, 512 * 1024);
    }();
    return text;
}

void BM_AnchorLookup(benchmark::State& state) {
    const std::size_t rules = static_cast<std::size_t>(state.range(0));
    const bool with_text = state.range(1) != 0;
    const AnchorLookup lookup(make_index(rules), std::string("/work/repo"), "/home/dev");
    std::mt19937 random(11);
    std::vector<std::string> paths;
    for (int i = 0; i < 256; ++i) paths.push_back(deep_path(random, 3 + random() % 6, areas_for(rules)));
    const std::optional<std::string_view> text = with_text ? std::optional<std::string_view>(big_text()) : std::nullopt;
    std::size_t next = 0, matches = 0;
    for (auto _ : state) {
        const auto result = lookup.match(paths[next++ % paths.size()], text);
        matches += result.matches.size();
        benchmark::DoNotOptimize(result);
    }
    state.counters["matches_per_lookup"] = benchmark::Counter(static_cast<double>(matches), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_AnchorLookup)->Args({100, 0})->Args({10000, 0})->Args({100, 1})->Args({10000, 1})
    ->Unit(benchmark::kMicrosecond);

void BM_AnchorLookupBuild(benchmark::State& state) {
    const JsonArray decisions = make_index(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        AnchorLookup lookup(decisions, std::string("/work/repo"), "/home/dev");
        benchmark::DoNotOptimize(lookup);
    }
}
BENCHMARK(BM_AnchorLookupBuild)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
