/*
 * Stores how far each agent session has been captured, in one JSON file keyed by
 * "prefix|agent|session". Reads take the highest value found under any known alias of the server
 * part, while writes go only under the key they are given, holding a state lock around the
 * read-modify-write. json_turn_number reads a turn given as an integer or as text such as "#12",
 * and accepts only positive numbers.
 */
#include "delivery/capture_cursor.hpp"

#include "base/locations.hpp"
#include "base/locks.hpp"
#include "base/logging.hpp"
#include "base/pypath.hpp"
#include "base/pystr.hpp"
#include "base/state_files.hpp"
#include "service/origins.hpp"

namespace quorvanel {

std::string cursors_file_path(const SystemContext& context) {
    // A non-empty QUORVANEL_STATE overrides where the file is; an empty value falls back to
    // cursors.json in the state directory.
    std::optional<std::string> named = env_var(context, "QUORVANEL_STATE");
    if (named && !named->empty()) return normalize_path(*named);
    return state_file_path(context, "cursors.json");
}

JsonValue CaptureCursor::to_json() const {
    return JsonValue(json_object_from_entries({
        {"last_turn", JsonValue(last_turn)},
        {"format", JsonValue(format)},
        {"at", JsonValue(at)},
    }));
}

std::string capture_cursor_key(std::string_view first_part, std::string_view agent, std::string_view session_id) {
    std::string key;
    key.reserve(first_part.size() + agent.size() + session_id.size() + 2);
    key.append(first_part).append("|").append(agent).append("|").append(session_id);
    return key;
}

namespace {

// The stored value of one entry: 0 unless it is a non-empty object whose
// "format" equals 1 the way Python compares (1, 1.0 and true do).
std::int64_t stored_cursor_value(const JsonObject& cursors, const std::string& key) {
    const JsonValue* entry = json_object_get(cursors, key);
    if (!entry || !entry->is_object() || entry->as_object().empty()) return 0;
    const JsonValue* format = json_object_get(entry->as_object(), "format");
    if (!format || !json_values_equal(*format, JsonValue(1))) return 0;
    return json_as_int(json_object_get(entry->as_object(), "last_turn"));
}

}  // namespace

std::int64_t read_capture_cursor(const SystemContext& context, std::string_view first_part, std::string_view agent,
                                 std::string_view session_id) {
    // The file is read without the lock, since this function only reads.
    const JsonObject cursors = read_json_object_file(cursors_file_path(context));
    std::optional<std::int64_t> result;
    // Checks every alias of the server part and keeps the largest stored turn. Missing or invalid
    // entries count as 0, and an empty alias list also gives 0.
    for (const std::string& prefix : server_origin_aliases(first_part)) {
        const std::int64_t value = stored_cursor_value(cursors, capture_cursor_key(prefix, agent, session_id));
        if (!result || value > *result) result = value;
    }
    return result.value_or(0);
}

Expected<void, CommandError> write_capture_cursor(const SystemContext& context, std::string_view first_part,
                                                  std::string_view agent, std::string_view session_id,
                                                  std::int64_t last_turn) {
    const std::string path = cursors_file_path(context);
    CaptureCursor cursor;
    cursor.last_turn = last_turn;
    cursor.at = utc_timestamp();

    // Waits for the lock on the file's base name, so concurrent writers do not lose each other's
    // entries between the read and the write.
    auto lock = state_lock(context, path_basename(path), LockMode::Wait);
    if (!lock) return unexpected(std::move(lock).error());
    // Unlike the plain read, this read returns an error on failure, which stops the write from
    // replacing the file with a near-empty object.
    auto cursors = read_json_object_for_update(path);
    if (!cursors) return unexpected(std::move(cursors).error());
    // Replaces any existing entry for this exact key only; entries under other aliases are kept
    // unchanged.
    json_object_insert(*cursors, capture_cursor_key(first_part, agent, session_id), cursor.to_json());
    return write_json_file_atomic(path, JsonValue(std::move(*cursors)));
}

std::optional<std::uint64_t> json_turn_number(const JsonValue* value) {
    // Only a positive integer or a positive decimal text is accepted; every other case gives no
    // turn.
    if (!value) return std::nullopt;
    if (const std::int64_t* number = value->if_int()) {
        if (*number > 0) return static_cast<std::uint64_t>(*number);
        return std::nullopt;
    }
    const std::string* text = value->if_string();
    if (!text) return std::nullopt;
    // Whitespace is trimmed, any number of leading '#' signs are dropped, then one optional '+'.
    // For example, " ##+12 " gives 12, while "#0", "12a" or "-3" give no turn.
    const std::string trimmed = trim_unicode_whitespace(*text);
    std::string_view rest = trimmed;
    while (!rest.empty() && rest.front() == '#') rest.remove_prefix(1);
    if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    std::uint64_t result = 0;
    for (char c : rest) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Rejects the digit if result * 10 + digit would exceed UINT64_MAX.
        if (result > (UINT64_MAX - digit) / 10) return std::nullopt;
        result = result * 10 + digit;
    }
    // A text made only of zeros, such as "000", is rejected just as an integer 0 is.
    if (result == 0) return std::nullopt;
    return result;
}

}  // namespace quorvanel
