// The updater's state file `update.json` as the request layer and the sign-in
// store touch it, and the updater's two small helpers they share. Every change
// happens under the named lock "update.json" and re-reads the file after
// taking it, so that no other process's change is lost.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/command_error.hpp"
#include "base/core.hpp"
#include "base/pyjson.hpp"
#include "base/result.hpp"

namespace quorvanel {

// The file name, which also names its lock.
inline constexpr std::string_view update_state_file_name = "update.json";

// The first 16 characters of sha256_hex of origin, "\n" and token: the key
// under which "reported" remembers that a server and sign-in were told the
// current update result. The origin is taken exactly as the caller gave it.
std::string update_report_key(std::string_view origin, std::string_view token);

struct VersionTriple {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    friend auto operator<=>(const VersionTriple&, const VersionTriple&) = default;
};

// The one rule for client versions "major.minor.patch": exactly three
// "."-separated decimal numbers (ASCII digits, no leading 0 unless the number
// is 0) that each fit in 64 bits; any other shape gives none, so a version
// that does not parse is neither newer nor older than another.
std::optional<VersionTriple> parse_version_triple(std::string_view text);

// Runs a change of update.json under its named lock: take the lock waiting,
// re-read the file (anything but an object reads as an empty one), change,
// and replace it atomically. Lock and write failures are the caller's to
// report or ignore.
Expected<void, CommandError> change_update_state(const SystemContext& context,
                                                 const std::function<void(JsonObject& state)>& change);

// True only when config.json is an object whose "auto_update" is the boolean
// false; a missing or unreadable file counts as updates enabled.
bool auto_update_disabled(const SystemContext& context);

// ---- What the request layer does with the file -------------------------------
// None of these fail a request: every error is ignored.

// The value of "Quorvanel-Client-Update" for this origin and token: the
// stored "result" while this pair has not been told it yet; otherwise none.
std::optional<std::string> update_header_value(const SystemContext& context, std::string_view origin,
                                               std::string_view token);

// Remembers that this origin and token got a 2xx answer while the update
// value was sent.
void mark_update_result_reported(const SystemContext& context, std::string_view origin, std::string_view token);

enum class VersionHint {
    MinSupported,  // "Quorvanel-Client-Min-Supported" -> "min_supported_hint"
    Latest,        // "Quorvanel-Client-Latest" -> "latest_hint" (and its attempts counter)
};

// Records a version hint header's value when it is a version newer than this
// client; anything else is ignored.
void record_version_hint(const SystemContext& context, VersionHint hint, std::string_view header_value);

}  // namespace quorvanel
