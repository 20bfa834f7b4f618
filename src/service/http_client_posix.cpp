// The HTTP exchange through libcurl. Policy (redirects, proxies chosen, header
// checks) is made in http_client.cpp; here curl is told to do exactly one
// exchange and to take nothing from the environment on its own.
//
// libcurl is loaded when the first request is made, not when the program
// starts: with the TLS, compression and directory libraries it pulls in, it
// costs most of a short run's start-up, and most runs (the agents' hooks
// above all) make no request at all.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cctype>
#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

#include "base/pystr.hpp"
#include "service/http_client.hpp"

namespace quorvanel {

namespace {

// The library name of the ABI the headers describe.
constexpr const char* curl_library_name = "libcurl.so.4";

// The functions of libcurl this file calls.
struct CurlApi {
    CURLcode (*global_init)(long flags) = nullptr;
    CURL* (*easy_init)() = nullptr;
    void (*easy_cleanup)(CURL* easy) = nullptr;
    void (*easy_reset)(CURL* easy) = nullptr;
    CURLcode (*easy_setopt)(CURL* easy, CURLoption option, ...) = nullptr;
    CURLcode (*easy_perform)(CURL* easy) = nullptr;
    CURLcode (*easy_getinfo)(CURL* easy, CURLINFO info, ...) = nullptr;
    const char* (*easy_strerror)(CURLcode code) = nullptr;
    curl_slist* (*slist_append)(curl_slist* list, const char* text) = nullptr;
    void (*slist_free_all)(curl_slist* list) = nullptr;
};

struct LoadedCurl {
    CurlApi api;
    // Why the library could not be used; empty when it loaded.
    std::string failure;
};

template <typename Function>
bool bind_symbol(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(dlsym(library, name));
    return function != nullptr;
}

LoadedCurl load_curl() {
    LoadedCurl loaded;
    void* library = dlopen(curl_library_name, RTLD_LAZY | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = dlerror();
        loaded.failure = std::string("could not load ") + curl_library_name + (why != nullptr ? std::string(": ") + why : "");
        return loaded;
    }
    // The library stays loaded for the rest of the run.
    CurlApi& api = loaded.api;
    const bool bound = bind_symbol(library, "curl_global_init", api.global_init) &&
                       bind_symbol(library, "curl_easy_init", api.easy_init) &&
                       bind_symbol(library, "curl_easy_cleanup", api.easy_cleanup) &&
                       bind_symbol(library, "curl_easy_reset", api.easy_reset) &&
                       bind_symbol(library, "curl_easy_setopt", api.easy_setopt) &&
                       bind_symbol(library, "curl_easy_perform", api.easy_perform) &&
                       bind_symbol(library, "curl_easy_getinfo", api.easy_getinfo) &&
                       bind_symbol(library, "curl_easy_strerror", api.easy_strerror) &&
                       bind_symbol(library, "curl_slist_append", api.slist_append) &&
                       bind_symbol(library, "curl_slist_free_all", api.slist_free_all);
    if (!bound) {
        loaded.failure = std::string(curl_library_name) + " lacks a function the client needs";
        return loaded;
    }
    if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        loaded.failure = std::string("could not set up ") + curl_library_name;
    }
    return loaded;
}

// Loaded once, on first use, by whichever thread asks first.
const LoadedCurl& loaded_curl() {
    static const LoadedCurl loaded = load_curl();
    return loaded;
}

// Only reached once the library loaded.
const CurlApi& curl_api() { return loaded_curl().api; }

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_api().easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_api().slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct Transfer {
    std::size_t max_body = http_max_body_bytes;
    HttpClientResponse response;
    // The final (non-1xx) answer's header block has ended.
    bool headers_done = false;
    bool too_large = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t total = size * count;
    std::string_view line(data, total);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    auto& response = transfer.response;
    if (line.substr(0, 5) == "HTTP/") {
        // A new answer begins (after a 1xx one): forget the previous headers.
        response.headers.clear();
        transfer.headers_done = false;
        const auto space = line.find(' ');
        unsigned status = 0;
        if (space != std::string_view::npos) {
            for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
                status = status * 10 + static_cast<unsigned>(line[i] - '0');
            }
        }
        response.status = static_cast<std::uint16_t>(status);
    } else if (line.empty()) {
        if (response.status >= 200) transfer.headers_done = true;
    } else if ((line[0] == ' ' || line[0] == '\t') && !response.headers.empty()) {
        response.headers.back().second += ' ';
        std::string_view more = line;
        while (!more.empty() && (more.front() == ' ' || more.front() == '\t')) more.remove_prefix(1);
        response.headers.back().second += more;
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return total;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t total = size * count;
    if (transfer.response.body.size() + total > transfer.max_body) {
        transfer.too_large = true;
        return 0;  // makes curl stop with a write error
    }
    transfer.response.body.append(data, total);
    return total;
}

std::string describe(CURLcode code, const char* error_buffer) {
    std::string text = error_buffer[0] != '\0' ? error_buffer : curl_api().easy_strerror(code);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

std::string proxy_url(const ProxyServer& proxy) {
    return proxy.scheme + "://" + proxy.host + ":" + std::to_string(proxy.port);
}

class CurlBackend : public HttpBackend {
public:
    // The backend is made at the first request. Loading the library here,
    // not in the first exchange, finishes it (and the TLS library's own exit
    // handler) before the shared client is built, so both outlive the
    // client's idle handles when the program ends.
    CurlBackend() { (void)loaded_curl(); }

    HttpClientResult exchange(const HttpExchange& exchange) override {
        if (const std::string& failure = loaded_curl().failure; !failure.empty()) {
            return unexpected(HttpClientError::failed(failure));
        }
        EasyHandle easy = take();
        if (!easy) return unexpected(HttpClientError::failed("could not set up the HTTP client"));
        auto result = perform(easy.get(), exchange);
        give_back(std::move(easy));
        return result;
    }

private:
    // Idle handles keep their connections open for the next request.
    EasyHandle take() {
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                EasyHandle easy = std::move(idle_.back());
                idle_.pop_back();
                curl_api().easy_reset(easy.get());
                return easy;
            }
        }
        return EasyHandle(curl_api().easy_init());
    }

