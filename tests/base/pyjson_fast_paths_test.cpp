// The JSON reader and writer scan strings a word or a 16-byte block at a
// time; each such path has a byte-by-byte twin. These cases hold every fast
// path against its twin where such code goes wrong: every length up to 64,
// every position of an escape or a byte that is not valid UTF-8, every
// alignment of the start, and random texts.
#include "base/pyjson_internal.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvanel {
namespace {

// Bytes on both sides of every boundary the fast paths test for.
constexpr unsigned char kEdgeBytes[] = {0x00, 0x01, 0x08, 0x0A, 0x1F, 0x20, 0x21, '"',  0x23, 0x5B,
                                        '\\', 0x5D, 0x7E, 0x7F, 0x80, 0xA0, 0xBF, 0xC2, 0xE2, 0xED,
                                        0xF0, 0xF4, 0xF5, 0xFF};

// Characters to drop into a plain text: escapes, multi-byte characters and
// malformed UTF-8 (a cut-off character, a lone continuation byte, an overlong
// form, an encoded surrogate, a byte that never starts one).
const std::vector<std::string> kInserts = {
    "\"", "\\", "\n", std::string(1, '\0'), "\x1f", "\x7f", "\x80", "\xff", "\xe2\x82", "\xc0\xaf", "\xed\xa0\x80",
    "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xf4\x90\x80\x80", "/",
};

std::string filler(std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text.push_back(static_cast<char>('a' + i % 26));
    return text;
}

TEST(JsonFastPaths, WordMaskFindsTheFirstSpecialByteLikeThePlainTest) {
    std::mt19937_64 random(7);
    auto check = [](std::uint64_t word) {
        unsigned char bytes[8];
        std::memcpy(bytes, &word, 8);
        int first = -1;
        for (int i = 0; i < 8 && first < 0; ++i) {
            if (json_is_special_byte(bytes[i])) first = i;
        }
        const std::uint64_t mask = json_special_bytes_in_word(word);
        if (first < 0) {
            EXPECT_EQ(mask, 0u) << std::hex << word;
        } else {
            ASSERT_NE(mask, 0u) << std::hex << word;
            EXPECT_EQ(__builtin_ctzll(mask) / 8, first) << std::hex << word;
        }
    };
    for (int position = 0; position < 8; ++position) {
        for (unsigned value = 0; value < 256; ++value) {
            for (const unsigned char fill : {static_cast<unsigned char>('a'), static_cast<unsigned char>(0xFF),
                                             static_cast<unsigned char>(0x20), static_cast<unsigned char>(0x00)}) {
                unsigned char bytes[8];
                std::memset(bytes, fill, 8);
                bytes[position] = static_cast<unsigned char>(value);
                std::uint64_t word;
                std::memcpy(&word, bytes, 8);
                check(word);
            }
        }
    }
    for (int i = 0; i < 200000; ++i) {
        unsigned char bytes[8];
        for (unsigned char& b : bytes) b = kEdgeBytes[random() % sizeof kEdgeBytes];
        std::uint64_t word;
        std::memcpy(&word, bytes, 8);
        check(word);
    }
}

#if defined(__SSE2__)
TEST(JsonFastPaths, BlockMaskMarksExactlyTheSpecialBytes) {
    std::mt19937_64 random(11);
    for (int round = 0; round < 20000; ++round) {
        unsigned char bytes[16];
        for (int i = 0; i < 16; ++i) {
            bytes[i] = round < 256 ? static_cast<unsigned char>((round + i * 17) & 0xFF)
                                   : kEdgeBytes[random() % sizeof kEdgeBytes];
        }
        unsigned expected = 0;
        for (int i = 0; i < 16; ++i) {
            if (json_is_special_byte(bytes[i])) expected |= 1u << i;
        }
        EXPECT_EQ(json_special_bytes_in_block(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes))), expected);
    }
}
#endif

// The parser's scan over a text placed at every alignment of a buffer.
void expect_find_agrees(const std::string& text) {
    std::vector<char> buffer(text.size() + 32);
    for (std::size_t offset = 0; offset < 16; ++offset) {
        char* const p = buffer.data() + offset;
        std::memcpy(p, text.data(), text.size());
        const char* const end = p + text.size();
        const char* const plain = json_find_special_plain(p, end);
        EXPECT_EQ(json_find_special_words(p, end) - p, plain - p) << testing::PrintToString(text);
        EXPECT_EQ(json_find_special(p, end) - p, plain - p) << testing::PrintToString(text);
    }
}

