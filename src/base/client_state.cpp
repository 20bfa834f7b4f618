/*
 * Reads and changes client.json: readers take the file's object without a lock, and every writer
 * goes through update_client_state, which waits for the file's named lock, rereads, applies the
 * caller's change and writes atomically. The Codex pause is two members, a reason text and an end
 * in epoch seconds or null. codex_pause_state_at turns them into a text for the user, pause_codex
 * writes both and then logs, and resume_codex removes both.
 */
#include "base/client_state.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/core.hpp"
#include "base/json_numbers.hpp"
#include "base/locations.hpp"
#include "base/locks.hpp"
#include "base/logging.hpp"
#include "base/pyjson.hpp"
#include "base/state_files.hpp"
#include "base/timestamps.hpp"

namespace quorvanel {

namespace {

constexpr std::string_view paused_until_key = "codex_paused_until";
constexpr std::string_view paused_reason_key = "codex_paused_reason";

// The pause's end as a number of epoch seconds; none when the member is
// absent or not a number (a pause without end).
std::optional<double> pause_end(const JsonValue* until) {
    if (!until) return std::nullopt;
    if (const auto* i = until->if_int()) return static_cast<double>(*i);
    if (const auto* f = until->if_float()) return *f;
    // An integer too large for the int kind is read from its digits as a double.
    if (const auto* digits = until->if_big_int()) return std::strtod(digits->c_str(), nullptr);
    return std::nullopt;
}

// A whole number of any size in decimal digits (Python's int of a ceil).
std::string whole_number_text(double value) {
    char text[400];
    // The value comes already rounded up by ceil, so "%.0f" only drops the fraction digits; 400
    // characters hold any finite double in full.
    std::snprintf(text, sizeof text, "%.0f", value);
    return text;
}

}  // namespace

JsonObject read_client_state(const SystemContext& context) {
    return read_json_object_file(state_file_path(context, client_state_file_name));
}

Expected<void, CommandError> update_client_state(const SystemContext& context,
                                                 const std::function<void(JsonObject& state)>& change) {
    // The lock lives until the function returns, covering the reread, the change and the write.
    auto lock = state_lock(context, client_state_file_name, LockMode::Wait);
    if (!lock) return unexpected(lock.error());
    std::string path = state_file_path(context, client_state_file_name);
    // Rereading under the lock lets `change` see what another process wrote since any earlier
    // read.
    JsonObject state = read_json_object_file(path);
    change(state);
    return write_json_file_atomic(path, JsonValue(std::move(state)));
}

double client_state_number(const JsonValue* value) {
    return json_as_float(value);
}

std::optional<double> client_state_map_number(const JsonValue* value) {
    if (!value) return std::nullopt;
    // Booleans count as 1 or 0.
    if (const auto* b = value->if_bool()) return *b ? 1.0 : 0.0;
    if (const auto* i = value->if_int()) return static_cast<double>(*i);
    if (const auto* f = value->if_float()) return *f;
    return std::nullopt;
}

std::string pause_hours_text(double hours) {
    if (std::isnan(hours)) return "nan";
    if (std::isinf(hours)) return hours > 0 ? "inf" : "-inf";
    // Fixed notation with the fewest digits that read back exactly; 400
    // characters hold every finite double written out in full.
    char text[400];
    // Without a precision, to_chars gives the shortest text that reads back exactly.
    auto written = std::to_chars(text, text + sizeof text, hours, std::chars_format::fixed);
    return std::string(text, written.ptr);
}

std::optional<std::string> codex_pause_state_at(const SystemContext& context, double now_epoch_seconds) {
    JsonObject state = read_json_object_file(state_file_path(context, client_state_file_name));
    const JsonValue* reason_value = json_object_get(state, paused_reason_key);
    const std::string* reason = reason_value ? reason_value->if_string() : nullptr;
    // Only a text reason makes a pause; without one the end member is ignored.
    if (!reason) return std::nullopt;
    auto until = pause_end(json_object_get(state, paused_until_key));
    // A pause that never ends by itself; an infinite end is one too.
    if (!until || (std::isinf(*until) && *until > 0)) return *reason + "; until: quorvanel resume codex";
    // Written as a negation so that a NaN end, like an end at or before now, reads as no pause.
    if (!(*until > now_epoch_seconds)) return std::nullopt;
    // With 5401 seconds left this is ceil(1.50…) = 2, shown as "2 h".
    double hours = std::ceil((*until - now_epoch_seconds) / 3600.0);
    return *reason + "; resumes by itself in " + whole_number_text(hours) + " h (or: quorvanel resume codex)";
}

std::optional<std::string> codex_pause_state(const SystemContext& context) {
    return codex_pause_state_at(context, epoch_seconds_now());
}

Expected<void, CommandError> pause_codex(const SystemContext& context, std::optional<double> hours,
                                         std::string_view reason) {
    auto written = update_client_state(context, [&](JsonObject& state) {
        // Without hours the end is stored as null, which pause_end reads as a pause without end.
        json_object_insert(state, paused_until_key,
                           hours ? JsonValue(epoch_seconds_now() + *hours * 3600.0) : JsonValue(nullptr));
        json_object_insert(state, paused_reason_key, JsonValue(reason));
    });
    // Nothing is logged unless the write succeeded.
    if (!written) return written;
    std::vector<LogDetail> details;
    if (hours) details.push_back({"hours", pause_hours_text(*hours)});
    details.push_back({"reason", std::string(reason)});
    log_event(context, "codex_paused", details);
    return {};
}

Expected<void, CommandError> resume_codex(const SystemContext& context) {
    return update_client_state(context, [](JsonObject& state) {
        // Removing an absent member changes nothing.
        json_object_remove(state, paused_until_key);
        json_object_remove(state, paused_reason_key);
    });
}

}  // namespace quorvanel
