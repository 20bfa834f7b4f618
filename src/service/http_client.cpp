/*
 * Sends HTTP requests through a platform backend and supplies the address and proxy handling
 * around it. Addresses are parsed strictly as http or https, redirect references are resolved by
 * RFC 3986 rules, and the proxy for each hop comes from the all_proxy, https_proxy, http_proxy and
 * no_proxy environment values. `HttpClient::send` checks the headers, parses the first address,
 * then loops: it picks a proxy, lets the backend exchange, and follows a redirect only after
 * checking the new target, rewriting the method and dropping Authorization when the origin
 * changes. One shared client, built on first use, serves the program.
 */
#include "service/http_client.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/ip_address.hpp"
#include "base/locations.hpp"
#include "base/pystr.hpp"
#include "service/origins.hpp"

namespace quorvanel {

namespace {

// ASCII letters only, independent of the locale.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Strips only spaces and tabs, the optional whitespace of HTTP; other controls are kept.
std::string_view trim_ows(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Percent-encodes the bytes an address may not hold as they are (space and
// everything outside ASCII); other control characters make it unusable.
std::optional<std::string> encode_loose_bytes(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        // A tab, line break or other control anywhere refuses the whole text instead of being
        // encoded.
        if (c < 0x20 || c == 0x7F) return std::nullopt;
        // "a b" becomes "a%20b" and a byte 0xC3 becomes "%C3"; printable ASCII passes unchanged.
        if (c == ' ' || c >= 0x80) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// A letter, then letters, digits, "+", "-" or "." up to a colon: "https:x" is true, "/a:b" and
// "a/b:c" are false, and "abc" with no colon is false.
bool has_scheme(std::string_view text) {
    if (text.empty() || !is_alpha(text[0])) return false;
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ':') return true;
        if (!is_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return false;
}

// RFC 3986 section 5.2.4.
std::string remove_dot_segments(std::string_view input) {
    // "/a/b/../c/./d" becomes "/a/c/d": each loop either drops a dot segment from the front of
    // `in` or moves one segment into `out`.
    std::string in(input);
    std::string out;
    while (!in.empty()) {
        if (in.rfind("../", 0) == 0) {
            in.erase(0, 3);
        } else if (in.rfind("./", 0) == 0) {
            in.erase(0, 2);
        } else if (in.rfind("/./", 0) == 0) {
            in.erase(0, 2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.rfind("/../", 0) == 0 || in == "/..") {
            in = in == "/.." ? std::string("/") : in.substr(3);
            // Removes the last segment already output with its slash; when `out` holds no slash it
            // becomes empty.
            const auto slash = out.rfind('/');
            out.erase(slash == std::string::npos ? 0 : slash);
        } else if (in == "." || in == "..") {
            in.clear();
        } else {
            const std::size_t start = in[0] == '/' ? 1 : 0;
            const std::size_t next = in.find('/', start);
            const std::size_t n = next == std::string::npos ? in.size() : next;
            out.append(in, 0, n);
            in.erase(0, n);
        }
    }
    return out;
}

bool is_reg_name_char(char c) {
    // "%" is accepted as a plain character here; escapes are not checked.
    return is_alpha(c) || is_ascii_digit(c) || std::strchr("-._~!$&'()*+,;=%", c) != nullptr;
}

std::optional<std::uint16_t> parse_port_digits(std::string_view text) {
    // At most five digits fit an unsigned before the range check; "65536" and "" are refused, "0"
    // is accepted.
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (!is_ascii_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// host[:port] of an authority (no user information). An IPv6 literal keeps
// its brackets. False when the text is not a usable host and port.
bool parse_host_port(std::string_view text, std::string& host, std::optional<std::uint16_t>& port) {
    std::string_view port_text;
    bool has_port = false;
    // A bracketed IPv6 host keeps its brackets and is lowercased; anything after "]" other than
    // ":port" refuses the text, as in "[::1]x".
    if (!text.empty() && text[0] == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return false;
        const std::string_view inner = text.substr(1, close - 1);
        if (!parse_ipv6_text(inner)) return false;
        host = ascii_lower(text.substr(0, close + 1));
        std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return false;
            has_port = true;
            port_text = rest.substr(1);
        }
    } else {
        const auto colon = text.find(':');
        std::string_view name = text.substr(0, colon);
        if (colon != std::string_view::npos) {
            has_port = true;
            port_text = text.substr(colon + 1);
            // A second colon refuses the text, so an unbracketed IPv6 address such as "::1" is
            // never taken as a host.
            if (port_text.find(':') != std::string_view::npos) return false;
        }
        if (name.empty()) return false;
        for (char c : name) {
            if (!is_reg_name_char(c)) return false;
        }
        host = ascii_lower(name);
    }
    port.reset();
    // A colon with nothing after it, as in "host:", counts as no port.
    if (has_port && !port_text.empty()) {
        port = parse_port_digits(port_text);
        if (!port) return false;
    }
    return true;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A "%" without two hex digits after it is kept as it is: "a%4" stays "a%4", "%41" becomes
        // "A".
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_digit_value(text[i + 1]);
            const int lo = hex_digit_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// An IP address as 16 octets (IPv4 mapped into ::ffff:0:0/96), so that both
// families compare with one prefix rule.
std::optional<Ipv6Octets> ip_octets(std::string_view text) {
    if (auto v4 = parse_ipv4_dotted_quad(text)) {
        Ipv6Octets out{};
        out[10] = 0xFF;
        out[11] = 0xFF;
        std::copy(v4->begin(), v4->end(), out.begin() + 12);
        return out;
    }
    return parse_ipv6_text(text);
}

bool prefix_matches(const Ipv6Octets& a, const Ipv6Octets& b, unsigned bits) {
    // Whole octets first, then the top bits of the last: 20 bits compare octets 0 and 1 fully and
    // the top 4 bits of octet 2.
    for (unsigned i = 0; i < 16 && bits > 0; ++i) {
        const unsigned take = std::min(bits, 8u);
        const auto mask = static_cast<std::uint8_t>(0xFF << (8 - take));
        if ((a[i] & mask) != (b[i] & mask)) return false;
        bits -= take;
    }
    return true;
}

bool no_proxy_entry_matches(std::string_view entry, const HttpUrl& url) {
    if (entry == "*") return true;
    std::string_view host = entry;
    std::optional<std::uint16_t> port;
    // A bracketed entry may carry ":port"; an unbracketed entry is split as host:port only with
    // exactly one colon, so a bare IPv6 address stays whole.
    if (!host.empty() && host[0] == '[') {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        std::string_view rest = host.substr(close + 1);
        host = host.substr(1, close - 1);
        if (!rest.empty()) {
            if (rest[0] != ':' || !(port = parse_port_digits(rest.substr(1)))) return false;
        }
    } else if (std::count(host.begin(), host.end(), ':') == 1) {
        const auto colon = host.find(':');
        if (!(port = parse_port_digits(host.substr(colon + 1)))) return false;
        host = host.substr(0, colon);
    }
    // A port in the entry must equal the address's port, which is 80 or 443 when the address names
    // none.
    if (port && *port != url.effective_port()) return false;

    const std::string target = url.bare_host();
    // An address prefix: a.b.c.d/n or x::/n.
    if (const auto slash = host.find('/'); slash != std::string_view::npos) {
        const auto network = ip_octets(host.substr(0, slash));
        const auto address = ip_octets(target);
        unsigned bits = 0;
        const std::string_view bits_text = host.substr(slash + 1);
        auto [end, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
        if (!network || !address || ec != std::errc() || end != bits_text.data() + bits_text.size())
            return false;
        const bool v4 = parse_ipv4_dotted_quad(host.substr(0, slash)).has_value();
        // Both sides must be the same family, so an IPv4 prefix never matches an IPv6 target.
        if (v4 != parse_ipv4_dotted_quad(target).has_value()) return false;
        if (bits > (v4 ? 32u : 128u)) return false;
        return prefix_matches(*network, *address, v4 ? bits + 96 : bits);
    }
    if (const auto ip = ip_octets(host)) {
        const auto address = ip_octets(target);
        // A plain address matches only the identical address, with either family compared as
        // mapped octets.
        return address && *address == *ip;
    }
    // A domain: itself and every name below it.
    std::string name = ascii_lower(host);
    // "example.com", ".example.com" and "*.example.com" all match example.com and a.example.com
    // but not badexample.com, since the character before the suffix must be a dot.
    if (name.rfind("*.", 0) == 0) name.erase(0, 2);
    while (!name.empty() && name[0] == '.') name.erase(0, 1);
    while (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty()) return false;
    std::string candidate = target;
    while (!candidate.empty() && candidate.back() == '.') candidate.pop_back();
    if (candidate == name) return true;
    return candidate.size() > name.size() && candidate.compare(candidate.size() - name.size(), name.size(), name) == 0 &&
           candidate[candidate.size() - name.size() - 1] == '.';
}

Expected<ProxyServer, std::string> parse_proxy(std::string_view text) {
    std::string value(trim_ows(text));
    const std::string shown = value;
    // A value without a scheme is taken as http, so "proxy:3128" is accepted; the error text shows
    // the trimmed setting as written.
    if (value.find("://") == std::string::npos) value = "http://" + value;
    const auto scheme_end = value.find("://");
    const std::string scheme = ascii_lower(std::string_view(value).substr(0, scheme_end));
    if (scheme != "http") {
        return unexpected("the proxy setting " + shown + " is not an http:// proxy");
    }
    // The proxy address may end in "/" but has no other path.
    std::string_view rest = std::string_view(value).substr(scheme_end + 3);
    const auto path_start = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, path_start);
    // Only an empty path or a single "/" is allowed; any query or fragment refuses the setting.
    if (path_start != std::string_view::npos && rest.substr(path_start) != "/") {
        return unexpected("the proxy setting " + shown + " is not a usable proxy address");
    }
    ProxyServer proxy;
    proxy.scheme = scheme;
    // Splits at the last "@" and then the first ":", decoding each part: "u%40x:p@proxy:3128"
    // gives user "u@x", password "p", host "proxy", port 3128.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        const auto colon = userinfo.find(':');
        proxy.username = percent_decode(userinfo.substr(0, colon));
        if (colon != std::string_view::npos) proxy.password = percent_decode(userinfo.substr(colon + 1));
        authority = authority.substr(at + 1);
    }
    std::optional<std::uint16_t> port;
    if (!parse_host_port(authority, proxy.host, port)) {
        return unexpected("the proxy setting " + shown + " is not a usable proxy address");
    }
    // A proxy with no port is reached on 80.
    proxy.port = port.value_or(80);
    return proxy;
}

bool is_followed_redirect(std::uint16_t status) {
    // Other 3xx answers, such as 300 or 304, are returned to the caller as they are.
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::optional<std::string_view> find_http_header(const HttpHeaders& headers, std::string_view name) {
    // Case-insensitive; the first header with the name wins.
    for (const auto& [key, value] : headers) {
        if (equals_ignore_ascii_case(key, name)) return std::string_view(value);
    }
    return std::nullopt;
}

// ---- Addresses --------------------------------------------------------------

std::uint16_t HttpUrl::effective_port() const {
    // An explicit port wins; otherwise 443 for https and 80 for anything else.
    if (port) return *port;
    return scheme == "https" ? 443 : 80;
}

std::string HttpUrl::bare_host() const {
    // Strips the brackets of an IPv6 literal so it can be compared or parsed as an address.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

std::string HttpUrl::origin() const {
    std::string out = scheme + "://" + host;
    const std::uint16_t p = effective_port();
    // The port is left out when `is_default_port` reports it as the scheme's own, so an explicit
    // https port 443 gives the same origin as none.
    if (!is_default_port(p, scheme)) out += ":" + std::to_string(p);
    return out;
}

std::string HttpUrl::target() const { return query ? path + "?" + *query : path; }

// Unlike `origin`, keeps an explicit port even when it is the default; userinfo and fragment are
// never included.
std::string HttpUrl::text() const {
    std::string out = scheme + "://" + host;
    if (port) out += ":" + std::to_string(*port);
    return out + target();
}

std::optional<HttpUrl> parse_http_url(std::string_view text) {
    // Any space, control or non-ASCII byte refuses the address outright; redirect targets are
    // encoded by `encode_loose_bytes` before reaching here.
    for (unsigned char c : text) {
        if (c <= 0x20 || c >= 0x7F) return std::nullopt;
    }
    if (!has_scheme(text)) return std::nullopt;
    const auto colon = text.find(':');
    HttpUrl url;
    url.scheme = ascii_lower(text.substr(0, colon));
    if (url.scheme != "http" && url.scheme != "https") return std::nullopt;
    std::string_view rest = text.substr(colon + 1);
    if (rest.substr(0, 2) != "//") return std::nullopt;
    rest.remove_prefix(2);
    // The fragment is dropped before the authority is split.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    const auto authority_end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, authority_end);
    rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
    // Userinfo is only recorded, at the last "@", so redirects can refuse it.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        url.has_userinfo = true;
        url.userinfo = std::string(authority.substr(0, at));
        authority = authority.substr(at + 1);
    }
    if (!parse_host_port(authority, url.host, url.port)) return std::nullopt;
    const auto question = rest.find('?');
    url.path = std::string(rest.substr(0, question));
    if (url.path.empty()) url.path = "/";
    if (question != std::string_view::npos) url.query = std::string(rest.substr(question + 1));
    return url;
}

std::optional<HttpUrl> resolve_http_reference(const HttpUrl& base, std::string_view reference) {
    auto encoded = encode_loose_bytes(reference);
    if (!encoded) return std::nullopt;
    std::string_view ref = *encoded;
    if (const auto hash = ref.find('#'); hash != std::string_view::npos) ref = ref.substr(0, hash);

    // Dot segments are removed here, since `parse_http_url` keeps the path as written.
    if (has_scheme(ref)) {
        auto url = parse_http_url(ref);
        if (url) url->path = remove_dot_segments(url->path);
        return url;
    }
    // A network-path reference takes the base's scheme.
    if (ref.substr(0, 2) == "//") {
        auto url = parse_http_url(base.scheme + ":" + std::string(ref));
        if (url) url->path = remove_dot_segments(url->path);
        return url;
    }
    HttpUrl url = base;
    const auto question = ref.find('?');
    const std::string_view ref_path = ref.substr(0, question);
    const std::optional<std::string> ref_query =
        question == std::string_view::npos ? std::nullopt : std::optional<std::string>(ref.substr(question + 1));
    // An empty path keeps the base's path and also its query unless the reference brings one.
    if (ref_path.empty()) {
        if (ref_query) url.query = ref_query;
        return url;
    }
    if (ref_path[0] == '/') {
        url.path = remove_dot_segments(ref_path);
    } else {
        // Merges with the base's directory: base "/a/b/c" and "../x" give "/a/b/../x", then
        // "/a/x".
        const auto slash = base.path.rfind('/');
        const std::string merged =
            (slash == std::string::npos ? std::string("/") : base.path.substr(0, slash + 1)) + std::string(ref_path);
        url.path = remove_dot_segments(merged);
    }
    if (url.path.empty()) url.path = "/";
    // A reference with a path replaces the query, clearing it when it has none.
    url.query = ref_query;
    return url;
}

bool is_valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        if (!is_alpha(c) && !is_ascii_digit(c) && std::strchr("!#$%&'*+-.^_`|~", c) == nullptr) return false;
        // `strchr` finds the set's own terminator for a zero byte, so the check above lets it
        // through; this line refuses it.
        if (c == '\0') return false;
    }
    return true;
}

bool is_valid_header_value(std::string_view value) {
    for (unsigned char c : value) {
        // Tab is the only control allowed; CR, LF and DEL refuse the value.
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

// ---- Proxies ----------------------------------------------------------------

ProxyEnvironment proxy_environment_from_process() {
    // The lower-case name is tried first; an empty value counts as unset, so the upper-case one is
    // then read.
    const auto read = [](const char* lower, const char* upper) -> std::optional<std::string> {
        for (const char* name : {lower, upper}) {
            auto value = process_env_var(name);
            if (value && !value->empty()) return value;
        }
        return std::nullopt;
    };
    ProxyEnvironment environment;
    environment.all_proxy = read("all_proxy", "ALL_PROXY");
    environment.https_proxy = read("https_proxy", "HTTPS_PROXY");
    environment.http_proxy = read("http_proxy", "HTTP_PROXY");
    environment.no_proxy = read("no_proxy", "NO_PROXY");
    return environment;
}

bool no_proxy_matches(std::string_view no_proxy, const HttpUrl& url) {
    std::size_t i = 0;
    while (i < no_proxy.size()) {
        while (i < no_proxy.size() && (no_proxy[i] == ',' || no_proxy[i] == ' ' || no_proxy[i] == '\t')) ++i;
        std::size_t end = i;
        while (end < no_proxy.size() && no_proxy[end] != ',' && no_proxy[end] != ' ' && no_proxy[end] != '\t') ++end;
        if (end > i && no_proxy_entry_matches(no_proxy.substr(i, end - i), url)) return true;
        i = end;
    }
    return false;
}

Expected<std::optional<ProxyServer>, std::string> select_proxy(const ProxyEnvironment& environment,
                                                               const HttpUrl& url) {
    // The service on this machine is never reached through a proxy.
    if (is_loopback_host(url.bare_host())) return std::optional<ProxyServer>();
    const std::optional<std::string>& specific =
        url.scheme == "https" ? environment.https_proxy : environment.http_proxy;
    // all_proxy is used only when the scheme's own variable is unset.
    const std::optional<std::string>& chosen = specific ? specific : environment.all_proxy;
    if (!chosen) return std::optional<ProxyServer>();
    if (environment.no_proxy && no_proxy_matches(*environment.no_proxy, url)) return std::optional<ProxyServer>();
    // Parsed only after no_proxy, so an unusable setting fails only requests that would actually
    // use it.
    auto proxy = parse_proxy(*chosen);
    if (!proxy) return unexpected(std::move(proxy.error()));
    return std::optional<ProxyServer>(std::move(*proxy));
}

// ---- The client -------------------------------------------------------------

HttpClientError HttpClientError::body_too_large(std::size_t max_body) {
    // The text for the default limit is fixed; any other limit is shown in bytes. `too_large` lets
    // callers tell this case apart.
    HttpClientError error = failed(max_body == http_max_body_bytes
                                       ? std::string("the answer is larger than 10 MiB")
                                       : "the answer is larger than " + std::to_string(max_body) + " bytes");
    error.too_large = true;
    return error;
}

// Only GET connections may be reused.
bool may_reuse_connection(std::string_view method) { return method == "GET"; }

// Owns the backend; the proxy settings stay as given for the client's life.
HttpClient::HttpClient(std::unique_ptr<HttpBackend> backend, ProxyEnvironment proxies)
    : backend_(std::move(backend)), proxies_(std::move(proxies)) {}

HttpClientResult HttpClient::send(const HttpClientRequest& request) {
    // One deadline covers the whole request, every redirect included.
    const SteadyTime deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(request.timeout);
    // Neither library refuses a header that would smuggle in more headers.
    for (const auto& [name, value] : request.headers) {
        if (!is_valid_header_name(name)) return unexpected(HttpClientError::failed("invalid header name"));
        if (!is_valid_header_value(value)) {
            return unexpected(HttpClientError::failed("invalid value in header " + name));
        }
    }
    auto first = parse_http_url(request.url);
    if (!first) return unexpected(HttpClientError::failed("invalid address"));

    HttpExchange exchange;
    exchange.method = request.method;
    exchange.url = std::move(*first);
    exchange.headers = request.headers;
    exchange.body = request.body;
    exchange.deadline = deadline;
    exchange.max_body = request.max_body;
    // The first origin is kept to tell same-origin hops from others.
    const std::string first_origin = exchange.url.origin();

    for (int redirects = 0;; ++redirects) {
        // Checked before each hop, so a long chain of redirects cannot outlast the time-out.
        if (SteadyClock::now() >= deadline) return unexpected(HttpClientError::timed_out());
        // Chosen again for each hop, since a redirect may move to a host with another proxy rule.
        auto proxy = select_proxy(proxies_, exchange.url);
        if (!proxy) return unexpected(HttpClientError::failed(std::move(proxy.error())));
        exchange.proxy = std::move(*proxy);

        auto answer = backend_->exchange(exchange);
        if (!answer) return answer;
        // Records the address that gave this answer, so the caller sees where a chain of redirects
        // ended.
        answer->url = exchange.url.text();
        if (!is_followed_redirect(answer->status)) return answer;
        const auto location = find_http_header(answer->headers, "Location");
        // A redirect without Location is handed back as an ordinary answer.
        if (!location) return answer;
        // `redirects` counts hops already followed; once it reaches `http_max_redirects`, the next
        // redirect is refused instead.
        if (redirects == http_max_redirects) {
            return unexpected(HttpClientError::failed("too many redirects (more than 10)"));
        }

        // Every hop must pass the rule the first address passed.
        auto target = resolve_http_reference(exchange.url, trim_ows(*location));
        if (!target || target->has_userinfo || normalize_server_origin(target->origin()).empty()) {
            return unexpected(HttpClientError::failed("redirect refused"));
        }
        const std::uint16_t status = answer->status;
        // 303 turns every method but HEAD into GET, 301 and 302 do so only for POST, and 307 and
        // 308 keep the method and body.
        if ((status == 303 && exchange.method != "HEAD") ||
            ((status == 301 || status == 302) && exchange.method == "POST")) {
            exchange.method = "GET";
            exchange.body.reset();
        }
        // A 307 POST to another origin is refused, while a GET elsewhere goes on without
        // Authorization; the header stays dropped for all later hops.
        if (target->origin() != first_origin) {
            // What was meant for the service stays with the service.
            if (exchange.body) return unexpected(HttpClientError::failed("redirect refused"));
            std::erase_if(exchange.headers, [](const auto& header) {
                return equals_ignore_ascii_case(header.first, "Authorization");
            });
        }
        exchange.url = std::move(*target);
    }
}

HttpClient& shared_http_client() {
    // Built once on first call, which C++ performs once even with concurrent callers; proxy
    // variables are read then, so later changes are not seen.
    static HttpClient client(make_platform_http_backend(), proxy_environment_from_process());
    return client;
}

}  // namespace quorvanel
