/*
 * Reads and changes the updater's JSON state file for the request layer. Plain reads open the file
 * without the lock, while every write goes through change_update_state: it takes the file's named
 * lock, re-reads the file, applies the caller's callback and writes the file back, so callers
 * supply only the edit. A server and sign-in pair is tracked by a short hash key in the "reported"
 * array. Version hint headers are checked for printable text, trimmed and compared with
 * client_version as number triples before anything is stored.
 */
#include "service/update_hints.hpp"

#include "base/crypto.hpp"
#include "base/locations.hpp"
#include "base/locks.hpp"
#include "base/state_files.hpp"
#include "base/version.hpp"

namespace quorvanel {

namespace {

// The path that state_file_path gives for update.json; the unlocked reads and the locked rewrite
// all use this same path.
std::string update_file_path(const SystemContext& context) {
    return state_file_path(context, update_state_file_name);
}

// A missing value or a non-string gives false, so a stored number or object never matches a
// header's text.
bool is_string_equal(const JsonValue* value, std::string_view text) {
    return value != nullptr && value->is_string() && value->as_string() == text;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
    // An empty part, or a leading zero as in "01", gives none; a lone "0" is allowed and parses to
    // 0.
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        // Any sign, space or other non-digit rejects the whole text, so "+1" and "1 " give none.
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests overflow before multiplying. For example, with value 1844674407370955161, digit 5
        // passes because (UINT64_MAX-5)/10 equals that value, giving exactly UINT64_MAX. Digit 6
        // fails because (UINT64_MAX-6)/10 is 1844674407370955160, which is smaller than value.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

Expected<void, CommandError> change_update_state(const SystemContext& context,
                                                 const std::function<void(JsonObject& state)>& change) {
    // Waits for any other holder of the "update.json" lock. The result has two failure levels: an
    // error, which is passed on unchanged, and an empty value, which becomes
    // lock_state_failed_text.
    auto lock = state_lock(context, update_state_file_name, LockMode::Wait);
    if (!lock) return unexpected(lock.error());
    if (!lock->has_value()) return command_error(CommandErrorKind::Error, std::string(lock_state_failed_text));
    const std::string path = update_file_path(context);
    // Reading only after the lock is held means changes another process wrote since the caller
    // last looked are kept rather than overwritten.
    JsonObject state = read_json_object_file(path);
    // The callback runs while the lock is held; the write's success or error becomes this
    // function's result.
    change(state);
    return write_json_file_atomic(path, JsonValue(std::move(state)));
}

// For example, origin "ab" and token "c" hash "ab\nc", while origin "a" and token "bc" hash
// "a\nbc". The separator keeps such pairs apart.
std::string update_report_key(std::string_view origin, std::string_view token) {
    std::string joined;
    joined.reserve(origin.size() + 1 + token.size());
    joined.append(origin);
    joined += '\n';
    joined.append(token);
    return sha256_hex(joined).substr(0, 16);
}

std::optional<VersionTriple> parse_version_triple(std::string_view text) {
    const auto first = text.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    const auto second = text.find('.', first + 1);
    if (second == std::string_view::npos || text.find('.', second + 1) != std::string_view::npos) return std::nullopt;
    auto major = parse_u64(text.substr(0, first));
    auto minor = parse_u64(text.substr(first + 1, second - first - 1));
    auto patch = parse_u64(text.substr(second + 1));
    if (!major || !minor || !patch) return std::nullopt;
    return VersionTriple{*major, *minor, *patch};
}

bool auto_update_disabled(const SystemContext& context) {
    const auto config = read_json_file(config_file_path(context));
    // An unreadable file or a non-object counts as updates enabled.
    if (!config || !config->is_object()) return false;
    const JsonValue* value = json_object_get(config->as_object(), "auto_update");
    // Only the boolean false disables updates, so "auto_update": "false" as a string leaves them
    // on.
    return value != nullptr && value->is_bool() && !value->as_bool();
}

std::optional<std::string> update_header_value(const SystemContext& context, std::string_view origin,
                                               std::string_view token) {
    // Read without the lock; only the locked writers need to see each other's changes.
    const JsonObject state = read_json_object_file(update_file_path(context));
    const JsonValue* result = json_object_get(state, "result");
    // With no string "result" stored, there is no header to send at all.
    if (result == nullptr || !result->is_string()) return std::nullopt;
    const JsonValue* reported = json_object_get(state, "reported");
    // The key is built exactly as in mark_update_result_reported, so once a pair is marked it gets
    // none for as long as its key stays in the list.
    if (reported != nullptr && reported->is_array() &&
        json_array_contains_str(reported->as_array(), update_report_key(origin, token))) {
        return std::nullopt;
    }
    return result->as_string();
}

void mark_update_result_reported(const SystemContext& context, std::string_view origin, std::string_view token) {
    // The key is computed before taking the lock. The callback captures it by reference, which
    // holds because change_update_state runs the callback before returning.
    const std::string key = update_report_key(origin, token);
    (void)change_update_state(context, [&key](JsonObject& state) {
        // Adds an empty array when "reported" is missing. If "reported" exists but is not an
        // array, if_array gives null and nothing is recorded.
        JsonValue& reported = json_object_setdefault(state, "reported", JsonValue(JsonArray()));
        // The duplicate check keeps one entry per origin and token pair, however many 2xx answers
        // arrive.
        if (JsonArray* list = reported.if_array(); list != nullptr && !json_array_contains_str(*list, key)) {
            list->emplace_back(key);
        }
    });
}

void record_version_hint(const SystemContext& context, VersionHint hint, std::string_view header_value) {
    // Any byte below 0x20 other than tab, or above 0x7E (DEL and every non-ASCII byte), drops the
    // whole value rather than cleaning it.
    for (unsigned char c : header_value) {
        if ((c < 0x20 || c > 0x7E) && c != '\t') return;
    }
    // Strips spaces and tabs from both ends, so " 1.2.3\t" becomes "1.2.3".
    std::string_view trimmed = header_value;
    while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t')) trimmed.remove_prefix(1);
    while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t')) trimmed.remove_suffix(1);
    // The defaulted <=> compares major, then minor, then patch, so 1.10.0 is newer than 1.9.9. If
    // either text fails to parse, nothing is recorded.
    const auto offered = parse_version_triple(trimmed);
    const auto ours = parse_version_triple(client_version);
    // An equal or older version is never recorded.
    if (!offered || !ours || !(*offered > *ours)) return;

    // Copied into an owned string because the locked callback uses it after the view's checks.
    const std::string value(trimmed);
    const std::string_view field = hint == VersionHint::MinSupported ? "min_supported_hint" : "latest_hint";
    // A look without the lock first: most answers repeat what is stored.
    if (is_string_equal(json_object_get(read_json_object_file(update_file_path(context)), field), value)) return;
    (void)change_update_state(context, [&](JsonObject& state) {
        // The minimum-supported hint is written even when the re-read file already holds it.
        if (hint == VersionHint::MinSupported) {
            json_object_insert(state, field, JsonValue(value));
        } else if (!is_string_equal(json_object_get(state, field), value)) {
            json_object_insert(state, field, JsonValue(value));
            // A newly seen latest version starts its attempts counter at 0.
            json_object_insert(state, "latest_hint_attempts", JsonValue(0));
        }
    });
}

}  // namespace quorvanel
