/*
 * Runs one self-update check from gate to decision. It stops early without release keys or when no
 * check is due, then takes the update lock and re-reads update.json under it before acting. The
 * next schedule is written before any network request; then the manifest and its signature are
 * fetched and verified, and a manifest older than the stored one is refused. Only after those
 * checks is the manifest stored, after which the result is up to date, skipped, available, or
 * handed to download_and_stage_update. Each state change goes through change_update_state and its
 * result is ignored.
 */
#include "watcher/update_check.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "base/locations.hpp"
#include "base/locks.hpp"
#include "base/logging.hpp"
#include "base/pypath.hpp"
#include "base/random_source.hpp"
#include "base/safe_files.hpp"
#include "base/state_files.hpp"
#include "base/system.hpp"
#include "base/timestamps.hpp"
#include "base/version.hpp"
#include "service/update_hints.hpp"

namespace quorvanel {

namespace {

// The time limit, in seconds, for each of the two downloads.
constexpr double manifest_timeout_seconds = 5;
// Byte caps for the manifest and its signature; a response over either cap comes back as TooLarge,
// which check_for_update reports as "manifest too large".
constexpr std::uint64_t manifest_limit = 65536;
constexpr std::uint64_t signature_limit = 4096;
// The base gap between checks; with up to 60 s of jitter the next check falls 900 to 960 s after
// this one.
constexpr double check_interval_seconds = 900;
constexpr double check_jitter_seconds = 60;

// Removes the staged file the last update's helper ran from, unless this
// process is running from it. Every failure is ignored.
void remove_left_over_partial(const UpdateSettings& settings) {
    // Only an installed copy whose settings version equals the built-in client_version cleans up;
    // the partial path is derived from the program's folder and that version.
    if (settings.install_method != InstallMethod::installed || settings.current_version != client_version) return;
    const std::string partial = partial_download_path(path_dirname(settings.program_path), settings.current_version);
    const auto running = running_executable_path();
    // Without the running executable's path or its identity the comparison cannot be made, so
    // nothing is removed.
    if (!running) return;
    const auto running_identity = path_identity(*running);
    if (!running_identity) return;
    // The same volume serial and file index mean the partial file is the very file this process
    // runs from. When the partial has no identity, for example because it is absent, the
    // comparison is skipped and remove_file's failure is ignored.
    if (const auto partial_identity = path_identity(partial)) {
        if (partial_identity->volume_serial == running_identity->volume_serial &&
            partial_identity->file_index == running_identity->file_index) {
            return;
        }
    }
    staging_platform::remove_file(partial);
}

JsonObject read_state(const SystemContext& context) {
    return read_json_object_file(state_file_path(context, update_state_file_name));
}

// A missing or non-string latest_hint counts as not newer.
bool hint_newer(const JsonObject& state, std::string_view current) {
    const JsonValue* hint = json_object_get(state, "latest_hint");
    return hint != nullptr && hint->is_string() && is_newer_version(hint->as_string(), current);
}

// The random part of the schedule: 0 to 60 s. Without the system's
// generator the fraction of the current second stands in: the delay only
// spreads the clients' checks over the minute.
double schedule_jitter(double now) {
    // u spans the full 32-bit range, so u = 0 gives 0 s and u = 4294967295 gives 60 s. In the
    // fallback, now = 100.25 gives u = 1073741823 and about 15 s; a non-finite now gives 0 s.
    std::uint32_t u = 0;
    if (!random_bytes(&u, sizeof u)) {
        const double fraction = std::isfinite(now) ? now - std::floor(now) : 0.0;  // 0 <= fraction < 1
        u = static_cast<std::uint32_t>(fraction * 4294967295.0);
    }
    return check_jitter_seconds * static_cast<double>(u) / 4294967295.0;
}

// The stored count may be an int or a bool (true as 1, false as 0); anything else starts from 0.
// The increment stops at the int64 maximum so it cannot overflow: an absent count gives 1, and 3
// gives 4.
std::int64_t next_attempt_count(const JsonValue* attempts) {
    std::int64_t previous = 0;
    if (attempts != nullptr && attempts->is_int()) previous = attempts->as_int();
    if (attempts != nullptr && attempts->is_bool()) previous = attempts->as_bool() ? 1 : 0;
    return previous == std::numeric_limits<std::int64_t>::max() ? previous : previous + 1;
}

}  // namespace

UpdateCheckOutcome check_for_update(SystemContext& context, const UpdateSettings& settings, bool forced,
                                    const UpdateProgress& progress) {
    // Without a key no manifest can be verified: asking the server would only
    // record a bad signature every quarter of an hour, forever.
    if (settings.public_keys.empty()) return UpdateCheckOutcome::no_release_key();
    const std::string& current = settings.current_version;
    // The left-over cleanup runs on every call that has a key, due or not.
    remove_left_over_partial(settings);

    const double now = epoch_seconds_now();
    const bool auto_update_enabled = !auto_update_disabled(context);
    // This first due test reads the state without the lock, so a cycle that is not due returns
    // without contending for it.
    if (!forced && !update_check_due(read_state(context), settings, auto_update_enabled, now)) {
        return UpdateCheckOutcome::not_due();
    }

    // take_update_lock retries only briefly; a lock held elsewhere ends the check as busy instead
    // of waiting.
    auto update_lock = take_update_lock(context);
    if (!update_lock) return UpdateCheckOutcome::busy();

    // The state is read again under the lock and the due test repeated, because another process
    // may have checked between the first read and taking the lock; this locked copy is the one the
    // rest of the check uses.
    const JsonObject state = read_state(context);
    if (!forced && !update_check_due(state, settings, auto_update_enabled, now)) return UpdateCheckOutcome::not_due();
    const bool hint_is_newer = hint_newer(state, current);
    const bool below_minimum = is_below_min_supported(state, current);

    // The schedule is written before the server is asked, so that a failing
    // server is retried on the normal schedule, not at every watch cycle.
    (void)change_update_state(context, [&](JsonObject& file) {
        json_object_insert(file, "checked_at", JsonValue(now));
        json_object_insert(file, "next_check_at", JsonValue(now + check_interval_seconds + schedule_jitter(now)));
        // A check is marked urgent when a newer version was hinted or the current one is below the
        // minimum supported; only hinted checks advance the attempt counter.
        if (hint_is_newer || below_minimum) json_object_insert(file, "urgent_checked_at", JsonValue(now));
        if (hint_is_newer) {
            json_object_insert(file, "latest_hint_attempts",
                               JsonValue(next_attempt_count(json_object_get(file, "latest_hint_attempts"))));
        }
    });

    const std::string manifest_url = settings.base_url + "/manifest.json";
    auto manifest_bytes = fetch_update_file(manifest_url, manifest_timeout_seconds, manifest_limit);
    // The signature starts as an error so that a failed manifest download skips the signature
    // request; fetch_error then reports the manifest's failure before the signature's.
    Expected<std::string, UpdateFetchError> signature_bytes = unexpected(UpdateFetchError{});
    if (manifest_bytes) signature_bytes = fetch_update_file(manifest_url + ".minisig", manifest_timeout_seconds, signature_limit);
    const UpdateFetchError* fetch_error = !manifest_bytes ? &manifest_bytes.error()
                                          : !signature_bytes ? &signature_bytes.error()
                                                             : nullptr;
    if (fetch_error != nullptr) {
        // An oversized file is logged as an invalid manifest and any other fetch failure as
        // unreachable; neither records a result in update.json.
        if (fetch_error->kind == UpdateFetchError::Kind::TooLarge) {
            log_event(context, "update_manifest_invalid", {});
            return UpdateCheckOutcome::error("manifest too large");
        }
        log_event(context, "update_unreachable", {});
        return UpdateCheckOutcome::error(fetch_error->message);
    }

    // The signature is checked before parsing, so unverified bytes never reach the parser; the
    // result is recorded with version "unknown" because no version has been read yet.
    if (!verify_release_signature(*manifest_bytes, *signature_bytes, settings.public_keys)) {
        progress("   \xE2\x9C\x97 the manifest's signature does not match this client's release keys: nothing installed");
        record_update_result(context, UpdateResult::update_bad_signature, "unknown");
        return UpdateCheckOutcome::failed(UpdateResult::update_bad_signature);
    }
    const auto manifest = parse_update_manifest(*manifest_bytes);
    if (!manifest) {
        log_event(context, "update_manifest_invalid", {});
        return UpdateCheckOutcome::error("invalid manifest");
    }

    // A manifest released earlier than the stored one, or naming a lower version, is refused: with
    // 1.4.0 stored, a signed 1.3.9 manifest ends as replayed. Equal dates and versions pass. Both
    // released_at values are strings, compared character by character.
    if (const auto stored = read_stored_manifest(state)) {
        if (manifest->released_at < stored->released_at || is_newer_version(stored->version, manifest->version)) {
            log_event(context, "update_manifest_replayed", {{"version", manifest->version}});
            progress("   \xC2\xB7 ignored: a signed manifest older than the one already seen (" + stored->version + ")");
            return UpdateCheckOutcome::replayed();
        }
    }

    (void)change_update_state(context, [&](JsonObject& file) {
        // Storing the manifest drops the hints it answers (min_supported_hint, latest_hint and its
        // attempt counter); "available" stays set only while the manifest's version is newer than
        // current.
        json_object_insert(file, "manifest",
                           JsonValue(json_object_from_entries({{"version", JsonValue(manifest->version)},
                                                               {"released_at", JsonValue(manifest->released_at)},
                                                               {"min_supported", JsonValue(manifest->min_supported)},
                                                               {"hook_set", JsonValue(manifest->hook_set)}})));
        json_object_remove(file, "min_supported_hint");
        json_object_remove(file, "latest_hint");
        json_object_remove(file, "latest_hint_attempts");
        if (is_newer_version(manifest->min_supported, current)) json_object_insert(file, "urgent_checked_at", JsonValue(now));
        if (is_newer_version(manifest->version, current)) {
            json_object_insert(file, "available", JsonValue(manifest->version));
        } else {
            json_object_remove(file, "available");
        }
    });
    // Only the first ten characters of released_at are printed.
    progress("   latest      " + manifest->version + " (signed, released " + manifest->released_at.substr(0, 10) + ")");

    // Decision order: not newer gives up_to_date, a skipped version gives skipped, and only an
    // installed copy may download and stage, then only when forced or auto-update is on; any other
    // copy just reports available.
    if (!is_newer_version(manifest->version, current)) return UpdateCheckOutcome::up_to_date();
    if (update_version_skipped(state, manifest->version)) return UpdateCheckOutcome::skipped(manifest->version);
    if (settings.install_method == InstallMethod::installed) {
        if (forced || auto_update_enabled) return download_and_stage_update(context, settings, *manifest, progress);
        return UpdateCheckOutcome::available(manifest->version, UpdateAvailableReason::auto_update_off);
    }
    return UpdateCheckOutcome::available(manifest->version, UpdateAvailableReason::not_installed_copy);
}

}  // namespace quorvanel
