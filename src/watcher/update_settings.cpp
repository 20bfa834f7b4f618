/*
 * Holds the updater's fixed settings and the readers that decide from the update.json object
 * whether an update check is due now. load_update_settings gathers the built-in release keys, the
 * channel URL and the install method. update_check_due then combines the stored schedule with
 * urgent reasons: a newer announced version with attempts left, or a version below the minimum
 * supported. That minimum comes from the service's hint or from read_stored_manifest. Every reader
 * takes the already-read object and treats a member of the wrong kind as absent.
 */
#include "watcher/update_settings.hpp"

#include <charconv>
#include <cmath>

#include "base/base64.hpp"
#include "base/locations.hpp"
#include "base/pystr.hpp"
#include "base/json_numbers.hpp"
#include "base/version.hpp"
#include "service/origins.hpp"
#include "service/update_hints.hpp"

namespace quorvanel {

namespace {

// Two algorithm-id bytes plus an 8-byte key id plus a 32-byte key, matching the offsets 2 and 10
// that the parser copies from.
constexpr std::size_t release_key_bytes = 42;
// The normal deadline is never further than this past the last check: 15
// minutes plus the largest random delay.
constexpr double check_cap_seconds = 900 + 60;
// Urgent checks are at least this many seconds apart, counted from urgent_checked_at.
constexpr double urgent_interval_seconds = 600;
// How many checks one announced release may cause outside the schedule.
constexpr std::int64_t urgent_attempt_limit = 2;
// The hook set of this client, assumed for a stored manifest without one.
constexpr std::int64_t own_hook_set = 2;

const JsonValue* member(const JsonObject& state, std::string_view key) { return json_object_get(state, key); }

// Null both when the member is absent and when it is not text, so callers need only one test.
const std::string* text_member(const JsonObject& state, std::string_view key) {
    const JsonValue* value = member(state, key);
    return value != nullptr && value->is_string() ? &value->as_string() : nullptr;
}

}  // namespace

// A built-in key text that fails to parse is dropped without error, so public_keys may end up
// empty.
UpdateSettings load_update_settings(const SystemContext& context) {
    UpdateSettings settings;
    settings.current_version = client_version;
    for (std::string_view text : built_in_release_key_texts()) {
        if (auto key = parse_release_public_key(text)) settings.public_keys.push_back(*key);
    }
    auto url = env_var(context, "QUORVANEL_UPDATE_URL");
    // An empty variable falls back to the app origin just as an unset one does; every trailing
    // slash is then stripped, so "base/c//" becomes "base/c".
    settings.base_url = url && !url->empty() ? *url : std::string(public_app_origin()) + "/client";
    while (!settings.base_url.empty() && settings.base_url.back() == '/') settings.base_url.pop_back();
    settings.program_path = context.program_path;
    settings.target = std::string(update_build_target());
    settings.install_method =
        is_installed_copy(context, settings.program_path) ? InstallMethod::installed : InstallMethod::other;
    return settings;
}

Expected<ReleasePublicKey, std::string> parse_release_public_key(std::string_view text) {
    std::optional<std::string> key_line;
    std::size_t start = 0;
    // The loop runs while start <= size, so a last line with no trailing newline is still read;
    // after that line start becomes size + 1 and the loop ends.
    while (start <= text.size() && !key_line) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        // Strips the carriage return of CRLF text before trimming, so Windows-style key files
        // parse the same way.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::string trimmed = py_strip(line);
        if (trimmed.empty() || trimmed.starts_with("untrusted comment:")) continue;
        key_line = std::move(trimmed);
    }
    if (!key_line) return unexpected(std::string("no key line"));
    const auto bytes = base64_decode_strict(*key_line);
    if (!bytes) return unexpected(std::string("the key line is not base64"));
    if (bytes->size() != release_key_bytes) return unexpected(std::string("the key is not 42 bytes long"));
    // Only the first two bytes are the algorithm id; the second may be either case.
    if ((*bytes)[0] != 'E' || ((*bytes)[1] != 'd' && (*bytes)[1] != 'D')) {
        return unexpected(std::string("the key is not an Ed25519 key"));
    }
    ReleasePublicKey key;
    // The key id is bytes 2 to 9 and the key is bytes 10 to 41 of the decoded 42.
    for (std::size_t i = 0; i < key.key_id.size(); ++i) key.key_id[i] = static_cast<std::uint8_t>((*bytes)[2 + i]);
    for (std::size_t i = 0; i < key.key.size(); ++i) key.key[i] = static_cast<std::uint8_t>((*bytes)[10 + i]);
    return key;
}

