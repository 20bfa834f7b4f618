// Internals shared by the JSON value, its parser and its writers; nothing else
// includes this.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/pyjson.hpp"

namespace quorvanel {

// Lets the parser build a payload in place instead of moving a new value in.
struct JsonValueAccess {
    static JsonValue::Payload& payload(JsonValue& value) { return value.payload_; }
};

// Fills an empty object with members read in order, by json_object_insert's
// rule: a repeated key keeps its first place and takes its last value. The
// members are moved from.
void json_object_fill_parsed(JsonObject& object, JsonEntry* members, std::size_t count);

// The high bit of every byte of x that a JSON string cannot hold as it is: a
// control character (below 0x20), a double quote or a backslash.
inline std::uint64_t json_special_bytes_in_word(std::uint64_t x) {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    const std::uint64_t below_space = (x - ones * 0x20) & ~x;
    const std::uint64_t q = x ^ (ones * '"');
    const std::uint64_t quote = (q - ones) & ~q;
    const std::uint64_t b = x ^ (ones * '\\');
    const std::uint64_t backslash = (b - ones) & ~b;
    return (below_space | quote | backslash) & highs;
}

#if defined(__SSE2__)
// One bit per byte of the block that is a control character, a double quote
// or a backslash.
inline unsigned json_special_bytes_in_block(__m128i x) {
    const __m128i quote = _mm_cmpeq_epi8(x, _mm_set1_epi8('"'));
    const __m128i backslash = _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1F)), x);  // x <= 0x1F
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), control)));
}
#endif

}  // namespace quorvanel
