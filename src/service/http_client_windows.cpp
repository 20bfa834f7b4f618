// The HTTP exchange through WinHTTP. Policy (redirects, proxies chosen, header
// checks) is made in http_client.cpp; here WinHTTP is told to do exactly one
// exchange: its own redirects, cookies, authentication and proxy discovery are
// switched off. Certificates are verified by the system as always.
#include <winsock2.h>
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "service/http_client.hpp"

namespace quorvanel {

namespace {

// Owns one WinHTTP handle and closes it when destroyed or when a new handle is moved in. Copying
// is implicitly deleted because move operations are declared. A moved-from object holds null, so
// each handle is closed exactly once.
class InternetHandle {
public:
    InternetHandle() = default;
    explicit InternetHandle(HINTERNET handle) : handle_(handle) {}
    InternetHandle(InternetHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    InternetHandle& operator=(InternetHandle&& other) noexcept {
        // The self-assignment check stops reset from closing the very handle it is about to take
        // over.
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    ~InternetHandle() { reset(); }
    HINTERNET get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    void reset() {
        if (handle_ != nullptr) WinHttpCloseHandle(handle_);
        handle_ = nullptr;
    }
    HINTERNET handle_ = nullptr;
};

// Header lines, host names and request targets are bytes to us; WinHTTP takes
// them as UTF-16 and writes each unit below 0x100 back as that byte.
std::wstring widen_bytes(std::string_view text) {
    std::wstring out;
    out.reserve(text.size());
    for (unsigned char c : text) out += static_cast<wchar_t>(c);
    return out;
}

std::string narrow_units(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t c : text) out += c < 0x100 ? static_cast<char>(c) : '?';
    return out;
}

// Turns a WinHTTP or system error code into a readable message. Codes not listed keep their
// number, so 12345 becomes "WinHTTP error 12345".
std::string describe_error(DWORD code) {
    switch (code) {
        case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "could not resolve the host name";
        case ERROR_WINHTTP_CANNOT_CONNECT: return "could not connect to the server";
        case ERROR_WINHTTP_CONNECTION_ERROR: return "the connection was reset";
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "the server's answer is not valid HTTP";
        case ERROR_WINHTTP_OPERATION_CANCELLED: return "the request was cancelled";
        case ERROR_WINHTTP_SECURE_FAILURE:
            return "the secure connection failed: the server's certificate was not accepted";
        case ERROR_WINHTTP_SECURE_INVALID_CA:
            return "the server's certificate is not signed by a trusted authority";
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: return "the server's certificate is for another name";
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: return "the server's certificate has expired or is not yet valid";
        case ERROR_WINHTTP_SECURE_INVALID_CERT: return "the server's certificate is invalid";
        case ERROR_WINHTTP_SECURE_CERT_REVOKED: return "the server's certificate has been revoked";
        case ERROR_WINHTTP_SECURE_CERT_REV_FAILED: return "the server's certificate could not be checked for revocation";
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
            return "the secure connection failed: the server's certificate or TLS set-up was not accepted";
        case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED: return "the server asked for a client certificate";
        case ERROR_WINHTTP_HEADER_COUNT_EXCEEDED:
        case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW: return "the server's answer headers are too large";
        case ERROR_NOT_ENOUGH_MEMORY: return "out of memory";
        default: return "WinHTTP error " + std::to_string(code);
    }
}

// What the system said about the server's certificate, when it refused it.
std::string describe_secure_failure(DWORD flags) {
    // The flags are tested in a fixed order and the first one set decides the message. For
    // example, INVALID_CA together with CERT_DATE_INVALID reports the untrusted authority. When
    // none of these bits is set, the result is empty, and last_error then uses the plain error
    // code.
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA)
        return "the server's certificate is not signed by a trusted authority";
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) return "the server's certificate is for another name";
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID)
        return "the server's certificate has expired or is not yet valid";
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) return "the server's certificate has been revoked";
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED)
        return "the server's certificate could not be checked for revocation";
    if (flags & (WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT | WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE))
        return "the server's certificate is invalid";
    return {};
}

