// The HTTP client shared by every service request of the process.
//
// HTTP/1.1, TLS with the system's certificate verification (never switched
// off), proxies taken from the standard environment variables by rules of our
// own, one overall time-out per request, answers capped at 10 MiB, and
// redirects followed by our own loop rather than the library's, so that every
// hop is checked the same way on both platforms: each target must pass the
// origin rule, "Authorization" never goes to another origin, and a body is
// never resent to another origin.
//
// The platform part (libcurl, WinHTTP) makes one exchange at a time; all the
// policy lives in http_client.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/process.hpp"
#include "base/result.hpp"

namespace quorvanel {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The largest answer body read: 10 MiB.
inline constexpr std::size_t http_max_body_bytes = 10 * 1024 * 1024;
// The most redirects one request follows; one more is a failure.
inline constexpr int http_max_redirects = 10;

struct HttpClientRequest {
    // Sent as given ("GET", "POST").
    std::string method;
    // An absolute http or https address.
    std::string url;
    // Sent in this order; a name may repeat.
    HttpHeaders headers;
    // None: no body at all. Present, even empty: sent with its length.
    std::optional<std::string> body;
    // Covers the whole exchange, every redirect hop and the complete body.
    std::chrono::nanoseconds timeout{std::chrono::seconds(60)};
    // The largest body read; one byte more is a body error marked too_large.
    std::size_t max_body = http_max_body_bytes;
};

struct HttpClientError {
    enum class Kind {
        // The time-out ran out.
        TimedOut,
        // Anything else: connection, TLS, proxy, redirects, a request that
        // cannot be built, an answer too large.
        Failed,
    };
    Kind kind = Kind::Failed;
    // The client's description of the failure, for "Could not reach {}: {}".
    std::string description;
    // A Failed body error because the answer was longer than the request's
    // max_body (downloads tell this apart from a broken connection).
    bool too_large = false;

    static HttpClientError timed_out() { return {Kind::TimedOut, "timed out"}; }
    static HttpClientError failed(std::string text) { return {Kind::Failed, std::move(text)}; }
    // "the answer is larger than 10 MiB" for the standard limit, else the
    // limit in bytes.
    static HttpClientError body_too_large(std::size_t max_body);
};

struct HttpClientResponse {
    std::uint16_t status = 0;
    // The answer's headers in order, as sent.
    HttpHeaders headers;
    // The raw body bytes; complete only when body_error is none.
    std::string body;
    // Set when the status and headers arrived but the body could not be read
    // whole (time-out, connection lost, more than 10 MiB): the answer counts
    // for what its headers say, but its body must not be used.
    std::optional<HttpClientError> body_error;
    // The address that gave this answer (after redirects).
    std::string url;
};

using HttpClientResult = Expected<HttpClientResponse, HttpClientError>;

// The value of the first header of that name (ASCII case ignored), or none.
std::optional<std::string_view> find_http_header(const HttpHeaders& headers, std::string_view name);

// ---- Addresses --------------------------------------------------------------

// An absolute http or https address taken apart.
struct HttpUrl {
    std::string scheme;    // "http" or "https", lower case
    std::string userinfo;  // before "@", empty when none
    bool has_userinfo = false;
    std::string host;      // lower case; an IPv6 literal keeps its brackets
    std::optional<std::uint16_t> port;  // as written; none when absent or empty
    std::string path;      // "/" when the address has no path
    std::optional<std::string> query;   // without "?"

