// Internals shared by the JSON value, its parser and its writers, and by the
// tests that hold each fast scanning path against its plain twin.
//
// Every word- or block-at-a-time path here and in the writer has a plain
// byte-by-byte twin that gives the same answer; the twins are what a reader
// checks the rules against, and the tests compare each fast path with its
// twin over every length and every position of a special byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/pyjson.hpp"
#include <memory>

#include "base/thread_memory.hpp"

namespace quorvanel {

// Lets the parser build a payload in place instead of moving a new value in.
struct JsonValueAccess {
    static JsonValue::Payload& payload(JsonValue& value) { return value.payload_; }
};

// Fills an empty object with members read in order, by json_object_insert's
// rule: a repeated key keeps its first place and takes its last value. The
// members are moved from.
void json_object_fill_parsed(JsonObject& object, JsonEntry* members, std::size_t count);

// ---------------------------------------------------------------------------
// Bytes a JSON string cannot hold as they are: a control character (below
// 0x20), a double quote or a backslash.

inline bool json_is_special_byte(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// The high bit of every byte of x that json_is_special_byte takes. The
// subtractions borrow across bytes only out of a byte that is itself a hit,
// so a false high bit can appear only above a true one: the lowest set bit
// is always exact, and that is the only one a caller may use beyond "any".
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
// One bit per byte of the block that json_is_special_byte takes (exact for
// every byte).
inline unsigned json_special_bytes_in_block(__m128i x) {
    const __m128i quote = _mm_cmpeq_epi8(x, _mm_set1_epi8('"'));
    const __m128i backslash = _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1F)), x);  // x <= 0x1F
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), control)));
}
#endif

// The first special byte from p on, or end. The plain twin.
inline const char* json_find_special_plain(const char* p, const char* end) {
    while (p < end && !json_is_special_byte(static_cast<unsigned char>(*p))) ++p;
    return p;
}

// As json_find_special_plain, eight bytes at a time, then byte by byte.
inline const char* json_find_special_words(const char* p, const char* end) {
    while (end - p >= 8) {
        std::uint64_t chunk;
        std::memcpy(&chunk, p, 8);
        if (json_special_bytes_in_word(chunk) != 0) break;
        p += 8;
    }
    return json_find_special_plain(p, end);
}

// As json_find_special_plain, sixteen bytes at a time where the processor
// has SSE2, then as json_find_special_words. The parser's path.
inline const char* json_find_special(const char* p, const char* end) {
#if defined(__SSE2__)
    while (end - p >= 16) {
        const unsigned mask = json_special_bytes_in_block(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        if (mask != 0) return p + __builtin_ctz(mask);
        p += 16;
    }
#endif
    return json_find_special_words(p, end);
}

// ---------------------------------------------------------------------------
// The writer's string escaping, by path. json_escape_string takes the fastest
// path for each text; these force one, for the tests that compare them.

// Byte by byte (with ensure_ascii, character by character): the plain twin.
void json_escape_string_plain(std::string& out, std::string_view text, bool ensure_ascii);

// Eight bytes at a time: the path without SSE2 and for texts under 16 bytes.
void json_escape_string_words(std::string& out, std::string_view text, bool ensure_ascii);

// ---------------------------------------------------------------------------
// Per-thread working memory.
//
// The parser (its stack of open containers and a decoding buffer) and the
// writers that give a new text (an output buffer) keep their working memory
// per thread between calls, so that reading or writing many small documents
// (transcript lines) does not allocate it again each time. Its whole life:
//   - made on a thread's first call, reached through a thread-local pointer
//     (a plain pointer: see thread_memory.hpp for why no thread-local here
//     has a destructor);
//   - handed to each call of that thread, one at a time (a thread runs one
//     call at once, and the memory never leaves the thread);
//   - after each call, trim() cuts it back to what a typical document needs,
//     so one huge document does not hold memory for the thread's lifetime;
//   - released by the thread's end through release_at_thread_exit. A call
//     made after that (from another cleanup of the thread's end) finds the
//     Buffers' `destroyed` flag set and works in memory of its own, made and
//     freed within the call. The flag is a `constinit thread_local bool`
//     defined beside its Buffers type.
// Where thread_memory_reusable() is false, or the release cannot be
// arranged, no per-thread memory is kept: every call works in memory of its
// own. Each user makes its memory ready at the start of its call (it may
// find what a call that threw left behind) and must not keep pointers into it.
template <typename Buffers>
struct ThreadBuffersSlot {
    static constinit thread_local Buffers* kept;

    static void release(void* memory) {
        delete static_cast<Buffers*>(memory);
        kept = nullptr;
        Buffers::destroyed = true;
    }

    // This thread's memory, made on its first call; null when none can be kept.
    static Buffers* get() {
        if (kept != nullptr) return kept;
        if (Buffers::destroyed || !thread_memory_reusable()) return nullptr;
        auto made = std::make_unique<Buffers>();
        if (!release_at_thread_exit(&release, made.get())) return nullptr;
        kept = made.release();
        return kept;
    }
};

template <typename Buffers>
constinit thread_local Buffers* ThreadBuffersSlot<Buffers>::kept = nullptr;

template <typename Buffers, typename Use>
auto with_json_thread_buffers(Use&& use) {
    Buffers* buffers = ThreadBuffersSlot<Buffers>::get();
    if (buffers == nullptr) {
        Buffers own;
        return use(own);
    }
    auto result = use(*buffers);
    buffers->trim();
    return result;
}

}  // namespace quorvanel
