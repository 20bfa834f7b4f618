#include "base/client_state.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/core.hpp"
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
    if (const auto* digits = until->if_big_int()) return std::strtod(digits->c_str(), nullptr);
    return std::nullopt;
}

// A whole number of any size in decimal digits (Python's int of a ceil).
std::string whole_number_text(double value) {
    char text[400];
    std::snprintf(text, sizeof text, "%.0f", value);
    return text;
}

// The hours as the log detail gives them: "24" for 24.0, else the shortest
// text that reads back as the same number.
std::string hours_text(double hours) {
    if (std::isfinite(hours) && hours == std::floor(hours) && std::fabs(hours) < 1e16) {
        return whole_number_text(hours);
    }
    return py_float_repr(hours);
}

}  // namespace

std::optional<std::string> codex_pause_state_at(const SystemContext& context, double now_epoch_seconds) {
    JsonObject state = read_json_object_file(state_file_path(context, client_state_file_name));
    const JsonValue* reason_value = json_object_get(state, paused_reason_key);
    const std::string* reason = reason_value ? reason_value->if_string() : nullptr;
    if (!reason) return std::nullopt;
    auto until = pause_end(json_object_get(state, paused_until_key));
    // A pause that never ends by itself; an infinite end is one too.
    if (!until || (std::isinf(*until) && *until > 0)) return *reason + "; until: quorvanel resume codex";
    if (!(*until > now_epoch_seconds)) return std::nullopt;
    double hours = std::ceil((*until - now_epoch_seconds) / 3600.0);
    return *reason + "; resumes by itself in " + whole_number_text(hours) + " h (or: quorvanel resume codex)";
}

std::optional<std::string> codex_pause_state(const SystemContext& context) {
    return codex_pause_state_at(context, epoch_seconds_now());
}

Expected<void, CommandError> pause_codex(const SystemContext& context, std::optional<double> hours,
                                         std::string_view reason) {
    auto lock = state_lock(context, client_state_file_name, LockMode::Wait);
    if (!lock) return unexpected(lock.error());
    std::string path = state_file_path(context, client_state_file_name);
    JsonObject state = read_json_object_file(path);
    json_object_insert(state, paused_until_key,
                       hours ? JsonValue(epoch_seconds_now() + *hours * 3600.0) : JsonValue(nullptr));
    json_object_insert(state, paused_reason_key, JsonValue(reason));
    if (auto written = write_json_file_atomic(path, JsonValue(std::move(state))); !written) {
        return unexpected(written.error());
    }
    std::vector<LogDetail> details;
    if (hours) details.push_back({"hours", hours_text(*hours)});
    details.push_back({"reason", std::string(reason)});
    log_event(context, "codex_paused", details);
    return {};
}

}  // namespace quorvanel