TEST(JsonFastPaths, FindSpecialAgreesWithThePlainScanAtEveryLengthAndPosition) {
    for (std::size_t n = 0; n <= 64; ++n) {
        const std::string base = filler(n);
        expect_find_agrees(base);
        for (std::size_t i = 0; i < n; ++i) {
            for (const unsigned char byte : kEdgeBytes) {
                std::string text = base;
                text[i] = static_cast<char>(byte);
                expect_find_agrees(text);
                if (i + 1 < n) {
                    text[n - 1] = '"';  // a second hit after the first
                    expect_find_agrees(text);
                }
            }
        }
    }
    std::mt19937_64 random(3);
    for (int round = 0; round < 5000; ++round) {
        std::string text(random() % 200, 'x');
        for (char& c : text) {
            if (random() % 8 == 0) c = static_cast<char>(kEdgeBytes[random() % sizeof kEdgeBytes]);
        }
        expect_find_agrees(text);
    }
}

// The fast writer, the word writer and the plain twin on one text, in both
// modes, appended after a prefix (which they must keep).
void expect_escapes_agree(std::string_view text) {
    for (const bool ascii : {false, true}) {
        std::string plain = "prefix:";
        json_escape_string_plain(plain, text, ascii);
        std::string words = "prefix:";
        json_escape_string_words(words, text, ascii);
        std::string fast = "prefix:";
        json_escape_string(fast, text, ascii);
        ASSERT_EQ(words, plain) << "ensure_ascii=" << ascii << " text=" << testing::PrintToString(std::string(text));
        ASSERT_EQ(fast, plain) << "ensure_ascii=" << ascii << " text=" << testing::PrintToString(std::string(text));
    }
}

TEST(JsonFastPaths, PlainEscapingTwinWritesPythonsEscapes) {
    struct Case {
        std::string_view text;
        bool ascii;
        std::string_view expected;
    };
    const Case cases[] = {
        {"", false, "\"\""},
        {"a\"b\\c/d", false, "\"a\\\"b\\\\c/d\""},
        {std::string_view("\b\f\n\r\t\x01\x1f\x7f\0", 9), false, "\"\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\\u0000\""},
        {"\x7f", true, "\"\\u007f\""},
        {"\xc3\xa9\xe2\x82\xac", false, "\"\xc3\xa9\xe2\x82\xac\""},
        {"\xc3\xa9\xe2\x82\xac", true, "\"\\u00e9\\u20ac\""},
        {"\xf0\x9f\x98\x80", true, "\"\\ud83d\\ude00\""},
        {"a\xff" "b\xe2\x82", true, "\"a\\ufffdb\\ufffd\\ufffd\""},
        {"\xed\xa0\x80", true, "\"\\ufffd\\ufffd\\ufffd\""},
        {"\xff", false, "\"\xff\""},
    };
    for (const Case& c : cases) {
        std::string out;
        json_escape_string_plain(out, c.text, c.ascii);
        EXPECT_EQ(out, c.expected) << testing::PrintToString(std::string(c.text)) << " ensure_ascii=" << c.ascii;
    }
}

TEST(JsonFastPaths, EscapingPathsAgreeForEveryInsertAtEveryLengthAndPosition) {
    for (std::size_t n = 0; n <= 64; ++n) {
        const std::string base = filler(n);
        expect_escapes_agree(base);
        for (std::size_t i = 0; i < n; ++i) {
            for (const std::string& insert : kInserts) {
                // Cut off at the end of the text, so that characters are cut
                // at every position too.
                std::string text = base;
                text.replace(i, std::min(insert.size(), n - i), insert.substr(0, n - i));
                expect_escapes_agree(text);
            }
        }
    }
}

TEST(JsonFastPaths, EscapingPathsAgreeForPairsOfInserts) {
    const std::string inserts[] = {"\"", "\n", "\x80", "\xe2\x82\xac"};
    for (std::size_t n = 2; n <= 40; ++n) {
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = i + 1; j < n; ++j) {
                for (const std::string& a : inserts) {
                    for (const std::string& b : inserts) {
                        std::string text = filler(n);
                        text.replace(j, std::min(b.size(), n - j), b.substr(0, n - j));
                        text.replace(i, std::min(a.size(), j - i), a.substr(0, j - i));
                        expect_escapes_agree(text);
                    }
                }
            }
        }
    }
}

