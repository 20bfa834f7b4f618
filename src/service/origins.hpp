// Server origins and the URL encoders of request paths and queries.
//
// One service origin is written in many places (sign-ins, the outbox, routing
// caches, cursor keys, credential digests), so it is made canonical once here:
// scheme and host in lower case, no user information, path, query, fragment or
// trailing "/", and a port only when it is not the scheme's default. Only
// HTTPS, or HTTP to a loopback host, is accepted, so that no credential ever
// travels in the clear.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanel {

// The public service's origins, settings of the build, each in canonical form.
// The app origin is where users sign in and the default server origin.
std::string_view public_app_origin();
std::string_view public_apex_origin();
std::string_view public_www_origin();

// What callers show when normalize_server_origin refuses an origin.
inline constexpr std::string_view origin_rule_text =
    "Use an HTTPS server origin or an HTTP loopback origin without credentials, a path, query or "
    "fragment.";

// The canonical origin, or the empty text when the origin rule refuses the
// input. The apex and www origins of the public service give the app origin.
std::string normalize_server_origin(std::string_view text);

// True for port 80 with "http" and 443 with "https".
bool is_default_port(std::uint32_t port, std::string_view scheme);

// The origin followed by the other origins under which entries for the same
// server may have been stored (for the public app origin: apex, then www).
std::vector<std::string> server_origin_aliases(std::string_view origin);

// One query pair; a pair without a value, or with an empty one, is left out.
struct QueryPair {
    std::string key;
    std::optional<std::string> value;
};

// The query text (without "?") of the pairs that have a non-empty value.
std::string encode_query(const std::vector<QueryPair>& pairs);

// "key=value", both sides form-encoded.
std::string form_encode_pair(std::string_view key, std::string_view value);

// application/x-www-form-urlencoded: unreserved ASCII kept, space as "+",
// every other byte as "%XX".
std::string form_urlencode(std::string_view text);

// As form_urlencode, but the space too becomes "%20": safe as one path
// segment or query value.
std::string percent_encode_component(std::string_view text);

// "?workspace=<id>", or "?" alone for an empty id.
std::string workspace_query_suffix(std::string_view workspace_id);

}  // namespace quorvanel
