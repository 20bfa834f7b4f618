// The JSON writer copies plain bytes in 8- and 16-byte blocks and grows its
// buffer as it goes; these cases put escapes, invalid UTF-8 and buffer growth
// at the places where such a writer goes wrong (block edges, the last bytes
// of a text, keys just around 16 bytes, texts far longer than the first room)
// and compare with a plain character-by-character writer of the same rules.
#include "base/pyjson.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanel {
namespace {

void model_u_escape(std::string& out, unsigned unit) {
    static constexpr char hex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(unit >> shift) & 0xF]);
}

// Length of the well-formed UTF-8 character at text[i] and its code point, or
// 0 when the byte does not start one.
std::size_t model_decode(std::string_view text, std::size_t i, unsigned& code) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t len;
    unsigned min;
    if (b0 >= 0xC0 && b0 < 0xE0) {
        len = 2, code = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 < 0xF0) {
        len = 3, code = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 < 0xF8) {
        len = 4, code = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (text.size() - i < len) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        code = (code << 6) | (b & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return len;
}

std::string model_escape(std::string_view text, bool ensure_ascii) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || (ensure_ascii && c == 0x7F)) {
                    model_u_escape(out, c);
                } else if (ensure_ascii && c >= 0x80) {
                    unsigned code = 0;
                    const std::size_t len = model_decode(text, i, code);
                    if (len == 0) {
                        model_u_escape(out, 0xFFFD);
                    } else if (code >= 0x10000) {
                        model_u_escape(out, 0xD800 + ((code - 0x10000) >> 10));
                        model_u_escape(out, 0xDC00 + ((code - 0x10000) & 0x3FF));
                    } else {
                        model_u_escape(out, code);
                    }
                    i += len == 0 ? 1 : len;
                    continue;
                } else {
                    out.push_back(static_cast<char>(c));
                }
                break;
        }
        ++i;
    }
    out.push_back('"');
    return out;
}

// Equal texts, or where they part (a full diff of texts this long would take
// gtest minutes to print).
::testing::AssertionResult same_text(const std::string& actual, const std::string& expected) {
    if (actual == expected) return ::testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
    const std::size_t from = at < 20 ? 0 : at - 20;
    return ::testing::AssertionFailure() << "sizes " << actual.size() << " and " << expected.size()
                                         << ", first difference at byte " << at << ": got ..."
                                         << actual.substr(from, 60) << "... expected ..." << expected.substr(from, 60)
                                         << "...";
}

// Bytes that need an escape or a decision in one mode or the other, whole
// characters and broken ones.
const std::vector<std::string>& special_pieces() {
    static const std::vector<std::string> pieces = {
        "\"", "\\", "\n", "\t", "\r", "\b", "\f", std::string(1, '\0'), "\x01", "\x1f", "\x7f", " ", "~",
        "\xc3\xa9",          // é
        "\xe2\x80\x94",      // em dash
        "\xef\xbf\xbf",      // U+FFFF
        "\xf0\x9f\x98\x80",  // U+1F600, a surrogate pair in ASCII
        "\xf4\x8f\xbf\xbf",  // U+10FFFF
        "\xff", "\x80", "\xc3", "\xe2\x80", "\xf0\x9f\x98",  // stray and cut-off bytes
        "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",      // overlong, surrogate, above U+10FFFF
    };
    return pieces;
}

void expect_escapes(const std::string& text, const std::string& prefix = "") {
    for (const bool ascii : {false, true}) {
        std::string out = prefix;
        json_escape_string(out, text, ascii);
        ASSERT_TRUE(same_text(out, prefix + model_escape(text, ascii))) << "ascii=" << ascii;
    }
}

TEST(JsonDumpShapes, EveryEscapeAtEveryPositionOfShortAndBlockSizedTexts) {
    for (std::size_t len = 0; len <= 40; ++len) {
        for (const std::string& piece : special_pieces()) {
            for (std::size_t pos = 0; pos <= len; ++pos) {
                std::string text(len, 'x');
                text.insert(pos, piece);
                expect_escapes(text);
                // The same piece twice, at both ends.
                expect_escapes(piece + std::string(len, 'y') + piece);
            }
        }
        expect_escapes(std::string(len, 'p'));
        expect_escapes(std::string(len, 'p'), "existing text ");
    }
}

