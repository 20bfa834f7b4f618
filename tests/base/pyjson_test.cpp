/*
 * Tests the pyjson value model, parser and serializer against Python's json behaviour. The areas
 * covered are ordered objects with their repeated-key rules, Python-style equality, truthiness and
 * integer coercion, parse results with exact error texts, dump shapes, repr/str forms and float
 * formatting. Table-driven tests read rows for a named section from json_cases.tsv (and a suite
 * table) through read_expectation_rows and compare field by field. Small helpers wrap json_loads
 * so that a failed parse becomes a gtest failure instead of a crash. A seeded ValueGenerator feeds
 * random values through dump and parse to prove the round trip is exact.
 */
#include "base/pyjson.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/expectation_rows.hpp"
#include "support/temp_dir.hpp"

namespace quorvanel {
namespace {

using testing::read_expectation_rows;
using testing::read_test_file;
using testing::shared_fixtures_dir;

// ---------------------------------------------------------------------------
// Helpers.

JsonValue parse_ok(std::string_view text) {
    // Reports the parser's error text as a test failure when parsing fails, then still returns a
    // value so the calling test can go on.
    auto parsed = json_loads(text);
    // The ternary calls error() only on a failed result, since a successful one has no error to
    // read.
    EXPECT_TRUE(parsed.has_value()) << text << " -> " << (parsed ? "" : parsed.error());
    return parsed ? std::move(parsed).value() : JsonValue();
}

std::string parse_error(std::string_view text) {
    auto parsed = json_loads(text);
    EXPECT_FALSE(parsed.has_value()) << text;
    // On an unexpected success the marker "<parsed>" is returned, so a following EXPECT_EQ on the
    // message fails with a readable value.
    return parsed ? std::string("<parsed>") : parsed.error();
}

// ASCII-escaped, single-line dump (the same flags the dump table compares with its first expected
// column); used as the canonical text for comparing parsed values.
std::string ascii_dump(const JsonValue& v) { return json_dumps_to_string(v, true, false); }

// Same kinds, same payloads, same order; NaN equals NaN and -0.0 differs from
// 0.0 (json_values_equal is Python's ==, too loose to check a round trip).
bool identical(const JsonValue& a, const JsonValue& b) {
    // Kinds must match first, so Int 1 and Float 1.0 differ here even though json_values_equal
    // calls them equal.
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case JsonKind::Null: return true;
        case JsonKind::Bool: return a.as_bool() == b.as_bool();
        case JsonKind::Int: return a.as_int() == b.as_int();
        // Big integers are compared by their decimal text, so only the same digits match.
        case JsonKind::BigInt: return a.big_int_text() == b.big_int_text();
        case JsonKind::Float:
            // Comparing bit patterns separates 0.0 (all bits clear) from -0.0 (sign bit set); the
            // NaN clause then accepts any two NaNs whatever their sign or payload.
            return std::bit_cast<std::uint64_t>(a.as_float()) == std::bit_cast<std::uint64_t>(b.as_float()) ||
                   (std::isnan(a.as_float()) && std::isnan(b.as_float()));
        case JsonKind::String: return a.as_string() == b.as_string();
        case JsonKind::Array: {
            if (a.as_array().size() != b.as_array().size()) return false;
            for (std::size_t i = 0; i < a.as_array().size(); ++i) {
                if (!identical(a.as_array()[i], b.as_array()[i])) return false;
            }
            return true;
        }
        case JsonKind::Object: {
            const JsonObject& x = a.as_object();
            const JsonObject& y = b.as_object();
            if (x.size() != y.size()) return false;
            // Entries are compared position by position, so reordered objects differ here although
            // json_values_equal treats them as equal.
            for (std::size_t i = 0; i < x.size(); ++i) {
                if (x.entry_at(i).key != y.entry_at(i).key || !identical(x.entry_at(i).value, y.entry_at(i).value)) {
                    return false;
                }
            }
            return true;
        }
    }
    // Reached only for a kind the switch does not list.
    return false;
}

// Collects keys in iteration order, which the object tests use to check insertion order.
std::vector<std::string> keys_of(const JsonObject& o) {
    std::vector<std::string> keys;
    for (const JsonEntry& e : o) keys.push_back(e.key);
    return keys;
}

// Built from QV_SOURCE_DIR so the table is found whatever the working directory of the test run.
std::string cases_file() { return std::string(QV_SOURCE_DIR) + "/tests/base/data/json_cases.tsv"; }

std::string describe(const std::string& text) {
    // Keeps failure messages short: a 10000-byte input prints its first 80 bytes followed by "...
    // (10000 bytes)".
    return text.size() > 80 ? text.substr(0, 80) + "... (" + std::to_string(text.size()) + " bytes)" : text;
}

// ---------------------------------------------------------------------------
// Ordered object.

TEST(JsonObject, RepeatedKeysKeepFirstPlaceAndLastValue) {
    // "a" is given twice: it keeps slot 0 from its first entry but holds 3, the value from its
    // last.
    const JsonObject o = json_object_from_entries({{"a", 1}, {"b", 2}, {"a", 3}});
    EXPECT_EQ(keys_of(o), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(json_object_get(o, "a")->as_int(), 3);
    EXPECT_EQ(json_object_get(o, "b")->as_int(), 2);
    EXPECT_EQ(json_object_get(o, "c"), nullptr);
    // Looking up any key, even an empty one, in an empty object gives nullptr.
    EXPECT_EQ(json_object_get(new_json_object(), ""), nullptr);
}

TEST(JsonObject, RemoveShiftsLaterEntriesAndReinsertAppends) {
    JsonObject o = json_object_from_entries({{"a", 1}, {"b", 2}, {"c", 3}});
    // Removal hands back the removed value; removing an absent key gives an empty optional.
    std::optional<JsonValue> removed = json_object_remove(o, "a");
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(removed->as_int(), 1);
    EXPECT_EQ(keys_of(o), (std::vector<std::string>{"b", "c"}));
    EXPECT_FALSE(json_object_remove(o, "a").has_value());
    // A key inserted again after removal goes to the end, not back to its old slot.
    json_object_insert(o, "a", 4);
    EXPECT_EQ(keys_of(o), (std::vector<std::string>{"b", "c", "a"}));
    EXPECT_EQ(json_object_get(o, "c")->as_int(), 3);
}

TEST(JsonObject, SetdefaultKeepsPresentValue) {
    JsonObject o = json_object_from_entries({{"a", 1}});
    // setdefault returns a reference to the stored value; when the key exists the default is
    // dropped and the size stays 1.
    JsonValue& present = json_object_setdefault(o, "a", "ignored");
    EXPECT_EQ(present.as_int(), 1);
    EXPECT_EQ(o.size(), 1u);
    // The returned reference points into the object, so pushing 7 through it shows up in the dump
    // below.
    JsonValue& added = json_object_setdefault(o, "b", JsonArray{});
    added.as_array().push_back(7);
    EXPECT_EQ(keys_of(o), (std::vector<std::string>{"a", "b"}));
    // The compact dump still uses Python's default ", " and ": " separators.
    EXPECT_EQ(json_dumps_compact(JsonValue(o)), R"({"a": 1, "b": [7]})");
    *json_object_get_mut(o, "a") = "x";
    EXPECT_EQ(json_object_get(o, "a")->as_string(), "x");
}

// Small and large objects take different lookup paths; a random mix of
// operations checked against a plain model covers both and the switches
// between them (growing past and shrinking below the index threshold).
TEST(JsonObject, RandomOperationsMatchAModel) {
    // A fixed seed makes every run replay the same operations, so a failure can be reproduced.
    std::mt19937 rng(12345);
    for (int round = 0; round < 40; ++round) {
        JsonObject o;
        std::vector<std::pair<std::string, std::int64_t>> model;
        // key_space grows from 4 in round 0 to 121 in round 39, so early rounds keep few distinct
        // keys and late rounds many, crossing the index threshold both ways as keys come and go.
        const int key_space = 4 + round * 3;
        for (int step = 0; step < 400; ++step) {
            const std::string key = "k" + std::to_string(rng() % key_space);
            // op 0..4 inserts (half the steps), 5..7 removes, 8 calls setdefault and 9 looks up.
            const int op = static_cast<int>(rng() % 10);
            // The model entry is found before the operation runs, and its position in the vector
            // is the order the object must show.
            auto it = std::find_if(model.begin(), model.end(), [&](const auto& e) { return e.first == key; });
            if (op < 5) {
                const std::int64_t v = step;
                json_object_insert(o, key, v);
                if (it != model.end()) {
                    // Overwriting leaves the model entry in place, matching the object's rule that
                    // a key keeps its first position.
                    it->second = v;
                } else {
                    model.emplace_back(key, v);
                }
            } else if (op < 8) {
                std::optional<JsonValue> removed = json_object_remove(o, key);
                ASSERT_EQ(removed.has_value(), it != model.end());
                if (it != model.end()) {
                    EXPECT_EQ(removed->as_int(), it->second);
                    // Erasing from the vector shifts later entries forward, as removal does in the
                    // object.
                    model.erase(it);
                }
            } else if (op == 8) {
                // setdefault with -1 only adds an entry when the key is absent; a present value is
                // left as it is.
                json_object_setdefault(o, key, -1);
                if (it == model.end()) model.emplace_back(key, -1);
            } else {
                const JsonValue* found = json_object_get(o, key);
                ASSERT_EQ(found != nullptr, it != model.end());
                if (found != nullptr) {
                    EXPECT_EQ(found->as_int(), it->second);
                }
            }
            // Size is checked after every single step, so a divergence is caught at the operation
            // that caused it.
            ASSERT_EQ(o.size(), model.size());
        }
        // At the end of each round, order is checked through entry_at and every value through
        // lookup.
        for (std::size_t i = 0; i < model.size(); ++i) {
            EXPECT_EQ(o.entry_at(i).key, model[i].first);
            const JsonValue* found = json_object_get(o, model[i].first);
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(found->as_int(), model[i].second);
        }
        // A copy answers lookups on its own.
        const JsonObject copy = o;
        // The original is replaced before the copy is queried, so every lookup below can only be
        // answered by the copy itself.
        o = JsonObject();
        for (const auto& [key, value] : model) EXPECT_EQ(json_object_get(copy, key)->as_int(), value);
    }
}

// ---------------------------------------------------------------------------
// Equality, truthiness, coercion, builders.

TEST(JsonValue, EqualityFollowsPythonWithNumbersAsDoubles) {
    // A NaN built here is never equal to itself, as in Python.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        JsonValue a, b;
        bool equal;
    };
    // Numbers compare as doubles: 9007199254740993 is 2^53+1, which rounds to 2^53 as a double, so
    // it equals 9007199254740992. Big integers never equal a float, an int or a string, even of
    // the same value; objects compare without regard to order; true equals 1 inside nested arrays.
    const Case cases[] = {
        {1, 1.0, true},
        {1, true, true},
        {1.0, true, true},
        {0, false, true},
        {0, -0.0, true},
        {false, -0.0, true},
        {nan, nan, false},
        {JsonValue(nan), 0, false},
        {std::int64_t{9007199254740993}, std::int64_t{9007199254740992}, true},
        {std::int64_t{9007199254740993}, 9007199254740992.0, true},
        {2, 3, false},
        {nullptr, nullptr, true},
        {nullptr, false, false},
        {nullptr, 0, false},
        {0, "0", false},
        {"a", "a", true},
        {"a", "b", false},
        {JsonValue::big_int("18446744073709551616"), JsonValue::big_int("18446744073709551616"), true},
        {JsonValue::big_int("18446744073709551616"), 18446744073709551616.0, false},
        {JsonValue::big_int("9223372036854775808"), std::int64_t{INT64_MAX}, false},
        {JsonValue::big_int("18446744073709551616"), "18446744073709551616", false},
        {JsonArray{1, 2}, JsonArray{1.0, 2.0}, true},
        {JsonArray{1, 2}, JsonArray{2, 1}, false},
        {JsonArray{1, 2}, JsonArray{1, 2, 3}, false},
        {JsonArray{}, JsonObject{}, false},
        {json_object_from_entries({{"a", 1}, {"b", 2}}), json_object_from_entries({{"b", 2}, {"a", 1}}), true},
        {json_object_from_entries({{"a", 1}}), json_object_from_entries({{"a", 1}, {"b", 2}}), false},
        {json_object_from_entries({{"a", 1}, {"b", 2}}), json_object_from_entries({{"a", 1}, {"c", 2}}), false},
        {json_object_from_entries({{"a", JsonArray{true}}}), json_object_from_entries({{"a", JsonArray{1}}}), true},
    };
    // Each pair is checked in both orders to prove the relation is symmetric.
    for (const Case& c : cases) {
        EXPECT_EQ(json_values_equal(c.a, c.b), c.equal) << json_py_repr(c.a) << " vs " << json_py_repr(c.b);
        EXPECT_EQ(json_values_equal(c.b, c.a), c.equal) << json_py_repr(c.b) << " vs " << json_py_repr(c.a);
    }
}

TEST(JsonValue, TruthinessIsPythons) {
    struct Case {
        JsonValue value;
        bool truthy;
    };
    // NaN is truthy and -0.0 falsy, as in Python; a BigInt counts as true even when its text is
    // "0"; strings are falsy only when empty, so "0" and "false" are true.
    const Case cases[] = {
        {nullptr, false},
        {false, false},
        {true, true},
        {0, false},
        {-1, true},
        {0.0, false},
        {-0.0, false},
        {std::numeric_limits<double>::quiet_NaN(), true},
        {0.5, true},
        {JsonValue::big_int("0"), true},
        {JsonValue::big_int("18446744073709551616"), true},
        {"", false},
        {"0", true},
        {"false", true},
        {JsonArray{}, false},
        {JsonArray{nullptr}, true},
        {JsonObject{}, false},
        {json_object_from_entries({{"", nullptr}}), true},
    };
    for (const Case& c : cases) EXPECT_EQ(json_truthy(c.value), c.truthy) << json_py_repr(c.value);
    // json_truthy_or_none hands back the same pointer for a truthy value and nullptr for a null
    // pointer or a falsy value.
    EXPECT_EQ(json_truthy_or_none(nullptr), nullptr);
    const JsonValue zero(0), one(1);
    EXPECT_EQ(json_truthy_or_none(&zero), nullptr);
    EXPECT_EQ(json_truthy_or_none(&one), &one);
}

TEST(JsonValue, GetTruthyAndGetTruthyStr) {
    const JsonValue o = JsonValue(json_object_from_entries({{"zero", 0},
                                                            {"empty", ""},
                                                            {"null", nullptr},
                                                            {"yes", true},
                                                            {"one", 1},
                                                            {"list", JsonArray{1}},
                                                            {"text", "hello"}}));
    // json_get_truthy gives nullptr for a missing member and for members whose values are falsy.
    for (const char* key : {"zero", "empty", "null", "missing"}) EXPECT_EQ(json_get_truthy(o, key), nullptr) << key;
    for (const char* key : {"yes", "one", "list", "text"}) EXPECT_NE(json_get_truthy(o, key), nullptr) << key;
    // A receiver that is not an object gives nullptr, even an array asked for the index-like key
    // "0".
    EXPECT_EQ(json_get_truthy(JsonValue(JsonArray{1}), "0"), nullptr);
    EXPECT_EQ(json_get_truthy(JsonValue("text"), "t"), nullptr);

    // json_get_truthy_str yields only for truthy string members, so non-strings, the empty string,
    // null and missing keys all give nothing.
    for (const char* key : {"yes", "one", "list", "empty", "null", "missing"}) {
        EXPECT_FALSE(json_get_truthy_str(o, key).has_value()) << key;
    }
    EXPECT_EQ(json_get_truthy_str(o, "text"), std::optional<std::string>("hello"));
    // A string receiver is not an object, so nothing is returned even though the key matches its
    // text.
    EXPECT_FALSE(json_get_truthy_str(JsonValue("text"), "text").has_value());
}

TEST(JsonValue, AsIntCoercion) {
    struct Case {
        JsonValue value;
        std::int64_t expected;
    };
    // Floats truncate toward zero and saturate at the int64 limits (9223372036854775808.0 is 2^63,
    // one past INT64_MAX, and clamps), with NaN giving 0. Strings are trimmed of Unicode white
    // space and may take one sign followed by ASCII digits only; out-of-range digits give 0 rather
    // than saturating. Big integers, arrays and objects give 0.
    const Case cases[] = {
        {nullptr, 0},
        {true, 1},
        {false, 0},
        {-42, -42},
        {3.99, 3},
        {-3.99, -3},
        {-0.5, 0},
        {1e300, INT64_MAX},
        {-1e300, INT64_MIN},
        {9223372036854775808.0, INT64_MAX},
        {-9223372036854775808.0, INT64_MIN},
        {std::numeric_limits<double>::infinity(), INT64_MAX},
        {-std::numeric_limits<double>::infinity(), INT64_MIN},
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {" 42 ", 42},
        {"+7", 7},
        {"-7", -7},
        {"007", 7},
        {"\t\n\v\f\r 5 ", 5},
        {"\xc2\xa0" "8" "\xe3\x80\x80", 8},                // U+00A0 and U+3000 around
        {"\xe2\x80\xa8" "9" "\xc2\x85", 9},                // U+2028 and U+0085
        {"\xe2\x80\x8b" "9", 0},                           // U+200B is not white space
        {"\x1c" "9", 0},                                   // nor is 0x1C
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", 0},
        {"-9223372036854775809", 0},
        {"99999999999999999999", 0},
        {"4_2", 0},
        {"0x10", 0},
        {"12.0", 0},
        {"-", 0},
        {"+", 0},
        {"", 0},
        {"   ", 0},
        {"1 2", 0},
        {"+-1", 0},
        {"\xd9\xa4", 0},  // ARABIC-INDIC DIGIT FOUR: only ASCII digits count
        {JsonValue::big_int("18446744073709551616"), 0},
        {JsonArray{1}, 0},
        {json_object_from_entries({{"a", 1}}), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(json_as_int(c.value), c.expected) << json_py_repr(c.value);
    // The pointer overload treats a null pointer as 0.
    EXPECT_EQ(json_as_int(static_cast<const JsonValue*>(nullptr)), 0);
}

TEST(JsonValue, Builders) {
    EXPECT_EQ(json_string("x").as_string(), "x");
    EXPECT_EQ(make_json_string("y").as_string(), "y");
    EXPECT_TRUE(json_string_or_null(std::nullopt).is_null());
    EXPECT_EQ(json_string_or_null("z").as_string(), "z");
    EXPECT_EQ(json_dumps_compact(JsonValue(json_int_values({3, -1, 0}))), "[3, -1, 0]");

    // Only string items at the top level count, so the number 1 and the nested "c" are not
    // matches.
    const JsonArray items{"a", 1, "b", nullptr, JsonArray{"c"}};
    EXPECT_TRUE(json_array_contains_str(items, "b"));
    EXPECT_FALSE(json_array_contains_str(items, "c"));
    EXPECT_FALSE(json_array_contains_str(items, "1"));
    EXPECT_EQ(json_string_items(items), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(json_string_items_ref(items), (std::vector<std::string_view>{"a", "b"}));

    // An unsigned value above INT64_MAX becomes a BigInt with its exact decimal text, while
    // INT64_MAX itself stays an Int.
    EXPECT_TRUE(JsonValue(std::uint64_t{18446744073709551615ull}).is_big_int());
    EXPECT_EQ(JsonValue(std::uint64_t{18446744073709551615ull}).big_int_text(), "18446744073709551615");
    EXPECT_TRUE(JsonValue(std::uint64_t{9223372036854775807ull}).is_int());
}

// ---------------------------------------------------------------------------
// Parser.

// Expectations taken from CPython (tests/base/data/json_cases.tsv): accepted
// texts compared through the ASCII dump, refused ones by the exact error text.
TEST(JsonParse, CasesAgreeWithPython) {
    // Each row holds an input in r[1], "ok" or an error marker in r[2], the expected dump or error
    // message in r[3], the error offset or "-" in r[4], and an optional note in r[5].
    const auto rows = read_expectation_rows(cases_file(), "parse");
    // The lower bound stops a missing or truncated table from passing with no rows checked.
    ASSERT_GT(rows.size(), 150u) << cases_file();
    for (const auto& r : rows) {
        ASSERT_EQ(r.size(), 6u);
        const std::string& text = r[1];
        auto parsed = json_loads(text);
        if (r[2] == "ok") {
            ASSERT_TRUE(parsed.has_value()) << describe(text) << " -> " << parsed.error();
            EXPECT_EQ(ascii_dump(*parsed), r[3]) << describe(text);
        } else {
            ASSERT_FALSE(parsed.has_value()) << describe(text);
            // The error text is the message followed by " at " and the byte offset, unless the
            // offset column is "-"; for example "Expecting value" with offset 0 becomes "Expecting
            // value at 0".
            const std::string expected = r[4] == "-" ? r[3] : r[3] + " at " + r[4];
            EXPECT_EQ(parsed.error(), expected) << describe(text) << (r[5].empty() ? "" : "  [" + r[5] + "]");
        }
    }
}

TEST(JsonParse, NumberKinds) {
    struct Case {
        const char* text;
        JsonKind kind;
    };
    // Integers that fit in int64 are Int, and "-0" is still an Int; anything beyond that range is
    // BigInt. A fraction, an exponent or NaN makes a Float.
    const Case cases[] = {
        {"0", JsonKind::Int},
        {"-0", JsonKind::Int},
        {"9223372036854775807", JsonKind::Int},
        {"-9223372036854775808", JsonKind::Int},
        {"9223372036854775808", JsonKind::BigInt},
        {"-9223372036854775809", JsonKind::BigInt},
        {"100000000000000000000", JsonKind::BigInt},
        {"1.0", JsonKind::Float},
        {"1e5", JsonKind::Float},
        {"1E+5", JsonKind::Float},
        {"-0.0", JsonKind::Float},
        {"1e400", JsonKind::Float},
        {"NaN", JsonKind::Float},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_ok(c.text).kind(), c.kind) << c.text;
    EXPECT_EQ(parse_ok("9223372036854775808").big_int_text(), "9223372036854775808");
    EXPECT_EQ(parse_ok("-9223372036854775809").big_int_text(), "-9223372036854775809");
    EXPECT_EQ(parse_ok("-9223372036854775808").as_int(), INT64_MIN);
    EXPECT_TRUE(std::signbit(parse_ok("-0.0").as_float()));
    // Exponents beyond the double range give infinity instead of an error, and underflow keeps its
    // sign (-1e-400 gives -0.0).
    EXPECT_EQ(parse_ok("1e400").as_float(), std::numeric_limits<double>::infinity());
    EXPECT_EQ(parse_ok("-1e400").as_float(), -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::signbit(parse_ok("-1e-400").as_float()));
    EXPECT_EQ(parse_ok("-1e-400").as_float(), 0.0);
    // These inputs lie just above and just below half of the smallest subnormal, so correct
    // rounding sends the first up to denorm_min and the second down to zero.
    EXPECT_EQ(parse_ok("4.9406564584124654e-324").as_float(), std::numeric_limits<double>::denorm_min());
    EXPECT_EQ(parse_ok("2.4703282292062328e-324").as_float(), std::numeric_limits<double>::denorm_min());
    EXPECT_EQ(parse_ok("2.4703282292062327e-324").as_float(), 0.0);
}

TEST(JsonParse, StringsAndKeys) {
    // An escaped surrogate pair combines into one four-byte UTF-8 code point, while a lone high or
    // low surrogate becomes the three bytes of U+FFFD.
    EXPECT_EQ(parse_ok(R"("\ud83d\ude00")").as_string(), "\xF0\x9F\x98\x80");
    EXPECT_EQ(parse_ok(R"("\ud800")").as_string(), "\xEF\xBF\xBD");
    EXPECT_EQ(parse_ok(R"("\udc00")").as_string(), "\xEF\xBF\xBD");
    EXPECT_EQ(parse_ok(R"("a\tb")").as_string(), "a\tb");
    // An escaped NUL is stored as a real zero byte inside the string.
    EXPECT_EQ(parse_ok(R"("\u0000")").as_string(), std::string(1, '\0'));
    // Raw bytes are copied as they are, DEL and non-ASCII included.
    EXPECT_EQ(parse_ok("\"\x7f\xc3\xa9\"").as_string(), "\x7f\xc3\xa9");
    // A 10000-byte string checks that long string bodies are copied whole.
    const std::string long_text(10000, 'x');
    EXPECT_EQ(parse_ok("\"" + long_text + "\"").as_string(), long_text);

    // Repeated keys in parsed text follow the same rule as building from entries: first place,
    // last value.
    const JsonValue o = parse_ok(R"({"a": 1, "b": 2, "a": 3})");
    EXPECT_EQ(keys_of(o.as_object()), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(json_object_get(o.as_object(), "a")->as_int(), 3);
}

// Objects are built at once when they close: small ones by scanning their
// keys, larger ones through the hash index. Either way a repeated key keeps its
// first place and its last value, and the object answers lookups, insertions
// and removals afterwards as one built by inserting does.
TEST(JsonParse, ObjectsOfEverySizeWithRepeatedKeys) {
    // Sizes 1 to 40 cross the point where objects switch from scanning their keys to the hash
    // index.
    for (int size = 1; size <= 40; ++size) {
        for (int repeat_every : {0, 1, 3, 7}) {
            std::string text = "{";
            JsonObject model;
            int written = 0;
            for (int i = 0; i < size; ++i) {
                // With repeat_every k, every k-th member repeats an earlier key.
                const int id = (repeat_every != 0 && i > 0 && i % repeat_every == 0) ? (i * 5 + 3) % i : i;
                // Odd ids get a longer suffix so the keys vary in length, not only in their
                // digits.
                const std::string key = "key" + std::to_string(id) + (id % 2 != 0 ? "_with_a_longer_name" : "");
                if (written++ > 0) text += ",";
                text += "\"" + key + "\":[" + std::to_string(i) + "]";
                // The model is built by inserting, which is the reference behaviour that the
                // parsed object must match.
                json_object_insert(model, key, JsonValue(JsonArray{JsonValue(i)}));
            }
            text += "}";
            JsonValue parsed = parse_ok(text);
            ASSERT_TRUE(parsed.is_object()) << text;
            JsonObject& object = parsed.as_object();
            ASSERT_EQ(keys_of(object), keys_of(model)) << text;
            // Comparing dumps checks every value and the key order in one step.
            EXPECT_EQ(ascii_dump(parsed), ascii_dump(JsonValue(model))) << text;
            for (const JsonEntry& entry : model) {
                const JsonValue* found = json_object_get(object, entry.key);
                ASSERT_NE(found, nullptr) << entry.key << " in " << text;
                EXPECT_TRUE(json_values_equal(*found, entry.value)) << entry.key << " in " << text;
            }
            EXPECT_EQ(json_object_get(object, "absent"), nullptr);
            // key0 already exists, so this overwrites it; only "new" is added, which makes the
            // size the model's plus one with "new" last.
            json_object_insert(object, "key0", JsonValue("again"));
            json_object_insert(object, "new", JsonValue(true));
            EXPECT_EQ(object.size(), model.size() + 1);
            EXPECT_EQ(object.entries().back().key, "new");
            // Removal must work through whichever lookup path the parser set up for this object.
            ASSERT_TRUE(json_object_remove(object, "key0").has_value());
            EXPECT_EQ(json_object_get(object, "key0"), nullptr);
            EXPECT_TRUE(json_object_get(object, "new")->as_bool());
        }
    }
}

// The parser keeps its working memory between calls: whatever a failed or a
// huge document left there must not show in the next one.
TEST(JsonParse, EachDocumentStartsClean) {
    // Each text fails at a different point: inside unterminated nesting, at a missing comma, and
    // at an invalid escape.
    const char* const failing[] = {
        R"({"a": [1, 2, {"b": "x\u00e9y", "c": [)",
        R"([[[["deep", {"k": 1,)",
        R"({"a": 1, "b": [1, 2] "c": 3})",
        R"(["ok", "bad \q escape"])",
    };
    for (const char* text : failing) {
        EXPECT_FALSE(json_loads(text).has_value()) << text;
        // After each failure, a fresh document must dump back exactly as written, with no
        // leftovers from the failed one.
        EXPECT_EQ(ascii_dump(parse_ok(R"({"z": [true, null], "y": "\u00e9"})")), R"({"z": [true, null], "y": "\u00e9"})");
        EXPECT_EQ(ascii_dump(parse_ok("[]")), "[]");
        EXPECT_EQ(ascii_dump(parse_ok("7")), "7");
    }
    std::string huge = "[";
    // 20000 objects, each holding an escaped newline and 40 x's; the trailing 0 closes the list
    // without a trailing comma, which gives 20001 items.
    for (int i = 0; i < 20000; ++i) huge += "{\"n\": " + std::to_string(i) + ", \"s\": \"\\n" + std::string(40, 'x') + "\"},";
    huge += "0]";
    const JsonValue big = parse_ok(huge);
    ASSERT_EQ(big.as_array().size(), 20001u);
    EXPECT_EQ(json_object_get(big.as_array()[19999].as_object(), "n")->as_int(), 19999);
    EXPECT_EQ(json_object_get(big.as_array()[5].as_object(), "s")->as_string(), "\n" + std::string(40, 'x'));
    // A small document parsed after the huge one must still come out exactly as written.
    EXPECT_EQ(ascii_dump(parse_ok(R"([{"a": {"b": [[], {}]}}, "\"", -1.5])")), R"([{"a": {"b": [[], {}]}}, "\"", -1.5])");
}

TEST(JsonParse, OffsetsCountBytes) {
    // "é" is two bytes: Python would say 8 (characters), the client 9.
    EXPECT_EQ(parse_error("[\"\xc3\xa9\", 1 2]"), "Expecting ',' delimiter at 9");
    // The emoji takes four bytes (offsets 1 to 4 after the quote at 1... the closing quote lands
    // at 6, the space at 7), so x is reported at byte 8.
    EXPECT_EQ(parse_error("[\"\xf0\x9f\x98\x80\" x]"), "Expecting ',' delimiter at 8");
    // A leading byte-order mark is not skipped; it is refused as the first value at offset 0.
    EXPECT_EQ(parse_error("\xef\xbb\xbf[]"), "Expecting value at 0");
}

TEST(JsonParse, NestingLimit) {
    // 900 levels are accepted; the 901st opening bracket sits at byte 900, which is the offset
    // reported when it is refused.
    const std::string ok = std::string(900, '[') + std::string(900, ']');
    EXPECT_TRUE(json_loads(ok).has_value());
    EXPECT_EQ(parse_error(std::string(901, '[') + std::string(901, ']')), "Too deeply nested at 900");
    // Far deeper input fails just as early, without exhausting the stack.
    EXPECT_EQ(parse_error(std::string(1000000, '[')), "Too deeply nested at 900");
    std::string mixed;
    // Each 6-byte "{\"a\":[" adds two levels, so 450 repeats reach 900 levels and the next "{"
    // starts at byte 450*6 = 2700.
    for (int i = 0; i < 100000; ++i) mixed += "{\"a\":[";
    EXPECT_EQ(parse_error(mixed), "Too deeply nested at 2700");
}

// JSONTestSuite (read in place): every file Python accepts parses to Python's
// value (lone surrogates as U+FFFD), every file it refuses fails with its
// message (the client's offsets). Files that are not UTF-8 never reach the
// parser in the client; they must only not crash it.
TEST(JsonParse, JsonTestSuite) {
    // The suite lives among the shared fixtures, so the test skips when they are absent rather
    // than failing.
    const std::string fixtures = shared_fixtures_dir();
    if (fixtures.empty()) GTEST_SKIP() << "shared fixtures are absent";
    const std::string dir = fixtures + "/json-suite/test_parsing";
    // One file known to be in the suite is read to tell whether the directory is present at all.
    if (read_test_file(dir + "/y_structure_lonely_null.json").empty()) GTEST_SKIP() << dir << " is absent";
    const auto rows = read_expectation_rows(std::string(QV_SOURCE_DIR) + "/tests/base/data/json_cases.suite.tsv", "suite");
    // The exact row count ties the expectation table to the suite's file list.
    ASSERT_EQ(rows.size(), 318u);
    int accepted = 0, refused = 0;
    for (const auto& r : rows) {
        ASSERT_EQ(r.size(), 6u);
        const std::string& name = r[1];
        const std::string text = read_test_file(dir + "/" + name);
        // Parsing happens before the not-utf8 skip, so those files are still fed to the parser
        // even though their results are not checked.
        auto parsed = json_loads(text);
        if (r[2] == "not-utf8") continue;
        // Python reads every y_ file; of the n_ files it reads only NaN and
        // the infinities.
        if (name[0] == 'y') {
            // Files whose names start with y must all be accepted, per the comment above.
            EXPECT_EQ(r[2], "ok") << name;
        }
        if (r[2] == "ok") {
            ++accepted;
            ASSERT_TRUE(parsed.has_value()) << name << " -> " << parsed.error();
            EXPECT_EQ(ascii_dump(*parsed), r[3]) << name;
        } else {
            ++refused;
            ASSERT_FALSE(parsed.has_value()) << name;
            const std::string expected = r[4] == "-" ? r[3] : r[3] + " at " + r[4];
            EXPECT_EQ(parsed.error(), expected) << name << (r[5].empty() ? "" : "  [" + r[5] + "]");
        }
    }
    // Lower bounds make sure most rows were really checked rather than skipped.
    EXPECT_GT(accepted, 100);
    EXPECT_GT(refused, 150);
}

// ---------------------------------------------------------------------------
// Serializer and Python text forms.

TEST(JsonDump, ShapesAgreeWithPython) {
    // Each row has the input in r[1], then the expected dumps: ASCII single-line, non-ASCII
    // single-line, ASCII indented and non-ASCII indented.
    const auto rows = read_expectation_rows(cases_file(), "dump");
    ASSERT_GT(rows.size(), 20u);
    for (const auto& r : rows) {
        ASSERT_EQ(r.size(), 6u);
        const JsonValue v = parse_ok(r[1]);
        EXPECT_EQ(json_dumps_to_string(v, true, false), r[2]) << r[1];
        EXPECT_EQ(json_dumps_to_string(v, false, false), r[3]) << r[1];
        // The compact form is the non-ASCII single-line one.
        EXPECT_EQ(json_dumps_compact(v), r[3]) << r[1];
        EXPECT_EQ(json_dumps_to_string(v, true, true), r[4]) << r[1];
        EXPECT_EQ(json_dumps_to_string(v, false, true), r[5]) << r[1];
    }
}

TEST(JsonDump, AppendsAtAnyLevel) {
    const JsonValue v = parse_ok(R"({"a": [1, {}]})");
    std::string out = "prefix ";
    // Output is appended after the existing text. Starting at level 1 puts the members of the
    // top-level object at four spaces and its closing brace at two, which shows a two-space step
    // per level.
    json_dumps(out, v, false, true, 1);
    EXPECT_EQ(out, "prefix {\n    \"a\": [\n      1,\n      {}\n    ]\n  }");
}

TEST(JsonDump, EscapesStrings) {
    struct Case {
        std::string text;
        std::string ascii;
        std::string unicode;
    };
    const Case cases[] = {
        {"\xc3\xa9", R"("\u00e9")", "\"\xc3\xa9\""},
        {"\x7f", R"("\u007f")", "\"\x7f\""},
        {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
        {"\x1b", R"("\u001b")", R"("\u001b")"},
        {"\x1f", R"("\u001f")", R"("\u001f")"},
        {"\xef\xbf\xbf", R"("\uffff")", "\"\xef\xbf\xbf\""},
        {"/", R"("/")", R"("/")"},
        {"long run of plain text with \"one\" quote", R"("long run of plain text with \"one\" quote")",
         R"("long run of plain text with \"one\" quote")"},
        // Bytes that are not UTF-8 cannot be written as \u escapes.
        {"a\xff" "b", R"("a\ufffdb")", "\"a\xff" "b\""},
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", "\"\xed\xa0\x80\""},
        {"\xc3", R"("\ufffd")", "\"\xc3\""},
    };
    for (const Case& c : cases) {
        std::string ascii, unicode;
        json_escape_string(ascii, c.text, true);
        json_escape_string(unicode, c.text, false);
        EXPECT_EQ(ascii, c.ascii) << c.text;
        EXPECT_EQ(unicode, c.unicode) << c.text;
    }
}

TEST(JsonText, ReprAndStrAgreeWithPython) {
    // Repr rows have four fields: the input, the expected repr and the expected str.
    const auto rows = read_expectation_rows(cases_file(), "repr");
    ASSERT_GT(rows.size(), 20u);
    for (const auto& r : rows) {
        ASSERT_EQ(r.size(), 4u);
        const JsonValue v = parse_ok(r[1]);
        EXPECT_EQ(json_py_repr(v), r[2]) << r[1];
        EXPECT_EQ(json_py_str(v), r[3]) << r[1];
    }
}

TEST(JsonText, ReprKeepsNonAsciiUnlikePython) {
    // Python writes '\x85', '\xa0' and '\u2028' here; the client keeps them.
    EXPECT_EQ(json_py_repr(JsonValue("\xc2\x85\xc2\xa0\xe2\x80\xa8")), "'\xc2\x85\xc2\xa0\xe2\x80\xa8'");
    // A null pointer prints as "None"; otherwise the value's str form is given.
    EXPECT_EQ(json_py_str_opt(nullptr), "None");
    const JsonValue s("abc");
    EXPECT_EQ(json_py_str_opt(&s), "abc");
}

TEST(JsonText, ValueText) {
    struct Case {
        JsonValue value;
        std::optional<std::string> text;
    };
    // Null gives no text; bools use Python spelling and floats the repr form (1e+16); strings come
    // out raw without quotes; containers come out as single-line JSON with non-ASCII kept.
    const Case cases[] = {
        {nullptr, std::nullopt},
        {true, "True"},
        {false, "False"},
        {-12, "-12"},
        {2.5, "2.5"},
        {1e16, "1e+16"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {"plain \"text\"", "plain \"text\""},
        {JsonValue::big_int("123456789012345678901"), "123456789012345678901"},
        {JsonArray{true, nullptr}, "[true, null]"},
        {json_object_from_entries({{"k", "\xc3\xa9"}}), "{\"k\": \"\xc3\xa9\"}"},
    };
    for (const Case& c : cases) EXPECT_EQ(json_value_text(&c.value), c.text) << json_py_repr(c.value);
    EXPECT_EQ(json_value_text(nullptr), std::nullopt);
}

// Doubles from any bit pattern, short decimals and exact ties, against
// Python's repr and %-formatting.
TEST(JsonText, FloatFormsAgreeWithPython) {
    const auto rows = read_expectation_rows(cases_file(), "float");
    ASSERT_GT(rows.size(), 2000u);
    for (const auto& r : rows) {
        ASSERT_EQ(r.size(), 5u);
        // Column 1 is a hexadecimal bit pattern turned into a double exactly, so NaN payloads,
        // subnormals and signed zeros all reach the formatters.
        const double d = std::bit_cast<double>(static_cast<std::uint64_t>(std::stoull(r[1], nullptr, 16)));
        EXPECT_EQ(py_float_repr(d), r[2]) << r[1];
        EXPECT_EQ(format_fixed_decimals(d, 1), r[3]) << r[2];
        EXPECT_EQ(format_fixed_decimals(d, 2), r[4]) << r[2];
        // The JSON form differs from repr only in how NaN and the infinities are spelled.
        std::string json = r[2];
        if (json == "nan") json = "NaN";
        if (json == "inf") json = "Infinity";
        if (json == "-inf") json = "-Infinity";
        EXPECT_EQ(py_float_repr_json(d), json) << r[1];
    }
}

TEST(JsonText, FixedDecimalsRounding) {
    struct Case {
        double value;
        int decimals;
        const char* text;
    };
    // Rounding follows each double's exact binary value. Exact ties go to the even digit (0.125 to
    // 0.12, 1.25 to 1.2, 0.375 to 0.38). Values stored just below the half round down (2.675 to
    // 2.67, 0.35 to 0.3), and 0.45, stored just above, rounds up to 0.5. Negative results keep
    // their sign, while NaN loses it.
    const Case cases[] = {
        {0.125, 2, "0.12"}, {0.375, 2, "0.38"}, {2.675, 2, "2.67"}, {0.25, 1, "0.2"},  {1.25, 1, "1.2"},
        {0.35, 1, "0.3"},   {0.95, 1, "0.9"},   {0.45, 1, "0.5"},   {0.05, 1, "0.1"},  {9.96, 1, "10.0"},
        {-0.04, 1, "-0.0"}, {-0.0, 1, "-0.0"},  {99.995, 2, "100.00"}, {1e22, 1, "10000000000000000000000.0"},
        {std::numeric_limits<double>::quiet_NaN(), 2, "nan"},
        {-std::numeric_limits<double>::quiet_NaN(), 2, "nan"},
        {-std::numeric_limits<double>::infinity(), 1, "-inf"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_fixed_decimals(c.value, c.decimals), c.text) << c.value;
    // DBL_MAX has 309 integer digits, plus the point and two decimals, for 312 characters.
    EXPECT_EQ(format_fixed_decimals(std::numeric_limits<double>::max(), 2).size(), 312u);
}

// ---------------------------------------------------------------------------
// Round trip.

class ValueGenerator {
public:
    // A seeded mt19937 makes every generated value reproducible.
    explicit ValueGenerator(std::uint32_t seed) : rng_(seed) {}

    JsonValue value(int depth) {
        // Above depth 3 only picks 0 to 6 are drawn, so no more containers are made and nesting
        // stays bounded.
        const int pick = static_cast<int>(rng_() % (depth > 3 ? 7 : 9));
        switch (pick) {
            case 0: return JsonValue();
            case 1: return JsonValue(rng_() % 2 == 0);
            case 2: return JsonValue(integer());
            case 3: return JsonValue::big_int(big_int());
            case 4: return JsonValue(floating());
            case 5:
            case 6: return JsonValue(text());
            case 7: {
                JsonArray items;
                // Arrays hold 0 to 4 items.
                const int n = static_cast<int>(rng_() % 5);
                for (int i = 0; i < n; ++i) items.push_back(value(depth + 1));
                return JsonValue(std::move(items));
            }
            default: {
                JsonObject object;
                const int n = static_cast<int>(rng_() % 12);  // both sides of the index threshold
                // Keys come from text() and may repeat, in which case insert overwrites and the
                // object stays smaller than n.
                for (int i = 0; i < n; ++i) json_object_insert(object, text(), value(depth + 1));
                return JsonValue(std::move(object));
            }
        }
    }

private:
    std::int64_t integer() {
        switch (rng_() % 4) {
            // Half the time a full 64-bit value is built from two 32-bit draws; otherwise the
            // value is small (-50 to 49) or one of the int64 extremes.
            case 0: return static_cast<std::int64_t>(rng_() % 100) - 50;
            case 1: return rng_() % 2 ? INT64_MAX : INT64_MIN;
            default: return static_cast<std::int64_t>((static_cast<std::uint64_t>(rng_()) << 32) | rng_());
        }
    }

    std::string big_int() {
        // The text has an optional minus, a nonzero leading digit and 19 to 48 more digits, so 20
        // to 49 digits in all, always beyond int64's 19 digits; it therefore parses back as a
        // BigInt and identical() sees the same kind.
        std::string digits = rng_() % 2 ? "-" : "";
        digits += static_cast<char>('1' + rng_() % 9);
        const int n = 19 + static_cast<int>(rng_() % 30);
        for (int i = 0; i < n; ++i) digits += static_cast<char>('0' + rng_() % 10);
        return digits;
    }

    double floating() {
        switch (rng_() % 6) {
            case 0: return std::numeric_limits<double>::quiet_NaN();
            case 1: return (rng_() % 2 ? 1 : -1) * std::numeric_limits<double>::infinity();
            case 2: return rng_() % 2 ? 0.0 : -0.0;
            // Multiples of 1/8 between -125 and 124.875 are exact in binary and have short decimal
            // forms.
            case 3: return static_cast<double>(static_cast<int>(rng_() % 2000) - 1000) / 8;
            default: {
                double d;
                // Non-finite bit patterns are drawn again, since NaN and the infinities already
                // come from cases 0 and 1.
                do {
                    d = std::bit_cast<double>((static_cast<std::uint64_t>(rng_()) << 32) | rng_());
                } while (!std::isfinite(d));
                return d;
            }
        }
    }

    std::string text() {
        // These specials cover the JSON escape characters, NUL, and both sides of each UTF-8
        // length boundary (0x7F/0x80, 0x7FF/0x800, 0xFFFF/0x10000), up to the highest code point.
        static const char32_t specials[] = {'"', '\\', '/', '\b', '\f', '\n', '\r', '\t', 0, 0x1F, 0x7F, 0x80,
                                            0xE9, 0x7FF, 0x800, 0x2028, 0xFFFD, 0xFFFF, 0x10000, 0x1F600,
                                            0x10FFFF};
        std::string out;
        const int n = static_cast<int>(rng_() % 12);
        for (int i = 0; i < n; ++i) {
            char32_t c;
            switch (rng_() % 4) {
                case 0: c = specials[rng_() % std::size(specials)]; break;
                case 1:
                    // Surrogate code points are excluded: encoded as UTF-8 they would not come
                    // back as the same bytes, so identical() would fail.
                    do {
                        c = static_cast<char32_t>(rng_() % 0x110000);
                    } while (c >= 0xD800 && c <= 0xDFFF);
                    break;
                default: c = static_cast<char32_t>('a' + rng_() % 26); break;
            }
            append(out, c);
        }
        return out;
    }

    // Encodes a code point as UTF-8, for example 0xE9 becomes C3 A9 and 0x1F600 becomes four bytes
    // starting F0.
    static void append(std::string& out, char32_t c) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }

    std::mt19937 rng_;
};

TEST(JsonRoundTrip, LoadsOfDumpsGivesTheValueBack) {
    // A fixed seed keeps the generated values the same on every run.
    ValueGenerator generator(20240611);
    for (int i = 0; i < 4000; ++i) {
        const JsonValue v = generator.value(0);
        for (int shape = 0; shape < 4; ++shape) {
            // shape's two low bits select the two flags, covering all four combinations of ASCII
            // and indentation.
            const std::string text = json_dumps_to_string(v, shape & 1, shape & 2);
            auto back = json_loads(text);
            ASSERT_TRUE(back.has_value()) << text << " -> " << back.error();
            // identical() is stricter than equality, so kind, float bits, key order and
            // repeated-key outcomes must all survive the round trip.
            ASSERT_TRUE(identical(v, *back)) << text << "\n" << json_dumps_to_string(*back, true, false);
            if (shape == 0) {
                // Writing the parsed value again gives the same bytes.
                EXPECT_EQ(json_dumps_to_string(*back, false, false), text);
            }
        }
    }
}

}  // namespace
}  // namespace quorvanel
