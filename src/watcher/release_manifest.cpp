/*
 * Fetches, checks and reads the release channel's files. fetch_update_file makes a bounded GET
 * through the shared HTTP client, but only after the address passes the same origin rule as
 * service addresses. verify_release_signature checks a minisign-style signature text against the
 * listed keys, working on the raw manifest bytes. parse_update_manifest turns the manifest JSON
 * into an UpdateManifest and hands the "files" object to parse_manifest_files, which keeps only
 * well-formed entries. Nothing here keeps state between calls.
 */
#include "watcher/release_manifest.hpp"

#include <chrono>
#include <cmath>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/pystr.hpp"
#include "base/version.hpp"
#include "service/http_client.hpp"
#include "service/origins.hpp"
#include "service/update_hints.hpp"

namespace quorvanel {

namespace {

// The decoded signature line is 2 algorithm bytes, then an 8-byte key id, then a 64-byte Ed25519
// signature: 2 + 8 + 64 = 74.
constexpr std::size_t signature_bytes = 74;
// The global signature is one Ed25519 signature over the 64 signature bytes followed by the
// trusted comment text.
constexpr std::size_t global_signature_bytes = 64;
constexpr std::string_view trusted_comment_prefix = "trusted comment: ";
// The longest time-out a download is given; beyond it the nanosecond count
// would overflow.
constexpr double longest_timeout_seconds = 1.0e9;

UpdateFetchError fetch_failed(std::string message) {
    return UpdateFetchError{UpdateFetchError::Kind::Failed, std::move(message)};
}

// The signature text's lines: split at LF, one CR before each LF dropped.
std::vector<std::string_view> signature_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        // The piece after the last LF is always kept, even when empty: "a\nb\n" gives "a", "b" and
        // "".
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
}



// "YYYY-MM-DDTHH:MM:SSZ" in shape; the digits' ranges are not checked.
bool is_release_time(std::string_view text) {
    // Each 'd' must be an ASCII digit and every other character must match exactly, so a
    // 20-character text with the separators in place passes.
    constexpr std::string_view shape = "dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 'd' ? !is_ascii_digit(text[i]) : text[i] != shape[i]) return false;
    }
    return true;
}

// The pointer is into the parsed JSON object, so it is valid only while that object lives. It is
// null when the member is missing, is not a string, or is not a version triple.
const std::string* version_member(const JsonObject& object, std::string_view key) {
    const JsonValue* value = json_object_get(object, key);
    if (value == nullptr || !value->is_string() || !parse_version_triple(value->as_string())) return nullptr;
    return &value->as_string();
}

// An integer member, a boolean counting as 0 or 1.
std::optional<std::int64_t> integer_member(const JsonObject& object, std::string_view key) {
    const JsonValue* value = json_object_get(object, key);
    if (value == nullptr) return std::nullopt;
    if (value->is_int()) return value->as_int();
    if (value->is_bool()) return value->as_bool() ? 1 : 0;
    return std::nullopt;
}

}  // namespace

Expected<std::string, UpdateFetchError> fetch_update_file(std::string_view url, double timeout_seconds,
                                                          std::uint64_t limit) {
    // Updates obey the rule every service address obeys: HTTPS, or plain
    // HTTP to this machine only.
    const auto address = parse_http_url(url);
    // An empty normalized origin means the origin rule refused the address. Embedded user info is
    // refused as well.
    if (!address || address->has_userinfo || normalize_server_origin(address->origin()).empty()) {
        return unexpected(fetch_failed("the update address must be HTTPS or HTTP to a loopback host"));
    }
    // Written as a negation so that zero, negative values and NaN all fail here.
    if (!(timeout_seconds > 0)) return unexpected(fetch_failed("timed out"));

    HttpClientRequest request;
    request.method = "GET";
    request.url = std::string(url);
    request.headers = {{"User-Agent", std::string("quorvanel-client/") + client_version}};
    // Capping at 1e9 seconds keeps the product at 1e18 nanoseconds, below the int64 limit of about
    // 9.2e18.
    request.timeout = std::chrono::nanoseconds(
        static_cast<std::int64_t>(std::min(timeout_seconds, longest_timeout_seconds) * 1e9));
    // The clamp only matters where size_t is narrower than the limit. The check at the end still
    // compares against the full limit.
    request.max_body = static_cast<std::size_t>(std::min<std::uint64_t>(limit, SIZE_MAX - 1));

    auto answer = shared_http_client().send(request);
    if (!answer) return unexpected(fetch_failed(answer.error().description));
    if (answer->status != 200) return unexpected(fetch_failed("HTTP " + std::to_string(answer->status)));
    if (answer->body_error) {
        if (answer->body_error->too_large) {
            return unexpected(UpdateFetchError{UpdateFetchError::Kind::TooLarge, answer->body_error->description});
        }
        return unexpected(fetch_failed(answer->body_error->description));
    }
    // This repeats the size bound on the body actually received, whatever the client's own limit
    // did.
    if (answer->body.size() > limit) {
        return unexpected(UpdateFetchError{UpdateFetchError::Kind::TooLarge, "the answer is too large"});
    }
    return std::move(answer->body);
}

