/*
 * Turns a typed server address into the one canonical origin under which sign-ins and caches are
 * kept, and encodes text for request paths and queries. normalize_server_origin trims the input
 * and refuses anything beyond a scheme and an authority. It splits host from port with the shared
 * split_authority_host, then checks host, scheme and port in that order, and folds the public apex
 * and www origins onto the app origin. server_origin_aliases goes the other way, listing those
 * spellings for lookups. Every encoder runs through one byte loop that differs only in how a space
 * is written.
 */
#include "service/origins.hpp"

#include "base/ip_address.hpp"
#include "base/pystr.hpp"
#include "service/identity.hpp"

namespace quorvanel {
namespace {

// A URI scheme starts with a letter, then letters, digits, "+", "-" or "."; "git+ssh" passes,
// while "1http", "+x" and the empty text do not.
bool is_scheme_text(std::string_view scheme) {
    if (scheme.empty()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        const char c = scheme[i];
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (!(alpha || (i > 0 && (digit || c == '+' || c == '-' || c == '.')))) return false;
    }
    return true;
}

// A port of one or more decimal digits whose value lies in 0..65535; leading
// zeros are read away ("0443" is 443).
std::optional<std::uint32_t> parse_port(std::string_view text) {
    // Checking after each digit stops the value as soon as it passes 65535, so no run of digits
    // can overflow the 32-bit accumulator; "65536" fails on its last digit, and "" or "+443" fail
    // outright.
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return value;
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

enum class SpaceAs { Plus, Escape };

// Each byte outside the unreserved set becomes "%" and two uppercase hex digits, high nibble
// first; reading bytes as unsigned makes a UTF-8 byte such as 0xC3 give "%C3" rather than a
// negative index into kHexDigits.
std::string url_encode(std::string_view text, SpaceAs space) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '.' || c == '_' || c == '~';
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ' && space == SpaceAs::Plus) {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHexDigits[c >> 4]);
            out.push_back(kHexDigits[c & 0x0F]);
        }
    }
    return out;
}

}  // namespace

std::string_view public_app_origin() { return QV_PUBLIC_APP_ORIGIN; }
std::string_view public_apex_origin() { return QV_PUBLIC_APEX_ORIGIN; }
std::string_view public_www_origin() { return QV_PUBLIC_WWW_ORIGIN; }

bool is_default_port(std::uint32_t port, std::string_view scheme) {
    return (port == 80 && scheme == "http") || (port == 443 && scheme == "https");
}

std::string normalize_server_origin(std::string_view input) {
    const std::string trimmed = trim_unicode_whitespace(input);
    std::string_view text = trimmed;
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    // A fragment, or any space or control byte left after trimming, refuses the whole input rather
    // than being cut away.
    if (text.find('#') != std::string_view::npos) return {};
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7F) return {};
    }

    // An origin is a scheme and an authority and nothing after them: with the
    // trailing "/" gone, any "/" or "?" left is a path or a query.
    const std::size_t sep = text.find("://");
    if (sep == std::string_view::npos) return {};
    const std::string_view scheme_text = text.substr(0, sep);
    if (!is_scheme_text(scheme_text)) return {};
    const std::string_view authority = text.substr(sep + 3);
    if (authority.empty()) return {};
    if (authority.find_first_of("/?") != std::string_view::npos) return {};
    // Any "@" means user information, which a canonical origin never holds, so it is refused
    // rather than stripped.
    if (authority.find('@') != std::string_view::npos) return {};
    const auto split = split_authority_host(authority);
    if (!split) return {};

    const std::string scheme = ascii_lower(scheme_text);
    const std::string host = ascii_lower(split->host);
    // Lowercasing comes before the host check, so "EXAMPLE.com" is accepted and stored as
    // "example.com".
    if (!is_valid_remote_host(host)) return {};
    if (!(scheme == "https" || (scheme == "http" && is_loopback_host(host)))) return {};

    std::string origin = scheme + "://" + host;
    if (split->port) {
        // A port that is no number from 0 to 65535 is refused rather than
        // dropped, so that a typo never silently turns into another server.
        const auto port = parse_port(*split->port);
        if (!port) return {};
        if (!is_default_port(*port, scheme)) {
            origin += ':';
            origin += std::to_string(*port);
        }
    }
    // The apex and www origins are the same server as the app origin, so either one is stored as
    // the app origin.
    if (equals_ignore_ascii_case(origin, public_www_origin()) ||
        equals_ignore_ascii_case(origin, public_apex_origin())) {
        return std::string(public_app_origin());
    }
    return origin;
}

std::vector<std::string> server_origin_aliases(std::string_view origin) {
    // The given origin always comes first; only the public app origin gains the apex and www
    // spellings, so a caller trying each in turn reads the canonical key before the others.
    std::vector<std::string> aliases{std::string(origin)};
    if (origin == public_app_origin()) {
        aliases.emplace_back(public_apex_origin());
        aliases.emplace_back(public_www_origin());
    }
    return aliases;
}

std::string form_urlencode(std::string_view text) { return url_encode(text, SpaceAs::Plus); }

std::string percent_encode_component(std::string_view text) { return url_encode(text, SpaceAs::Escape); }

std::string form_encode_pair(std::string_view key, std::string_view value) {
    return form_urlencode(key) + "=" + form_urlencode(value);
}

std::string encode_query(const std::vector<QueryPair>& pairs) {
    std::string query;
    for (const QueryPair& pair : pairs) {
        // Pairs without a value are skipped before the separator is added, so the result never
        // starts or ends with "&" and is empty when no pair has a value.
        if (!pair.value || pair.value->empty()) continue;
        if (!query.empty()) query += '&';
        query += form_encode_pair(pair.key, *pair.value);
    }
    return query;
}

std::string workspace_query_suffix(std::string_view workspace_id) {
    // An empty id is dropped by encode_query, which leaves "?" alone.
    return "?" + encode_query({QueryPair{"workspace", std::string(workspace_id)}});
}

}  // namespace quorvanel
