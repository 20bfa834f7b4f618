/*
 * Reads date-time texts either as epoch seconds or as one fixed UTC text form, and converts
 * between day counts and civil dates. parse_iso8601 reads a lenient head with parse_digit_field
 * and expect_char, then adds days_from_civil's day count to the time of day. normalise_timestamp
 * first demands the fixed two-digit shape, validates the date through parse_iso8601, and then
 * reads the fraction and zone itself. A non-zero offset is applied in whole minutes and the date
 * is written back through civil_from_days, keeping the seconds text as written.
 */
#include "base/timestamps.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>


namespace quorvanel {

namespace {

// Reads one field of `min_digits` to `max_digits` ASCII digits at `pos` and
// moves `pos` past the digits read.
bool parse_digit_field(std::string_view text, std::size_t min_digits, std::size_t max_digits, std::size_t& pos,
                       unsigned& value) {
    auto is_digit = [&](std::size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
    if (!is_digit(pos)) return false;
    std::size_t count = 0;
    value = 0;
    // Greedy up to max_digits: with 1..2, "12-" gives 12 and "1-" gives 1, while a third digit is
    // left behind for the following expect_char, which then fails.
    while (count < max_digits && is_digit(pos)) {
        value = value * 10 + static_cast<unsigned>(text[pos] - '0');
        ++pos;
        ++count;
    }
    return count >= min_digits;
}

bool expect_char(std::string_view text, std::size_t& pos, char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
}

// The byte length of the first `count` UTF-8 code points of the text.
std::size_t prefix_bytes(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    while (i < text.size() && count > 0) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
        --count;
    }
    return i;
}

// 2024 and 2000 are leap years; 1900 is not.
bool is_leap(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
    // January and February count as months 11 and 12 of the previous year, so a leap day is the
    // last day of the shifted year; 1970-01-01 gives year 1969, day_of_year 306 and a result of 0.
    if (month <= 2) year -= 1;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t year_of_era = year - era * 400;
    // Days before the shifted month counted from March; 2000-03-01 gives 0 here and 11017 in
    // total.
    const std::int64_t day_of_year = (153 * ((month + 9) % 12) + 2) / 5 + day - 1;
    const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

std::optional<double> parse_iso8601(std::string_view text) {
    // Cutting at 19 code points means nothing after the date-time is read; with one-digit fields,
    // any trailing text stays in the head and fails the final pos check.
    const std::string_view head = text.substr(0, prefix_bytes(text, 19));
    std::size_t pos = 0;
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!parse_digit_field(head, 4, 4, pos, year) || !expect_char(head, pos, '-') ||
        !parse_digit_field(head, 1, 2, pos, month) || !expect_char(head, pos, '-') ||
        !parse_digit_field(head, 1, 2, pos, day) || !expect_char(head, pos, 'T') ||
        !parse_digit_field(head, 1, 2, pos, hour) || !expect_char(head, pos, ':') ||
        !parse_digit_field(head, 1, 2, pos, minute) || !expect_char(head, pos, ':') ||
        !parse_digit_field(head, 1, 2, pos, second) || pos != head.size()) {
        return std::nullopt;
    }
    static constexpr unsigned kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return std::nullopt;
    const unsigned month_days = (month == 2 && is_leap(year)) ? 29 : kMonthDays[month - 1];
    // Seconds up to 61 are accepted and simply added, so 23:59:60 lands on the next day's first
    // second.
    if (day < 1 || day > month_days || hour > 23 || minute > 59 || second > 61) return std::nullopt;
    const std::int64_t total = days_from_civil(year, month, day) * 86400 + std::int64_t{hour} * 3600 +
                               std::int64_t{minute} * 60 + second;
    return static_cast<double>(total);
}

void civil_from_days(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
    days += 719468;
    // Floors negative day counts so that dates before 0000-03-01 fall in the right era.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto day_of_era = static_cast<unsigned>(days - era * 146097);
    const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const unsigned shifted_month = (5 * day_of_year + 2) / 153;
    day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
    month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
    year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
}

namespace {

// The time as UTC in the sortable form; `any_offset` takes every offset
// from UTC, otherwise only "Z" and "+00:00" are read.
std::optional<std::string> normalise_timestamp(std::string_view text, bool any_offset) {
    // parse_iso8601 also takes one-digit fields; here every field has its
    // fixed place.
    static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
    // The fixed shape is checked first, because parse_iso8601 would also take one-digit fields.
    if (text.size() < kShape.size()) return std::nullopt;
    const std::string_view main_part = text.substr(0, kShape.size());
    for (std::size_t i = 0; i < kShape.size(); ++i) {
        const char c = main_part[i];
        const bool ok = kShape[i] == 'd' ? (c >= '0' && c <= '9') : c == kShape[i];
        if (!ok) return std::nullopt;
    }
    // Used only to reject impossible dates and times; the value is not kept.
    if (!parse_iso8601(main_part)) return std::nullopt;

    std::size_t pos = kShape.size();
    std::string_view fraction;
    // Any number of digits, including none: "…:05.Z" gives an empty fraction that is padded to
    // zeros.
    if (pos < text.size() && text[pos] == '.') {
        const std::size_t start = ++pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
        fraction = text.substr(start, pos - start);
    }

    // The zone: "Z", or an offset "+HH:MM", "+HHMM" or "+HH" (either sign).
    int offset_minutes = 0;
    if (pos < text.size() && text[pos] == 'Z') {
        ++pos;
    } else if (!any_offset) {
        // A missing zone fails here too, since the remainder must be exactly "+00:00".
        if (text.substr(pos) != "+00:00") return std::nullopt;
        pos = text.size();
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        const int sign = text[pos++] == '-' ? -1 : 1;
        unsigned hours = 0, minutes = 0;
        if (!parse_digit_field(text, 2, 2, pos, hours)) return std::nullopt;
        // The minutes are optional: "+05" gives 300 minutes, while "+0530" and "+05:30" both give
        // 330.
        if (pos < text.size()) {
            const bool colon = text[pos] == ':';
            if (colon) ++pos;
            if (!parse_digit_field(text, 2, 2, pos, minutes)) return std::nullopt;
        }
        if (hours > 23 || minutes > 59) return std::nullopt;
        offset_minutes = sign * static_cast<int>(hours * 60 + minutes);
    } else {
        return std::nullopt;
    }
    if (pos != text.size()) return std::nullopt;

    std::string result(main_part);
    if (offset_minutes != 0) {
        // Only the minute count moves: a leap second stays second 60.
        const auto field = [&](std::size_t at, std::size_t width) {
            unsigned value = 0;
            std::size_t i = at;
            parse_digit_field(main_part, width, width, i, value);
            return value;
        };
        const std::int64_t local_minutes = days_from_civil(field(0, 4), field(5, 2), field(8, 2)) * 1440 +
                                           std::int64_t{field(11, 2)} * 60 + field(14, 2);
        // "2024-03-01T00:30:00+01:00" drops 60 minutes and becomes 2024-02-29T23:30.
        const std::int64_t utc_minutes = local_minutes - offset_minutes;
        // Floor division: -60 minutes gives day -1 and minute_of_day 1380, that is 23:00 on
        // 1969-12-31.
        const std::int64_t days = utc_minutes >= 0 ? utc_minutes / 1440 : (utc_minutes - 1439) / 1440;
        const std::int64_t minute_of_day = utc_minutes - days * 1440;
        std::int64_t year = 0;
        unsigned month = 0, day = 0;
        civil_from_days(days, year, month, day);
        // Text order is time order only for four-digit years.
        if (year < 0 || year > 9999) return std::nullopt;
        // The 17 characters "YYYY-MM-DDTHH:MM:" plus the terminating NUL fit in 20.
        char utc[20];
        std::snprintf(utc, sizeof utc, "%04d-%02u-%02uT%02d:%02d:", static_cast<int>(year), month, day,
                      static_cast<int>(minute_of_day / 60), static_cast<int>(minute_of_day % 60));
        // The seconds are copied from the text, so a second 60 stays 60.
        result = std::string(utc) + std::string(main_part.substr(17, 2));
    }
    // ".5" becomes ".500000000", no fraction becomes ".000000000", and digits past the ninth are
    // dropped.
    result += '.';
    result += fraction.substr(0, 9);
    result.append(9 - std::min<std::size_t>(fraction.size(), 9), '0');
    return result;
}

}  // namespace

std::optional<std::string> parse_utc_timestamp(std::string_view text) { return normalise_timestamp(text, false); }

std::optional<std::string> parse_timestamp_as_utc(std::string_view text) {
    // RFC 3339 lets the service write its "T" and "Z" in lower case.
    std::string letters_upper(text);
    // Index 10 is where the "T" sits in the fixed shape.
    if (letters_upper.size() > 10 && letters_upper[10] == 't') letters_upper[10] = 'T';
    if (!letters_upper.empty() && letters_upper.back() == 'z') letters_upper.back() = 'Z';
    return normalise_timestamp(letters_upper, true);
}

double epoch_seconds_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace quorvanel
