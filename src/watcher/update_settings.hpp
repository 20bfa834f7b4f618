// The updater's fixed settings and the readers of update.json that decide
// whether an update check is due and what the last verified release said.
//
// update.json is shared with the request layer (service/update_hints), which
// stores the service's version hints and reports update results; every
// writer changes it under the named lock "update.json". The readers here
// take the file's object as it was read and never fail: a member of the
// wrong kind reads as absent.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core.hpp"
#include "base/pyjson.hpp"
#include "base/result.hpp"

namespace quorvanel {

// A release-signing public key of the minisign format: the key id that
// signatures name, and the Ed25519 key.
struct ReleasePublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
    friend bool operator==(const ReleasePublicKey&, const ReleasePublicKey&) = default;
};

enum class InstallMethod {
    // The running program is the per-user installed copy.
    installed,
    other,
};

struct UpdateSettings {
    std::string current_version;
    // The keys that may sign a release, in their built-in order.
    std::vector<ReleasePublicKey> public_keys;
    // The update channel's base URL, without trailing "/".
    std::string base_url;
    std::string program_path;
    // The name under which this build's binary is listed in a manifest.
    std::string target;
    InstallMethod install_method = InstallMethod::other;
};

// The two release key texts the program was built with, in order; either may
// be empty (a build without keys verifies no release).
std::array<std::string_view, 2> built_in_release_key_texts();

// The name of this build's binary in a release manifest.
std::string_view update_build_target();

// Builds the settings for this run: the built-in keys that parse, the base
// URL from QUORVANEL_UPDATE_URL or the app origin + "/client", and whether
// the running program is the installed copy. Never fails.
UpdateSettings load_update_settings(const SystemContext& context);

// Reads a minisign public-key text (or just its key line): the first line
// that is neither empty nor an untrusted comment must be base64 of 42 bytes,
// the algorithm id "Ed" (or "ED"), the key id and the key. The error is a
// short description of what is wrong.
Expected<ReleasePublicKey, std::string> parse_release_public_key(std::string_view text);

// A time member of update.json, read leniently: a number as it is, a boolean
// as 1 or 0, a text as the decimal number it holds (0 when it holds none);
// absent, null, lists, objects and integers beyond 64 bits read as 0.
double update_time_value(const JsonValue* value);

// Whether both texts are versions and the first is the newer one.
bool is_newer_version(std::string_view candidate, std::string_view other);

// Whether the check schedule (or an urgent reason) makes a check due now.
bool update_check_due(const JsonObject& state, const UpdateSettings& settings, bool auto_update_enabled,
                      double now);

// Whether the version is below the service's minimum-supported hint or, with
// no usable hint, below the stored manifest's min_supported.
bool is_below_min_supported(const JsonObject& state, std::string_view version);

// The last verified manifest, as stored without its file list.
struct StoredManifest {
    std::string version;
    std::string released_at;
    std::string min_supported;
    std::int64_t hook_set = 0;
};

// None unless "manifest" is an object with text "version" and "released_at";
// a missing "min_supported" reads as "0.0.0", a missing "hook_set" as 2.
std::optional<StoredManifest> read_stored_manifest(const JsonObject& state);

// Whether "skipped" lists the version.
bool update_version_skipped(const JsonObject& state, std::string_view version);

}  // namespace quorvanel