// Collects the certificate flags that on_status receives during one exchange. It lives on
// exchange's stack, and its address is passed as the request context.
struct SecureFailure {
    DWORD flags = 0;
};

// Status callback registered for the request. It ignores every notification except a secure
// failure that carries at least one DWORD of flags. The flags are ORed in, so several reports for
// one request add up.
void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID information, DWORD length) {
    if (status != WINHTTP_CALLBACK_STATUS_SECURE_FAILURE || context == 0 || information == nullptr ||
        length < sizeof(DWORD))
        return;
    reinterpret_cast<SecureFailure*>(context)->flags |= *static_cast<DWORD*>(information);
}

HttpClientError last_error(const SecureFailure* secure = nullptr) {
    // GetLastError is read first, before any other call can overwrite it.
    const DWORD code = GetLastError();
    // Certificate details take precedence over the generic code, because they say why the TLS
    // set-up was refused.
    if (secure != nullptr && secure->flags != 0) {
        if (auto text = describe_secure_failure(secure->flags); !text.empty()) return HttpClientError::failed(text);
    }
    // Wine reports the socket's own time-out code.
    if (code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT) return HttpClientError::timed_out();
    return HttpClientError::failed(describe_error(code));
}

// Each blocking step may take at most what is left of the request's time.
bool limit_to_deadline(HINTERNET request, SteadyTime deadline) {
    // Returns false, leaving the time-outs untouched, when the deadline has already passed.
    const auto remaining = deadline - SteadyClock::now();
    if (remaining <= SteadyClock::duration::zero()) return false;
    // Rounds up to whole milliseconds, so 1.2 ms left becomes 2 and a remaining fraction is never
    // set as 0. The value is capped at 0x7FFFFFFF because WinHttpSetTimeouts takes an int.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
    const int limit = static_cast<int>(std::min<long long>(ms, 0x7FFFFFFF));
    // All four limits (resolve, connect, send, receive) get the same remaining time.
    WinHttpSetTimeouts(request, limit, limit, limit, limit);
    // Waiting for the answer's headers has a time-out of its own.
    DWORD response_limit = static_cast<DWORD>(limit);
    WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_limit, sizeof(response_limit));
    return true;
}

