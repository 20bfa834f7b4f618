#include "base/timestamps.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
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

bool is_leap(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
    if (month <= 2) year -= 1;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t year_of_era = year - era * 400;
    const std::int64_t day_of_year = (153 * ((month + 9) % 12) + 2) / 5 + day - 1;
    const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

std::optional<double> parse_iso8601(std::string_view text) {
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
    if (day < 1 || day > month_days || hour > 23 || minute > 59 || second > 61) return std::nullopt;
    const std::int64_t total = days_from_civil(year, month, day) * 86400 + std::int64_t{hour} * 3600 +
                               std::int64_t{minute} * 60 + second;
    return static_cast<double>(total);
}

std::optional<std::string> parse_utc_timestamp(std::string_view text) {
    if (text.empty()) return std::nullopt;
    if (text.back() == 'Z') {
        text.remove_suffix(1);
    } else if (text.ends_with("+00:00")) {
        text.remove_suffix(6);
    } else {
        return std::nullopt;
    }
    const std::size_t dot = text.find('.');
    const std::string_view main_part = text.substr(0, dot);
    const std::string_view fraction = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);

    // parse_iso8601 also takes one-digit fields; here every field has its
    // fixed place.
    static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
    if (main_part.size() != kShape.size()) return std::nullopt;
    for (std::size_t i = 0; i < kShape.size(); ++i) {
        const char c = main_part[i];
        const bool ok = kShape[i] == 'd' ? (c >= '0' && c <= '9') : c == kShape[i];
        if (!ok) return std::nullopt;
    }
    if (!parse_iso8601(main_part)) return std::nullopt;
    for (char c : fraction) {
        if (c < '0' || c > '9') return std::nullopt;
    }

    std::string result(main_part);
    result += '.';
    result += fraction.substr(0, 9);
    result.append(9 - std::min<std::size_t>(fraction.size(), 9), '0');
    return result;
}

double epoch_seconds_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace quorvanel