bool verify_release_signature(std::string_view manifest, std::string_view signature,
                              const std::vector<ReleasePublicKey>& public_keys) {
    if (!is_valid_utf8(signature)) return false;
    const auto lines = signature_lines(signature);
    if (lines.size() < 4) return false;
    const auto signature_line = base64_decode_strict(lines[1]);
    const auto global_line = base64_decode_strict(lines[3]);
    if (!signature_line || signature_line->size() != signature_bytes) return false;
    if (!global_line || global_line->size() != global_signature_bytes) return false;
    if (!lines[2].starts_with(trusted_comment_prefix)) return false;
    const std::string_view trusted_comment = lines[2].substr(trusted_comment_prefix.size());

    const std::string& raw = *signature_line;
    // Any algorithm bytes other than "ED" or "Ed" make the text malformed.
    if (raw[0] != 'E' || (raw[1] != 'D' && raw[1] != 'd')) return false;
    // Only the prehashed form is trusted: a legacy signature is refused even
    // by a listed key.
    if (raw[1] != 'D') return false;
    const std::string_view key_id = std::string_view(raw).substr(2, 8);
    const auto* ed_signature = reinterpret_cast<const std::uint8_t*>(raw.data() + 10);
    const auto* ed_global = reinterpret_cast<const std::uint8_t*>(global_line->data());

    // The BLAKE2b-512 digest is computed at most once, and only if some key's id matches. It is
    // then reused when several listed keys share that id.
    std::optional<std::string> digest;
    for (const ReleasePublicKey& key : public_keys) {
        if (key_id != std::string_view(reinterpret_cast<const char*>(key.key_id.data()), key.key_id.size())) continue;
        if (!digest) {
            const auto bytes = blake2b512_bytes(manifest);
            digest = std::string(bytes.begin(), bytes.end());
        }
        // A prehashed signature signs the manifest's digest, not the manifest bytes. A key whose
        // check fails here lets the loop try the next key with the same id.
        if (!ed25519_verify(key.key.data(), ed_signature, *digest)) continue;
        // This binds the trusted comment to this exact signature, so the comment cannot be moved
        // onto another signature.
        std::string signed_comment(raw.data() + 10, 64);
        signed_comment.append(trusted_comment);
        if (ed25519_verify(key.key.data(), ed_global, signed_comment)) return true;
    }
    return false;
}

std::optional<UpdateManifest> parse_update_manifest(std::string_view bytes) {
    if (!is_valid_utf8(bytes)) return std::nullopt;
    auto parsed = json_loads(bytes);
    // Valid JSON whose root is an array or a scalar is refused.
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const JsonObject& object = parsed->as_object();

    const std::string* version = version_member(object, "version");
    if (version == nullptr) return std::nullopt;
    const JsonValue* released_at = json_object_get(object, "released_at");
    if (released_at == nullptr || !released_at->is_string() || !is_release_time(released_at->as_string())) {
        return std::nullopt;
    }
    const std::string* min_supported = version_member(object, "min_supported");
    if (min_supported == nullptr) return std::nullopt;
    // A boolean hook_set is read as 0 or 1, because integer_member treats booleans that way.
    const auto hook_set = integer_member(object, "hook_set");
    if (!hook_set) return std::nullopt;
    const JsonValue* files = json_object_get(object, "files");
    if (files == nullptr || !files->is_object()) return std::nullopt;

    UpdateManifest manifest;
    manifest.version = *version;
    manifest.released_at = released_at->as_string();
    manifest.min_supported = *min_supported;
    // Bad file entries are dropped rather than failing the whole manifest, so a manifest whose
    // files are all invalid still parses, with an empty list.
    manifest.files = parse_manifest_files(files->as_object());
    manifest.hook_set = *hook_set;
    return manifest;
}

std::vector<UpdateFile> parse_manifest_files(const JsonObject& files) {
    std::vector<UpdateFile> out;
    for (const auto& [target, value] : files) {
        if (!value.is_object()) continue;
        const JsonValue* sha256 = json_object_get(value.as_object(), "sha256");
        if (sha256 == nullptr || !sha256->is_string() || sha256->as_string().size() != 64) continue;
        bool hex = true;
        // Every one of the 64 characters must be a hex digit. A single non-hex character drops the
        // entry.
        for (char c : sha256->as_string()) hex = hex && is_hex_digit(c);
        if (!hex) continue;
        const auto size = integer_member(value.as_object(), "size");
        // The size must be a positive integer, and a boolean true counts as 1. Zero, negative,
        // missing and non-integer sizes drop the entry.
        if (!size || *size <= 0) continue;
        // The hash is lower-cased, so an upper-case hex value in the manifest compares equal to a
        // lower-case digest.
        out.push_back(UpdateFile{target, ascii_lower(sha256->as_string()), *size});
    }
    return out;
}

}  // namespace quorvanel