TEST(JsonDumpShapes, KeysAroundSixteenBytesInObjects) {
    for (std::size_t len = 13; len <= 18; ++len) {
        for (const std::string& piece : {std::string("k"), std::string("\""), std::string("\xc3\xa9"),
                                         std::string("\xff"), std::string("\x1f")}) {
            std::string key(len - 1, 'k');
            key += piece;  // the last byte (or bytes) of the key
            std::string value = piece + std::string(len, 'v');
            JsonObject object;
            json_object_insert(object, key, JsonValue(value));
            json_object_insert(object, std::string(len, 'z'), JsonValue(std::int64_t{-7}));
            const JsonValue doc(std::move(object));
            for (const bool ascii : {false, true}) {
                const std::string expected = "{" + model_escape(key, ascii) + ": " + model_escape(value, ascii) +
                                             ", " + model_escape(std::string(len, 'z'), ascii) + ": -7}";
                EXPECT_EQ(json_dumps_to_string(doc, ascii, false), expected) << len;
                const std::string indented = "{\n  " + model_escape(key, ascii) + ": " + model_escape(value, ascii) +
                                             ",\n  " + model_escape(std::string(len, 'z'), ascii) + ": -7\n}";
                EXPECT_EQ(json_dumps_to_string(doc, ascii, true), indented) << len;
            }
        }
    }
}

TEST(JsonDumpShapes, LongTextsWithEscapesNearTheEndAndEverywhere) {
    std::vector<std::string> texts;
    for (const std::size_t len : {std::size_t{100}, std::size_t{4095}, std::size_t{4096}, std::size_t{20000}}) {
        for (const std::string& piece : special_pieces()) {
            for (std::size_t back = 0; back <= 17; ++back) {
                std::string text(len, 'a');
                text.insert(text.size() - back, piece);
                texts.push_back(std::move(text));
            }
        }
    }
    // Every byte an escape: the output outgrows the room asked for at the
    // start many times over within one text.
    texts.push_back(std::string(100000, '\n'));
    texts.push_back(std::string(100000, '\x01'));
    std::string faces;
    for (int i = 0; i < 30000; ++i) faces += "\xf0\x9f\x98\x80";
    texts.push_back(faces);
    texts.push_back(std::string(50001, '\xff'));
    for (const std::string& text : texts) expect_escapes(text);
}

TEST(JsonDumpShapes, RandomTextsAgreeWithTheCharacterByCharacterWriter) {
    std::mt19937 rng(20240611);
    const auto& pieces = special_pieces();
    for (int round = 0; round < 4000; ++round) {
        std::string text;
        const std::size_t len = rng() % (round % 10 == 0 ? 400 : 48);
        const unsigned plain_odds = 1 + rng() % 12;  // how much plain text between pieces
        while (text.size() < len) {
            if (rng() % (plain_odds + 1) != 0) {
                text.push_back("abcdefghijklmnopqrstuvwxyz0123456789 ./:"[rng() % 40]);
            } else {
                text += pieces[rng() % pieces.size()];
            }
        }
        expect_escapes(text, round % 3 == 0 ? "[" : "");
    }
}

TEST(JsonDumpShapes, LargeDocumentsAndTheWritersAfterThem) {
    // Well over a mebibyte of output, then small documents again through the
    // same writers.
    JsonArray items;
    std::string expected_ascii = "[";
    std::string expected_unicode = "[";
    for (int i = 0; i < 30000; ++i) {
        std::string text = "line " + std::to_string(i) + " caf\xc3\xa9 \"quoted\"\n" + std::string(i % 40, '-');
        if (i != 0) {
            expected_ascii += ", ";
            expected_unicode += ", ";
        }
        expected_ascii += model_escape(text, true);
        expected_unicode += model_escape(text, false);
        items.emplace_back(std::move(text));
    }
    expected_ascii += "]";
    expected_unicode += "]";
    const JsonValue big(std::move(items));
    ASSERT_GT(expected_unicode.size(), std::size_t{1} << 20);
    EXPECT_TRUE(same_text(json_dumps_to_string(big, true, false), expected_ascii));
    EXPECT_TRUE(same_text(json_dumps_compact(big), expected_unicode));
    EXPECT_EQ(json_dumps_compact(JsonValue(JsonArray{JsonValue("a\tb"), JsonValue(nullptr)})), R"(["a\tb", null])");

    // Appending to a text that already has content and spare capacity.
    std::string out;
    out.reserve(std::size_t{4} << 20);
    out = "prefix ";
    json_dumps(out, big, false, false);
    EXPECT_TRUE(same_text(out, "prefix " + expected_unicode));
    out.resize(3);
    json_dumps(out, JsonValue(std::int64_t{42}), true, false);
    EXPECT_EQ(out, "pre42");
}

}  // namespace
}  // namespace quorvanel