    std::uint16_t effective_port() const;
    // The host without the brackets of an IPv6 literal.
    std::string bare_host() const;
    // scheme://host[:port], the port only when not the scheme's default.
    std::string origin() const;
    // path[?query]: the request target.
    std::string target() const;
    // The whole address (without user information and fragment).
    std::string text() const;
};

// Parses an absolute http or https address; none for anything else,
// including addresses with white space or control characters in them.
std::optional<HttpUrl> parse_http_url(std::string_view text);

// Resolves a redirect's Location against the address that answered
// (RFC 3986 reference resolution; the fragment is dropped). None when the
// result is not an absolute http or https address.
std::optional<HttpUrl> resolve_http_reference(const HttpUrl& base, std::string_view reference);

// Whether the header name is an HTTP token and the value holds no control
// character other than the tab (CR, LF and NUL above all).
bool is_valid_header_name(std::string_view name);
bool is_valid_header_value(std::string_view value);

// ---- Proxies ----------------------------------------------------------------

// The proxy variables as the process found them.
struct ProxyEnvironment {
    std::optional<std::string> all_proxy;
    std::optional<std::string> https_proxy;
    std::optional<std::string> http_proxy;
    std::optional<std::string> no_proxy;
};

// Reads ALL_PROXY, HTTPS_PROXY, HTTP_PROXY and NO_PROXY from the process
// environment, the lower-case spelling before the upper-case one; empty
// values count as absent.
ProxyEnvironment proxy_environment_from_process();

struct ProxyServer {
    std::string scheme;  // "http" (the only kind both platforms speak)
    std::string host;    // as in HttpUrl
    std::uint16_t port = 0;
    std::string username;  // percent-decoded; empty when none
    std::string password;
};

// The proxy for an address: HTTPS_PROXY (https) or HTTP_PROXY (http), else
// ALL_PROXY; none when none is set, when NO_PROXY covers the host, or when
// the host is a loopback address. A proxy variable that cannot be read is an
// error text (the request then fails instead of going direct).
Expected<std::optional<ProxyServer>, std::string> select_proxy(const ProxyEnvironment& environment,
                                                               const HttpUrl& url);

// Whether a NO_PROXY list ("," or white space separated: "*", host names
// matching themselves and their sub-domains, an optional leading ".", an
// optional ":port", IP addresses and IPv4/IPv6 prefixes in CIDR notation)
// covers the address.
bool no_proxy_matches(std::string_view no_proxy, const HttpUrl& url);

// ---- The client ------------------------------------------------------------

// Whether a request may go out on a connection kept from an earlier one:
// only a GET, the one request safe to send twice. An HTTP library may send a
// request again, unasked, when a kept connection turns out to be dead before
// the answer begins (libcurl does), but the server may have received and
// acted on it by then. Any other request gets a connection of its own, and a
// connection lost under it is a failed request like any other. The platform
// parts ask it for every hop: a redirect may turn a POST into a GET.
bool may_reuse_connection(std::string_view method);

// One hop as the platform part sees it: no redirects, no policy.
struct HttpExchange {
    std::string method;
    HttpUrl url;
    HttpHeaders headers;
    std::optional<std::string> body;
    std::optional<ProxyServer> proxy;
    SteadyTime deadline;
    std::size_t max_body = http_max_body_bytes;
};

// The platform part: makes one exchange, returning every status as an
// answer. Shared by all threads; implementations may keep idle connections,
// but send an exchange on one only when may_reuse_connection allows it.
class HttpBackend {
public:
    virtual ~HttpBackend() = default;
    virtual HttpClientResult exchange(const HttpExchange& exchange) = 0;
};

// libcurl or WinHTTP (http_client_posix.cpp, http_client_windows.cpp).
std::unique_ptr<HttpBackend> make_platform_http_backend();

// Whether the platform's HTTP library costs a noticeable time at its first
// use (libcurl is loaded then), and that preparation itself.
bool platform_http_has_warm_up();
void warm_up_platform_http();

class HttpClient {
public:
    HttpClient(std::unique_ptr<HttpBackend> backend, ProxyEnvironment proxies);

    // Sends the request, following redirects. Every status is an answer.
    HttpClientResult send(const HttpClientRequest& request);

private:
    std::unique_ptr<HttpBackend> backend_;
    ProxyEnvironment proxies_;
};

// The client of this process, built on first use from the platform backend
// and the process's proxy variables; kept until the process ends.
HttpClient& shared_http_client();

}  // namespace quorvanel
