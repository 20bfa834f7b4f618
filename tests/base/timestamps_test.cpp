#include "base/timestamps.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvanel {
namespace {

TEST(ParseIso8601, AcceptedAndRefusedForms) {
    struct Case {
        const char* text;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {"2025-03-04T05:06:07Z", 1741064767},
        {"2025-03-04T05:06:07.999+02:00", 1741064767},
        {"2025-03-04T05:06:07", 1741064767},
        {"2025-3-4T5:6:7", 1741064767},
        {"2025-3-4T5:6:7Z", std::nullopt},  // the first 19 characters then do not end at the second
        {"2024-02-29T00:00:00", 1709164800},
        {"2023-02-29T00:00:00", std::nullopt},
        {"1900-02-29T00:00:00", std::nullopt},
        {"2000-02-29T00:00:00", 951782400},
        {"2025-03-04 05:06:07", std::nullopt},
        {"2025-03-04t05:06:07", std::nullopt},
        {"2016-12-31T23:59:60", 1483228800},
        {"2016-12-31T23:59:61", 1483228801},
        {"2016-12-31T23:59:62", std::nullopt},
        {"2017-01-01T00:00:00", 1483228800},
        {"1969-12-31T23:59:59", -1},
        {"0000-01-01T00:00:00", -62167219200.0},
        {"20250-03-04T05:06:07", std::nullopt},
        {"", std::nullopt},
        {"20250304050607", std::nullopt},
        {"2025-13-04T05:06:07", std::nullopt},
        {"2025-04-31T05:06:07", std::nullopt},
        {"2025-03-04T24:00:00", std::nullopt},
        {"2025-03-04T05:60:00", std::nullopt},
        {"2025-03-00T05:06:07", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_iso8601(c.text), c.expected) << c.text;
    }
}

TEST(StoredEpochSeconds, NumbersBooleansAndNumericTexts) {
    struct Case {
        std::string json;
        double expected;
    };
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
        EXPECT_EQ(stored_epoch_seconds(&*value), c.expected) << c.json;
    }
    EXPECT_EQ(stored_epoch_seconds(nullptr), 0.0);
}

}  // namespace
}  // namespace quorvanel
