/*
 * Tests the numeric readers over JSON: parse_py_float reads text the way Python's float() does.
 * json_as_float turns any JSON value, or a null pointer, into a double, with 0.0 for anything
 * unreadable. json_int_set collects the distinct integers of an array in ascending order. The
 * parse helper runs each test's JSON text through json_loads first.
 */
#include "base/json_numbers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace quorvanel {
namespace {

// Unparsable text records a failure but still returns a default JsonValue, so the caller's own
// check runs and reports too.
JsonValue parse(const std::string& text) {
    auto value = json_loads(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? std::move(*value) : JsonValue();
}

TEST(ParsePyFloat, ReadsWhatPythonFloatReads) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::string text;
        std::optional<double> value;
    };
    // Rows cover underscores allowed only between digits, Unicode and control white space that
    // strip() removes, overflow to infinity, underflow to zero and named infinities in any letter
    // case. Rows with nullopt are texts float() rejects.
    const std::vector<Case> cases = {
        {"1700000000.5", 1700000000.5},
        {"  42\t\n", 42.0},
        {"\u3000" "7\u2003", 7.0},          // Unicode white space around it
        {"\x1f" "7", 7.0},                  // Python's str.strip() removes U+001F too
        {"+1.5", 1.5},
        {"-0.25", -0.25},
        {".5", 0.5},
        {"5.", 5.0},
        {"007", 7.0},
        {"1e3", 1000.0},
        {"1E-2", 0.01},
        {"2.5e+2", 250.0},
        {"1_000.000_1", 1000.0001},
        {"1e1_0", 1e10},
        {"1e400", inf},
        {"-1e400", -inf},
        {"123456789012345678901234567890e-40", 123456789012345678901234567890e-40},
        {"1e-400", 0.0},
        {"0.000000000000000000000000000000000000000001e-300", 0.0},
        {"inf", inf},
        {"-Infinity", -inf},
        {"+INF", inf},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {".", std::nullopt},
        {"e5", std::nullopt},
        {"1e", std::nullopt},
        {"1e+", std::nullopt},
        {"_1", std::nullopt},
        {"1_", std::nullopt},
        {"1__0", std::nullopt},
        {"1_.5", std::nullopt},
        {"1._5", std::nullopt},
        {"1 2", std::nullopt},
        {"0x10", std::nullopt},
        {"1.5.2", std::nullopt},
        {"--1", std::nullopt},
        {"+-1", std::nullopt},
        {"nan(1)", std::nullopt},
        {"infin", std::nullopt},
        {"soon", std::nullopt},
        {"1,5", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto value = parse_py_float(c.text);
        // Presence is asserted first so the dereference below is valid.
        ASSERT_EQ(value.has_value(), c.value.has_value());
        if (c.value) {
            // Exact equality demands correctly rounded results; the long-mantissa row is compared
            // with the C++ literal of the same text.
            EXPECT_EQ(*value, *c.value);
        }
    }
    // NaN never compares equal, so isnan is used; the 0.0 fallback makes a nullopt fail the check.
    EXPECT_TRUE(std::isnan(parse_py_float(" NaN ").value_or(0.0)));
    EXPECT_TRUE(std::isnan(parse_py_float("-nan").value_or(0.0)));
    // signbit tells -0.0 from 0.0, which EXPECT_EQ cannot. The fallback 1.0 has no sign bit, so a
    // nullopt fails.
    EXPECT_TRUE(std::signbit(parse_py_float("-0").value_or(1.0)));
}

// Booleans give 1 and 0, numbers their value and numeric strings their parsed value; other
// strings, null, arrays and objects give 0.0.
TEST(JsonAsFloat, ReadsEveryKindOfValue) {
    struct Case {
        std::string json;
        double value;
    };
    const std::vector<Case> cases = {
        {"true", 1.0},        {"false", 0.0},     {"12", 12.0},          {"-3", -3.0},
        {"2.5", 2.5},         {"\" 9.5 \"", 9.5}, {"\"later\"", 0.0},    {"null", 0.0},
        {"[1]", 0.0},         {"{\"a\": 1}", 0.0},
        // An integer beyond 64 bits counts as nothing rather than as a huge time.
        {"123456789012345678901234567890", 0.0},
        {"-123456789012345678901234567890", 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(json_as_float(parse(c.json)), c.value);
    }
    EXPECT_EQ(json_as_float(nullptr), 0.0);
    // A numeric string that overflows gives infinity, unlike the oversized integer literals above,
    // which give 0.0.
    EXPECT_TRUE(std::isinf(json_as_float(parse("\"1e999\""))));
}

// Only integer elements count, with booleans as 0 and 1. Floats such as 1.0, strings, nested
// values and integers past 64 bits are skipped. A value that is not an array gives an empty set.
TEST(JsonIntSet, CollectsTheIntegersOfAnArray) {
    struct Case {
        std::string json;
        std::vector<std::int64_t> set;
    };
    const std::vector<Case> cases = {
        {"[3, 1, 2, 3, 1]", {1, 2, 3}},
        {"[true, false, 1, 0]", {0, 1}},
        {"[-5, 9223372036854775807, -9223372036854775808]", {INT64_MIN, -5, INT64_MAX}},
        {"[1.0, \"2\", null, [3], {\"4\": 4}, 99999999999999999999, 5]", {5}},
        {"[]", {}},
        {"{\"a\": 1}", {}},
        {"\"1, 2\"", {}},
        {"7", {}},
        {"null", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(json_int_set(parse(c.json)), c.set);
    }
    EXPECT_TRUE(json_int_set(nullptr).empty());
}

TEST(JsonAsFloat, StoredTimesInEveryShapeOlderWritersUsed) {
    struct Case {
        std::string json;
        double expected;
    };
    // Malformed strings such as "+-1" or "12 13" fall back to 0.0 rather than failing, while
    // spaced or signed numeric strings are read.
    const std::vector<Case> cases = {
        {"1700000000.5", 1700000000.5},
        {"1700000000", 1700000000.0},
        {"true", 1.0},
        {"false", 0.0},
        {"\" 1700000000.25\\n\"", 1700000000.25},
        {"\"+12\"", 12.0},
        {"\"-3e2\"", -300.0},
        {"\"+-1\"", 0.0},
        {"\"12 13\"", 0.0},
        {"\"soon\"", 0.0},
        {"\"\"", 0.0},
        {"null", 0.0},
        {"[1]", 0.0},
        {"{}", 0.0},
    };
    for (const Case& c : cases) {
        auto value = json_loads(c.json);
        ASSERT_TRUE(value.has_value()) << c.json;
        // The pointer form is also the one that accepts nullptr below.
        EXPECT_EQ(json_as_float(&*value), c.expected) << c.json;
    }
    EXPECT_EQ(json_as_float(nullptr), 0.0);
}

}  // namespace
}  // namespace quorvanel
