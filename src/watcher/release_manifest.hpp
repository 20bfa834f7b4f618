// The update channel as the client reads it: the signed release manifest,
// its minisign signature, and the bounded download through which both and
// the release binaries are fetched. Nothing here writes local state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/pyjson.hpp"
#include "base/result.hpp"
#include "watcher/update_settings.hpp"

namespace quorvanel {

// One build's binary in a release.
struct UpdateFile {
    std::string target;
    // 64 lower-case hexadecimal digits.
    std::string sha256;
    std::int64_t size = 0;
    friend bool operator==(const UpdateFile&, const UpdateFile&) = default;
};

struct UpdateManifest {
    std::string version;
    // "YYYY-MM-DDTHH:MM:SSZ" in shape.
    std::string released_at;
    std::string min_supported;
    // The valid file entries, in the manifest's order.
    std::vector<UpdateFile> files;
    std::int64_t hook_set = 0;
};

// Why a download gave no body.
struct UpdateFetchError {
    enum class Kind {
        // The body was longer than the limit.
        TooLarge,
        // No answer, a time-out, a status other than 200, or a broken body.
        Failed,
    };
    Kind kind = Kind::Failed;
    // "HTTP 404" for a status; the transport's description otherwise.
    std::string message;
};

// GETs the URL with the client's user agent and nothing else of the
// service's request set-up (no token, no client headers): one time-out over
// the whole exchange, at most `limit` bytes of body, redirects followed as
// for service requests. An address that is neither HTTPS nor HTTP to a
// loopback host fails without a request.
Expected<std::string, UpdateFetchError> fetch_update_file(std::string_view url, double timeout_seconds,
                                                          std::uint64_t limit);

// Whether the signature text is a prehashed minisign signature of the
// manifest bytes, with a valid signature of its trusted comment, by one of
// the keys. A legacy (not prehashed) signature is never accepted.
bool verify_release_signature(std::string_view manifest, std::string_view signature,
                              const std::vector<ReleasePublicKey>& public_keys);

// The manifest, or none when it breaks a rule (invalid file entries are
// dropped instead).
std::optional<UpdateManifest> parse_update_manifest(std::string_view bytes);

// The valid entries of a manifest's "files" object, in order.
std::vector<UpdateFile> parse_manifest_files(const JsonObject& files);

}  // namespace quorvanel
