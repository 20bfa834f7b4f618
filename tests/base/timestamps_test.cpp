/*
 * Checks three timestamp parsers against tables of accepted and refused texts. parse_iso8601 gives
 * epoch seconds as a double and drops any fraction and offset. parse_utc_timestamp and
 * parse_timestamp_as_utc give a fixed UTC text with nine fraction digits; the first takes only a
 * zero offset, while the second shifts any offset away. A last test shows that these texts sort as
 * plain strings in time order.
 */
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
    // The fraction and offset do not change the result: 05:06:07.999+02:00 gives the same
    // 1741064767 as the bare form. The leap-year rule holds, so 2000 and 2024 have a 29 February
    // but 1900 and 2023 do not. Second 60 lands on the next minute's start (1483228800, the same
    // as 2017-01-01T00:00:00), 61 lands one second past it, and 62 is refused. Year 0000 gives a
    // negative value; five-digit years, a space or lower-case t, and out-of-range fields are
    // refused.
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

// A time text and its sortable UTC form (none: refused).
struct SortableCase {
    const char* text;
    std::optional<std::string> expected;
};

// Both sortable-text parsers fit this string_view-to-optional-string pointer, so one loop checks
// either table and streams the failing input.
void expect_sortable(std::optional<std::string> (*parse)(std::string_view), const std::vector<SortableCase>& cases) {
    for (const SortableCase& c : cases) EXPECT_EQ(parse(c.text), c.expected) << c.text;
}

TEST(ParseUtcTimestamp, NormalisesEveryFormOfOneInstant) {
    // Only Z or +00:00 are taken as the zone; -00:00, lower-case z, other offsets and a missing
    // zone are refused. The fraction is cut, not rounded, to nine digits (.1234567891 gives
    // .123456789), and a dot with no digits counts as zero. Each field needs its full width, two
    // digits or four for the year.
    expect_sortable(parse_utc_timestamp, {
        {"2024-02-29T12:00:00Z", "2024-02-29T12:00:00.000000000"},
        {"2024-01-01T00:00:00.5+00:00", "2024-01-01T00:00:00.500000000"},
        {"2024-01-01T00:00:00.1234567891Z", "2024-01-01T00:00:00.123456789"},
        {"2024-01-01T00:00:00.Z", "2024-01-01T00:00:00.000000000"},
        {"2024-01-01T00:00:00.000000000Z", "2024-01-01T00:00:00.000000000"},
        {"2016-12-31T23:59:60Z", "2016-12-31T23:59:60.000000000"},  // a leap second stays in its minute
        {"2016-12-31T23:59:61.25Z", "2016-12-31T23:59:61.250000000"},
        {"2023-02-29T12:00:00Z", std::nullopt},
        {"2024-01-01 00:00:00Z", std::nullopt},
        {"2024-01-01t00:00:00Z", std::nullopt},
        {"2024-01-01T00:00:00+01:00", std::nullopt},
        {"2024-01-01T00:00:00+02:00", std::nullopt},
        {"2024-01-01T00:00:00-00:00", std::nullopt},
        {"2024-01-01T00:00:00z", std::nullopt},
        {"2024-01-01T00:00:00", std::nullopt},
        {"2024-1-01T00:00:00Z", std::nullopt},  // parse_iso8601 alone would take the one-digit month
        {"2024-01-01T0:00:00Z", std::nullopt},
        {"2024-01-01T00:00:00.12a4Z", std::nullopt},
        {"2024-01-01T00:00:00.1.2Z", std::nullopt},
        {"2024-01-01T00:00:62Z", std::nullopt},
        {"+024-01-01T00:00:00Z", std::nullopt},
        {"Z", std::nullopt},
        {"", std::nullopt},
    });
}

// A capture boundary may name its instant with any offset from UTC: it is
// compared as that instant.
TEST(ParseTimestampAsUtc, TakesTheOffsetOut) {
    // Offsets written +hh:mm, +hhmm or +hh are subtracted: 10:00-05:30 becomes 15:30, and
    // 01:30+02:00 on 1 January becomes 23:30 on the day before. Lower-case t and z are taken, but
    // a space separator is not. An offset hour of 24 or minute of 60 is refused, and so is a
    // result outside years 0000 to 9999.
    expect_sortable(parse_timestamp_as_utc, {
        {"2026-12-14T10:00:00Z", "2026-12-14T10:00:00.000000000"},
        {"2026-12-14T10:00:00+00:00", "2026-12-14T10:00:00.000000000"},
        {"2026-12-14T10:00:00+02:00", "2026-12-14T08:00:00.000000000"},
        {"2026-12-14T10:00:00-05:30", "2026-12-14T15:30:00.000000000"},
        {"2026-12-14T10:00:00.25+02:00", "2026-12-14T08:00:00.250000000"},
        {"2026-12-14T10:00:00.123456789123-05:30", "2026-12-14T15:30:00.123456789"},
        {"2026-12-14T10:00:00+0200", "2026-12-14T08:00:00.000000000"},
        {"2026-12-14T10:00:00+02", "2026-12-14T08:00:00.000000000"},
        {"2024-01-01T00:00:00-00:00", "2024-01-01T00:00:00.000000000"},
        // RFC 3339's lower-case letters.
        {"2026-12-14t10:00:00z", "2026-12-14T10:00:00.000000000"},
        {"2026-12-14t10:00:00.5+02:00", "2026-12-14T08:00:00.500000000"},
        {"2026-12-14 10:00:00z", std::nullopt},
        {"2026-12-14t10:00:00", std::nullopt},
        {"2024-01-01T01:30:00+02:00", "2023-12-31T23:30:00.000000000"},  // the day, month and year move too
        {"2024-02-28T22:00:00-03:00", "2024-02-29T01:00:00.000000000"},
        {"2016-12-31T23:59:60-01:00", "2017-01-01T00:59:60.000000000"},  // a leap second stays second 60
        {"9999-12-31T23:00:00-01:00", std::nullopt},  // beyond the four-digit years
        {"0000-01-01T00:30:00+01:00", std::nullopt},
        {"2024-01-01T00:00:00+24:00", std::nullopt},
        {"2024-01-01T00:00:00+02:60", std::nullopt},
        {"2024-01-01T00:00:00+2:00", std::nullopt},
        {"2024-01-01T00:00:00+02:0", std::nullopt},
        {"2024-01-01T00:00:00+02:", std::nullopt},
        {"2024-01-01T00:00:00+02:00Z", std::nullopt},
        {"2024-01-01T00:00:00Z+02:00", std::nullopt},
        {"2024-01-01T00:00:00 +02:00", std::nullopt},
        {"2024-01-01T00:00:00", std::nullopt},
        {"2024-1-01T00:00:00+02:00", std::nullopt},
        {"yesterday at ten", std::nullopt},
        {"", std::nullopt},
    });
}

TEST(ParseUtcTimestamp, TextOrderIsTimeOrder) {
    // The 0.9 s instant must sort before the whole second and must equal its .900 spelling.
    const auto earlier = parse_utc_timestamp("2024-01-01T00:00:00.9Z");
    const auto later = parse_utc_timestamp("2024-01-01T00:00:01+00:00");
    const auto same = parse_utc_timestamp("2024-01-01T00:00:00.900Z");
    ASSERT_TRUE(earlier && later && same);
    EXPECT_LT(*earlier, *later);
    EXPECT_EQ(*earlier, *same);
}


}  // namespace
}  // namespace quorvanel