TEST(JsonFastPaths, EscapingPathsAgreeForRandomTexts) {
    std::mt19937_64 random(5);
    for (int round = 0; round < 20000; ++round) {
        const std::size_t n = round < 10000 ? random() % 80 : random() % 2000;
        std::string text;
        while (text.size() < n) {
            switch (random() % 6) {
                case 0: text += kInserts[random() % kInserts.size()]; break;
                case 1: text.push_back(static_cast<char>(kEdgeBytes[random() % sizeof kEdgeBytes])); break;
                default: text += filler(random() % 24); break;
            }
        }
        expect_escapes_agree(text);
    }
}

// What a late user found; shared, because on some systems a thread's
// end-of-thread cleanups run after join() has returned.
struct LateResult {
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    std::string loaded;
    std::string dumped;
};

// A cleanup of the thread's end that reads and writes JSON after the
// thread's JSON working memory is gone: it is arranged before any JSON call
// of its thread, so it runs after that memory's release.
void use_json_late(void* memory) {
    std::unique_ptr<std::shared_ptr<LateResult>> result(static_cast<std::shared_ptr<LateResult>*>(memory));
    auto value = json_loads(R"({"late": ["x\ny", 1]})");
    std::string loaded = value ? json_dumps_compact(*value) : "error: " + value.error();
    std::string dumped = json_dumps_to_string(JsonValue(std::string(5000, 'z')), true, false).substr(0, 4);
    const std::lock_guard lock((*result)->mutex);
    (*result)->loaded = std::move(loaded);
    (*result)->dumped = std::move(dumped);
    (*result)->done = true;
    (*result)->done_changed.notify_all();
}

TEST(JsonFastPaths, ReadingAndWritingStillWorkWhileTheThreadEnds) {
    if (!thread_memory_reusable()) GTEST_SKIP() << "no JSON working memory is kept per thread on this system";
    auto result = std::make_shared<LateResult>();
    bool arranged = false;
    bool early_loaded = false;
    std::string early_dumped;
    std::thread([result, &arranged, &early_loaded, &early_dumped] {
        auto late = std::make_unique<std::shared_ptr<LateResult>>(result);
        arranged = release_at_thread_exit(&use_json_late, late.get());
        if (arranged) late.release();
        // The thread's own working memory, made after the late user was arranged.
        early_loaded = json_loads(R"(["a\"b"])").has_value();
        early_dumped = json_dumps_compact(JsonValue(std::string("a\"b")));
    }).join();
    ASSERT_TRUE(arranged);
    EXPECT_TRUE(early_loaded);
    EXPECT_EQ(early_dumped, "\"a\\\"b\"");
    std::unique_lock lock(result->mutex);
    // Only a bound against a hang.
    ASSERT_TRUE(result->done_changed.wait_for(lock, std::chrono::seconds(60), [&] { return result->done; }));
    EXPECT_EQ(result->loaded, R"({"late": ["x\ny", 1]})");
    EXPECT_EQ(result->dumped, "\"zzz");
}

// A cleanup arranged beside a thread's JSON working memory (whose release
// shares the thread-end list with it) runs once at each thread's end.
TEST(JsonFastPaths, CleanupsBesideTheWorkingMemoryRunOnceAtEachThreadsEnd) {
    if (!thread_memory_reusable()) GTEST_SKIP() << "no JSON working memory is kept per thread on this system";
    struct Count {
        std::mutex mutex;
        int released = 0;
    };
    static Count count;
    const auto counted = [](void*) {
        const std::lock_guard lock(count.mutex);
        ++count.released;
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([counted] {
            ASSERT_TRUE(release_at_thread_exit(counted, nullptr));
            for (int round = 0; round < 100; ++round) {
                auto value = json_loads(R"({"a": [1, 2, "three"]})");
                ASSERT_TRUE(value.has_value());
                EXPECT_EQ(json_dumps_compact(*value), R"({"a": [1, 2, "three"]})");
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // join() returns once the thread's cleanups ran on the systems that keep
    // the memory (POSIX threads run them before the thread is joinable).
    const std::lock_guard lock(count.mutex);
    EXPECT_EQ(count.released, 4);
}

}  // namespace
}  // namespace quorvanel
