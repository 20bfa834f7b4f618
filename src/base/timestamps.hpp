// Time texts of agent transcripts, capture records and the service, read as
// epoch seconds. Capture, anchors and handoffs all read them, so they live here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvanel {

// Reads "YYYY-MM-DDTHH:MM:SS" from the first 19 characters of the text as UTC
// and gives whole epoch seconds; what follows those characters (a fraction,
// "Z", an offset) is never looked at. Shorter fields (one-digit month, day,
// hour, minute, second) are taken only when they make up the whole text.
// None for any other form or an impossible date or time; seconds 60 and 61
// count into the next minute.
std::optional<double> parse_iso8601(std::string_view text);

// A UTC time text in the one form whose text order is time order:
// "YYYY-MM-DDTHH:MM:SS.fffffffff" (the fraction cut or padded to nine digits).
// Takes only two-digit fields, an upper-case "T", any number of fraction
// digits, and the zone "Z" or "+00:00"; none for anything else or an
// impossible date or time. Second 60 stays 60: a leap second is not moved
// into the next minute.
std::optional<std::string> parse_utc_timestamp(std::string_view text);

// The same form for a time with any offset from UTC ("+HH:MM", "+HHMM" or
// "+HH", either sign), the offset taken out, so that times written in
// different zones compare as the instants they name. A lower-case "t" or
// "z" reads as its upper-case form, as RFC 3339 allows. None also for a UTC
// time outside the years 0000 to 9999.
std::optional<std::string> parse_timestamp_as_utc(std::string_view text);

// Days from 1970-01-01 to the date in the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
// The date of a day count from 1970-01-01 (the inverse of days_from_civil).
void civil_from_days(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day);

// The system clock's current time as epoch seconds with a fraction, the form
// state files keep their times in.
double epoch_seconds_now();

}  // namespace quorvanel