// Appends the response headers in the order received, keeping duplicates and names as written. It
// skips the status line and blank lines, and drops lines without a colon. Values are trimmed of
// spaces and tabs. A line that starts with a space or tab continues the previous value, joined
// with one space: "X: a\r\n  b" yields ("X", "a b").
void parse_raw_headers(std::string_view raw, HttpHeaders& headers) {
    bool first = true;
    while (!raw.empty()) {
        const auto end = raw.find("\r\n");
        std::string_view line = raw.substr(0, end);
        // When no CRLF remains, the rest is the last line and raw becomes empty, which ends the
        // loop.
        raw = end == std::string_view::npos ? std::string_view() : raw.substr(end + 2);
        if (first) {  // the status line
            first = false;
            continue;
        }
        if (line.empty()) continue;
        // A folded line before any header is not joined to anything; it is parsed as an ordinary
        // line and kept only if it has a colon.
        if ((line[0] == ' ' || line[0] == '\t') && !headers.empty()) {
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
            headers.back().second += ' ';
            headers.back().second += line;
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
}

// HttpBackend for Windows that runs each exchange synchronously on the caller's thread, using
// WinHTTP sessions shared across calls.
class WinHttpBackend : public HttpBackend {
public:
    // Steps run in a fixed order: session, connection, request, options, headers, send, receive,
    // status, headers, body. The connection and request handles are InternetHandles, so every
    // early return closes them. Failures before the body is read return an error; after that, the
    // response is returned with body_error set.
    HttpClientResult exchange(const HttpExchange& exchange) override {
        HINTERNET session = this->session(exchange.proxy);
        if (session == nullptr) return unexpected(HttpClientError::failed("could not set up the HTTP client"));
        // An exchange whose deadline has already passed fails as timed out before any connection
        // is opened.
        if (exchange.deadline <= SteadyClock::now()) return unexpected(HttpClientError::timed_out());

        const std::wstring host = widen_bytes(exchange.url.bare_host());
        InternetHandle connection(WinHttpConnect(session, host.c_str(), exchange.url.effective_port(), 0));
        if (!connection) return unexpected(last_error());

        // The escape flags make WinHTTP send the target exactly as given, without percent-encoding
        // the path or the query.
        DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
        if (exchange.url.scheme == "https") flags |= WINHTTP_FLAG_SECURE;
        const std::wstring method = widen_bytes(exchange.method);
        const std::wstring target = widen_bytes(exchange.url.target());
        InternetHandle request(WinHttpOpenRequest(connection.get(), method.c_str(), target.c_str(), nullptr,
                                                  WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
        if (!request) return unexpected(last_error());

        SecureFailure secure;
        // Only secure-failure notifications are asked for. The context pointer itself arrives
        // later through WinHttpSendRequest. secure outlives every call that can report to it,
        // since it lives until exchange returns.
        WinHttpSetStatusCallback(request.get(), on_status, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0);
        // Stricter than may_reuse_connection asks: WinHTTP gives a request a
        // kept connection even when keep-alive is off for that request
        // (wine's does), so it cannot keep a request that must not be sent
        // twice off one. With keep-alive off for every request no connection
        // is ever kept, and none can be lost under a request that the library
        // might then send again.
        DWORD disabled = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_AUTHENTICATION |
                         WINHTTP_DISABLE_KEEP_ALIVE;
        WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof(disabled));
        DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
        // With the high security level, no default logon credentials are sent automatically.
        WinHttpSetOption(request.get(), WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof(logon));

        // Proxy credentials are set only when a username or a password is present. Lengths are in
        // UTF-16 units, which equal byte counts because widen_bytes makes one unit per byte.
        if (exchange.proxy && (!exchange.proxy->username.empty() || !exchange.proxy->password.empty())) {
            std::wstring user = widen_bytes(exchange.proxy->username);
            std::wstring password = widen_bytes(exchange.proxy->password);
            WinHttpSetOption(request.get(), WINHTTP_OPTION_PROXY_USERNAME, user.data(),
                             static_cast<DWORD>(user.size()));
            WinHttpSetOption(request.get(), WINHTTP_OPTION_PROXY_PASSWORD, password.data(),
                             static_cast<DWORD>(password.size()));
        }

        // The caller's headers are joined into a single CRLF-separated block and added in one
        // call. If adding them fails, nothing has been sent yet.
        if (!exchange.headers.empty()) {
            std::string block;
            for (const auto& [name, value] : exchange.headers) {
                block += name;
                block += ": ";
                block += value;
                block += "\r\n";
            }
            const std::wstring wide = widen_bytes(block);
            if (!WinHttpAddRequestHeaders(request.get(), wide.c_str(), static_cast<DWORD>(wide.size()),
                                          WINHTTP_ADDREQ_FLAG_ADD)) {
                return unexpected(HttpClientError::failed("could not set up the request headers"));
            }
        }

        // The time-outs are set again before each blocking step, so each step gets what is left
        // rather than a fresh full allowance.
        if (!limit_to_deadline(request.get(), exchange.deadline)) return unexpected(HttpClientError::timed_out());
        // An empty or absent body passes no data pointer and a size of 0. The body size is both
        // the optional data length and the total length, so the whole body goes out with the send
        // call.
        const DWORD body_size = exchange.body ? static_cast<DWORD>(exchange.body->size()) : 0;
        LPVOID body = exchange.body && !exchange.body->empty() ? const_cast<char*>(exchange.body->data())
                                                                : WINHTTP_NO_REQUEST_DATA;
        // The last argument becomes the callback context, which lets on_status write into secure
        // while the request is sent.
        if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, body, body_size, body_size,
                                reinterpret_cast<DWORD_PTR>(&secure))) {
            return unexpected(last_error(&secure));
        }
        if (!limit_to_deadline(request.get(), exchange.deadline)) return unexpected(HttpClientError::timed_out());
        if (!WinHttpReceiveResponse(request.get(), nullptr)) return unexpected(last_error(&secure));

        HttpClientResponse response;
        DWORD status = 0;
        DWORD size = sizeof(status);
        if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                 WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
            return unexpected(last_error());
        }
        response.status = static_cast<std::uint16_t>(status);

        size = 0;
        // This first query, with no buffer, only obtains the needed size in bytes. Its expected
        // failure is ignored. A size of 0 leaves the headers empty.
        WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                            WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
        if (size > 0) {
            // One extra unit leaves room for the terminator. The resize below then keeps only the
            // returned characters.
            std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
            if (WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                                    raw.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
                raw.resize(size / sizeof(wchar_t));
                parse_raw_headers(narrow_units(raw), response.headers);
            }
        }

        // The body is read in 64 KiB chunks until a read returns 0. The limit is checked before
        // appending, so the body never exceeds max_body. With max_body 100000 and 65536 bytes
        // already held, a further full chunk stops the read with body_too_large, and the first
        // 65536 bytes stay in the response.
        std::vector<char> buffer(64 * 1024);
        for (;;) {
            if (!limit_to_deadline(request.get(), exchange.deadline)) {
                response.body_error = HttpClientError::timed_out();
                break;
            }
            DWORD read = 0;
            if (!WinHttpReadData(request.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &read)) {
                response.body_error = last_error();
                break;
            }
            if (read == 0) break;
            if (response.body.size() + read > exchange.max_body) {
                response.body_error = HttpClientError::body_too_large(exchange.max_body);
                break;
            }
            response.body.append(buffer.data(), read);
        }
        return response;
    }

private:
    // One session for direct connections and one per proxy, kept for the
    // whole process. (A proxy set on the request handle is not honoured
    // everywhere; one set on the session is.)
    HINTERNET session(const std::optional<ProxyServer>& proxy) {
        // The key is "host:port", or empty for direct connections. It is also the proxy name given
        // to WinHttpOpen. For example, host "proxy" and port 8080 give "proxy:8080".
        const std::string name = proxy ? proxy->host + ":" + std::to_string(proxy->port) : std::string();
        // The lock covers the lookup and the insertion. The returned handle is used after the lock
        // is released, which is valid because entries are never removed while the backend lives.
        std::lock_guard lock(mutex_);
        for (const auto& [key, handle] : sessions_) {
            if (key == name) return handle.get();
        }
        const std::wstring wide = widen_bytes(name);
        InternetHandle session(proxy ? WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, wide.c_str(),
                                                   WINHTTP_NO_PROXY_BYPASS, 0)
                                     : WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                                   WINHTTP_NO_PROXY_BYPASS, 0));
        if (!session) return nullptr;
        // Redirects are refused on the session as well as being disabled per request.
        DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
        WinHttpSetOption(session.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy));
        sessions_.emplace_back(name, std::move(session));
        return sessions_.back().second.get();
    }

    std::mutex mutex_;
    std::vector<std::pair<std::string, InternetHandle>> sessions_;
};

}  // namespace

// Creates the Windows backend. It holds the WinHTTP sessions for the rest of its life.
std::unique_ptr<HttpBackend> make_platform_http_backend() { return std::make_unique<WinHttpBackend>(); }

// WinHTTP is part of the system and loaded with the program.
bool platform_http_has_warm_up() { return false; }

// Does nothing, since platform_http_has_warm_up reports that no warm-up exists.
void warm_up_platform_http() {}

}  // namespace quorvanel
