// The test side of the stand-in service (tests/support/standin/standin.py):
// scripts its answers and reads back the requests it recorded. It talks to
// the service over a plain socket of its own, so that a fault in the client's
// HTTP transport never confuses a test's set-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/pyjson.hpp"

namespace quorvanel::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One scripted answer. "{main}", "{other}", "{tls}" and "{proxy}" in header
// values stand for the listeners' base URLs.
struct StandinAnswer {
    int status = 200;
    HeaderList headers;
    // At most one body form: text, raw bytes, a JSON value, or `body_size`
    // bytes of `body_fill`. None of them: an empty body.
    std::optional<std::string> body;
    std::optional<std::string> body_bytes;
    std::optional<JsonValue> body_json;
    std::optional<std::size_t> body_size;
    std::string body_fill = "x";
    std::optional<std::string> content_type;
    double delay = 0;       // seconds before the status line
    double body_delay = 0;  // seconds between the headers and the body
    bool close = false;     // close the connection afterwards
    bool repeat = false;    // serve every later request too
    bool through = false;   // the path's endpoint handles the request first
    bool own_answer = false;  // with through: the endpoint's answer, delayed
    bool drop = false;      // close the connection without any answer
    // Taken only by a request after the stand-in answered another one since
    // this was scripted: in a client process, one that is not its first.
    bool after_answer = false;

    JsonValue to_json() const;

    static StandinAnswer json(int status, JsonValue body);
    static StandinAnswer text(int status, std::string body, std::string content_type);
    static StandinAnswer redirect(int status, std::string location);
    // The service stores the request (its endpoint handles it) and the
    // connection dies before any byte of the answer; taken by the first
    // request to the path that is not the first of the client's process.
    static StandinAnswer stored_then_lost();
};

struct StandinRequest {
    std::string listener;  // "main", "other", "proxy" or "tls"
    std::string method;
    std::string target;    // as on the request line
    std::string path;      // the target's path and query
    HeaderList headers;    // in the order sent
    std::string body;      // raw bytes
    // When the request line came and when the answer went, in seconds since
    // the epoch by the stand-in's clock; `went` is none until the answer is
    // written, and for a connection dropped without one.
    double came = 0;
    std::optional<double> went;
    // How many requests the connection it came on had carried, this one
    // included: 1 on a fresh one.
    std::int64_t on_connection = 0;

    // The first value of a header (ASCII case ignored), or none.
    std::optional<std::string> header(std::string_view name) const;
    // The header names, in order.
    std::vector<std::string> header_names() const;
};

class Standin {
public:
    // The stand-in of this test run (QV_STANDIN_URL and its siblings, set by
    // scripts/with-standin), or none when the test does not run under it.
    static std::optional<Standin> from_environment();

    const std::string& url() const { return url_; }
    const std::string& other_url() const { return other_url_; }
    const std::string& proxy_url() const { return proxy_url_; }
    // The HTTPS listener with its self-signed certificate; none (with the
    // reason in tls_skip_reason) when it could not be made.
    const std::optional<std::string>& tls_url() const { return tls_url_; }
    const std::string& tls_skip_reason() const { return tls_skip_reason_; }

    // Forgets every script and recorded request.
    ::testing::AssertionResult reset() const;
    // Queues answers for requests to the path (and method, when given); the
    // path matches with its query first, then without it.
    ::testing::AssertionResult script(std::string_view path, const std::vector<StandinAnswer>& answers,
                                      std::optional<std::string> method = std::nullopt) const;
    // Every request recorded since the last reset, control requests excluded.
    std::vector<StandinRequest> requests() const;
    // That the method and path reached the service exactly once, after the
    // service had answered an earlier request (so a client that keeps
    // connections had one to send it on), and on a connection of its own.
    ::testing::AssertionResult sent_once_on_a_fresh_connection(std::string_view method, std::string_view path) const;

private:
    std::string url_, other_url_, proxy_url_;
    std::optional<std::string> tls_url_;
    std::string tls_skip_reason_;
    int port_ = 0;
};

// The raw exchange over a socket (standin_client_posix.cpp / _windows.cpp):
// sends the request bytes to 127.0.0.1:port and reads until the server closes.
std::optional<std::string> raw_loopback_exchange(int port, const std::string& request_bytes);

std::string base64_encode(std::string_view bytes);
std::string base64_decode(std::string_view text);

}  // namespace quorvanel::testing

// Declares `standin` for the test, or skips the test when it does not run
// under scripts/with-standin; resets the service's scripts and records.
#define QV_REQUIRE_STANDIN(standin)                                                            \
    auto standin##_found = ::quorvanel::testing::Standin::from_environment();                  \
    if (!standin##_found) {                                                                    \
        GTEST_SKIP() << "the stand-in service is not running (QV_STANDIN_URL unset): run the " \
                        "tests through scripts/with-standin";                                  \
    }                                                                                          \
    const ::quorvanel::testing::Standin& standin = *standin##_found;                           \
    ASSERT_TRUE(standin.reset())