    void give_back(EasyHandle easy) {
        std::lock_guard lock(mutex_);
        if (idle_.size() < 4) idle_.push_back(std::move(easy));
    }

    HttpClientResult perform(CURL* easy, const HttpExchange& exchange) {
        const auto remaining = exchange.deadline - SteadyClock::now();
        if (remaining <= SteadyClock::duration::zero()) return unexpected(HttpClientError::timed_out());
        const auto remaining_ms = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();

        const CurlApi& curl = curl_api();
        Transfer transfer;
        transfer.max_body = exchange.max_body;
        char error_buffer[CURL_ERROR_SIZE] = {};
        const std::string url = exchange.url.text();

        curl.easy_setopt(easy, CURLOPT_URL, url.c_str());
#if LIBCURL_VERSION_NUM >= 0x075500
        curl.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
#else
        curl.easy_setopt(easy, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
        curl.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        curl.easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl.easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl.easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        curl.easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
        curl.easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining_ms));
        curl.easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(remaining_ms));
        curl.easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
        curl.easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
        curl.easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
        curl.easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
        curl.easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
        // curl resends a request whose reused connection died before the
        // answer; on a connection it has just opened it never does. The new
        // connection stays for later GETs.
        if (!may_reuse_connection(exchange.method)) curl.easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);

        // The proxy is ours to choose: an empty proxy and no-proxy list keep
        // curl from reading the environment itself.
        std::string proxy;
        if (exchange.proxy) proxy = proxy_url(*exchange.proxy);
        curl.easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
        curl.easy_setopt(easy, CURLOPT_NOPROXY, "");
        if (exchange.proxy) {
            curl.easy_setopt(easy, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
            curl.easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
            if (!exchange.proxy->username.empty() || !exchange.proxy->password.empty()) {
                curl.easy_setopt(easy, CURLOPT_PROXYUSERNAME, exchange.proxy->username.c_str());
                curl.easy_setopt(easy, CURLOPT_PROXYPASSWORD, exchange.proxy->password.c_str());
            }
        }

        // Our headers in our order; curl's own defaults only where we have
        // none of that name.
        Slist headers;
        const auto add = [&headers, &curl](const std::string& line) {
            curl_slist* grown = curl.slist_append(headers.get(), line.c_str());
            if (grown != nullptr) {
                (void)headers.release();
                headers.reset(grown);
            }
            return grown != nullptr;
        };
        bool has_accept = false, has_content_type = false;
        for (const auto& [name, value] : exchange.headers) {
            has_accept = has_accept || equals_ignore_ascii_case(name, "Accept");
            has_content_type = has_content_type || equals_ignore_ascii_case(name, "Content-Type");
            // "Name:" alone would tell curl to drop the header; "Name;" sends it empty.
            if (!add(value.empty() ? name + ";" : name + ": " + value)) {
                return unexpected(HttpClientError::failed("could not set up the request"));
            }
        }
        add("Expect:");
        if (!has_accept) add("Accept:");
        if (!has_content_type) add("Content-Type:");
        curl.easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());

        static const char empty_body[] = "";
        const char* body = exchange.body ? exchange.body->data() : empty_body;
        const auto body_size = static_cast<curl_off_t>(exchange.body ? exchange.body->size() : 0);
        if (exchange.method == "GET" && !exchange.body) {
            curl.easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        } else if (exchange.method == "HEAD" && !exchange.body) {
            curl.easy_setopt(easy, CURLOPT_NOBODY, 1L);
        } else if (exchange.method == "POST") {
            curl.easy_setopt(easy, CURLOPT_POST, 1L);
            curl.easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, body_size);
            curl.easy_setopt(easy, CURLOPT_POSTFIELDS, body);
        } else {
            curl.easy_setopt(easy, CURLOPT_CUSTOMREQUEST, exchange.method.c_str());
            if (exchange.body) {
                curl.easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, body_size);
                curl.easy_setopt(easy, CURLOPT_POSTFIELDS, body);
            }
        }

        const CURLcode code = curl.easy_perform(easy);
        // The handle goes back to the pool: nothing of this request may stay in it.
        curl.easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
        curl.easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);

        if (code == CURLE_OK) {
            long status = 0;
            if (curl.easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status > 0) {
                transfer.response.status = static_cast<std::uint16_t>(status);
            }
            return std::move(transfer.response);
        }
        HttpClientError error = code == CURLE_OPERATION_TIMEDOUT ? HttpClientError::timed_out()
                                : transfer.too_large ? HttpClientError::body_too_large(transfer.max_body)
                                                     : HttpClientError::failed(describe(code, error_buffer));
        if (transfer.headers_done) {
            transfer.response.body_error = std::move(error);
            return std::move(transfer.response);
        }
        return unexpected(std::move(error));
    }

    std::mutex mutex_;
    std::vector<EasyHandle> idle_;
};

}  // namespace

std::unique_ptr<HttpBackend> make_platform_http_backend() { return std::make_unique<CurlBackend>(); }

bool platform_http_has_warm_up() { return true; }

void warm_up_platform_http() { (void)loaded_curl(); }

}  // namespace quorvanel