double update_time_value(const JsonValue* value) { return json_as_float(value); }

bool is_newer_version(std::string_view candidate, std::string_view other) {
    const auto left = parse_version_triple(candidate);
    const auto right = parse_version_triple(other);
    return left && right && *left > *right;
}

bool update_check_due(const JsonObject& state, const UpdateSettings& settings, bool auto_update_enabled,
                      double now) {
    // The deadline is the earlier of next_check_at and checked_at plus the cap; for example,
    // checked_at 1000 and next_check_at 5000 give min(5000, 1960) = 1960. A NaN on either side
    // leaves the other value in place.
    double deadline = update_time_value(member(state, "next_check_at"));
    if (const JsonValue* checked = member(state, "checked_at")) {
        const double cap = update_time_value(checked) + check_cap_seconds;
        if (std::isnan(deadline)) {
            deadline = cap;
        } else if (!std::isnan(cap)) {
            deadline = std::min(deadline, cap);
        }
    }
    // When both values are NaN this comparison is false, so the schedule alone never makes the
    // check due.
    if (now >= deadline) return true;

    // Urgent checks apply only when auto-update is on and the running program is the installed
    // copy.
    if (!auto_update_enabled || settings.install_method != InstallMethod::installed) return false;
    bool urgent = false;
    if (const std::string* hint = text_member(state, "latest_hint")) {
        const JsonValue* attempts = member(state, "latest_hint_attempts");
        bool attempts_left = true;
        // For example, 1 attempt recorded is below the limit of 2, so one is left; with 2 none are
        // left. An integer too big for 64 bits counts as attempts left only when negative.
        if (attempts != nullptr && attempts->is_int()) {
            attempts_left = attempts->as_int() < urgent_attempt_limit;
        } else if (attempts != nullptr && attempts->is_big_int()) {
            attempts_left = attempts->big_int_text().starts_with("-");
        }
        urgent = attempts_left && is_newer_version(*hint, settings.current_version);
    }
    if (!urgent) urgent = is_below_min_supported(state, settings.current_version);
    if (!urgent) return false;
    // An urgent reason still waits 600 s after the last urgent check.
    return now >= update_time_value(member(state, "urgent_checked_at")) + urgent_interval_seconds;
}

bool is_below_min_supported(const JsonObject& state, std::string_view version) {
    // A hint that is not newer does not end the test: the stored manifest is still consulted.
    if (const std::string* hint = text_member(state, "min_supported_hint")) {
        if (is_newer_version(*hint, version)) return true;
    }
    if (const auto manifest = read_stored_manifest(state)) {
        // The manifest's min_supported is trusted only when the manifest's own version parses.
        if (parse_version_triple(manifest->version)) return is_newer_version(manifest->min_supported, version);
    }
    return false;
}

std::optional<StoredManifest> read_stored_manifest(const JsonObject& state) {
    const JsonValue* value = member(state, "manifest");
    if (value == nullptr || !value->is_object()) return std::nullopt;
    const JsonObject& manifest = value->as_object();
    const std::string* version = text_member(manifest, "version");
    const std::string* released_at = text_member(manifest, "released_at");
    // Both texts are required; either one missing or not text means no manifest at all.
    if (version == nullptr || released_at == nullptr) return std::nullopt;
    StoredManifest stored{*version, *released_at, "0.0.0", own_hook_set};
    if (const std::string* min_supported = text_member(manifest, "min_supported")) stored.min_supported = *min_supported;
    // An integer is taken as it is and a boolean as 1 or 0; any other kind keeps the default hook
    // set of 2.
    if (const JsonValue* hook_set = member(manifest, "hook_set")) {
        if (hook_set->is_int()) {
            stored.hook_set = hook_set->as_int();
        } else if (hook_set->is_bool()) {
            stored.hook_set = hook_set->as_bool() ? 1 : 0;
        }
    }
    return stored;
}

bool update_version_skipped(const JsonObject& state, std::string_view version) {
    const JsonValue* skipped = member(state, "skipped");
    // A missing "skipped", or one that is not a list, reads as not skipped.
    if (skipped == nullptr || !skipped->is_array()) return false;
    return json_array_contains_str(skipped->as_array(), version);
}

}  // namespace quorvanel
