// libFuzzer target for json_loads and the writers behind it. Needs clang; it is
// not part of scripts/test. Build and run (from the project root; the second
// folder only seeds the corpus and may be absent):
//
//   cmake -S fuzz -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DQV_BUILD_FUZZ=ON && cmake --build build-fuzz && mkdir -p build-fuzz/corpus && build-fuzz/json_fuzz -max_total_time=600 -timeout=10 -rss_limit_mb=4096 build-fuzz/corpus ../shared/fixtures/json-suite/test_parsing
//
// Besides crashes and sanitizer reports it checks: a refusal always carries a
// message; whatever parses, written in any of the four shapes, parses again;
// the ASCII shape of valid UTF-8 input is a fixed point; the object index
// finds every key and forgets removed ones.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/pyjson.hpp"

using namespace quorvanel;

namespace {

// Strict UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t follow = 0;
        unsigned lo = 0x80;
        unsigned hi = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            follow = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            follow = 2;
            if (lead == 0xE0) lo = 0xA0;
            if (lead == 0xED) hi = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            follow = 3;
            if (lead == 0xF0) lo = 0x90;
            if (lead == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (text.size() - i <= follow) return false;
        for (std::size_t k = 1; k <= follow; ++k) {
            const unsigned char c = static_cast<unsigned char>(text[i + k]);
            if (k == 1 ? (c < lo || c > hi) : (c & 0xC0) != 0x80) return false;
        }
        i += follow + 1;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = json_loads(text);
    if (!parsed) {
        if (parsed.error().empty()) std::abort();
        return 0;
    }
    const JsonValue& value = *parsed;
    for (int shape = 0; shape < 4; ++shape) {
        const bool ensure_ascii = (shape & 1) != 0;
        const bool indent = (shape & 2) != 0;
        const std::string out = json_dumps_to_string(value, ensure_ascii, indent);
        auto back = json_loads(out);
        if (!back) std::abort();
        // Bytes that are not UTF-8 are outside the parser's contract and the
        // ASCII shape replaces them, so only valid text must come back exactly.
        // (Comparing values would trip over NaN, which never equals itself.)
        const std::string again = json_dumps_to_string(*back, ensure_ascii, indent);
        if (ensure_ascii && again != out && valid_utf8(text)) std::abort();
    }
    (void)json_py_repr(value);
    (void)json_py_str(value);
    (void)json_value_text(&value);
    (void)json_truthy(value);
    (void)json_as_int(value);
    if (const double* number = value.if_float()) {
        (void)format_fixed_decimals(*number, 1);
        (void)format_fixed_decimals(*number, 2);
    }
    if (const JsonObject* object = value.if_object()) {
        JsonObject copy = *object;
        for (const auto& entry : *object) {
            if (json_object_get(copy, entry.key) == nullptr) std::abort();
        }
        while (!copy.empty()) {
            const std::string key = copy.entry_at(0).key;
            json_object_remove(copy, key);
            if (json_object_get(copy, key) != nullptr) std::abort();
        }
    }
    return 0;
}
