#include "support/standin_client.hpp"

#include <cstdlib>

#include "base/json_numbers.hpp"

namespace quorvanel::testing {

namespace {

// ASCII-only case folding: only A to Z are lowered, so other bytes compare as they are. Strings of
// different length never match.
bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// An empty variable counts as unset, so `QV_STANDIN_URL=` skips the test just like no variable.
std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

int port_of(const std::string& url) {
    const auto colon = url.rfind(':');
    return colon == std::string::npos ? 0 : std::atoi(url.c_str() + colon + 1);
}

// Headers go out as an array of [name, value] pairs rather than an object, which keeps their order
// and any repeated names.
JsonValue header_list_json(const HeaderList& headers) {
    JsonArray list;
    for (const auto& [name, value] : headers) {
        JsonArray pair;
        pair.reserve(2);
        pair.emplace_back(name);
        pair.emplace_back(value);
        list.emplace_back(std::move(pair));
    }
    return list;
}

struct RawAnswer {
    int status = 0;
    std::string body;
};

// Unlike `standin_control`, this gives any status together with its body, so callers can report
// the text of a refusal.
std::optional<RawAnswer> control_call(int port, std::string_view method, std::string_view path,
                                      const std::string& body) {
    std::string request = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\n";
    request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    request += "Content-Type: application/json\r\nConnection: close\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    auto raw = raw_loopback_exchange(port, request);
    if (!raw) return std::nullopt;
    const auto head_end = raw->find("\r\n\r\n");
    const auto space = raw->find(' ');
    // A reply with no blank line after its head, or no space in its status line, counts as no
    // answer.
    if (head_end == std::string::npos || space == std::string::npos) return std::nullopt;
    RawAnswer answer;
    answer.status = std::atoi(raw->c_str() + space + 1);
    answer.body = raw->substr(head_end + 4);
    return answer;
}

}  // namespace

// ---- StandinAnswer ------------------------------------------------------------

JsonValue StandinAnswer::to_json() const {
    // Status and headers are always written; each body form only when set, and each delay or flag
    // only when it differs from its default.
    JsonObject out;
    json_object_insert(out, "status", status);
    json_object_insert(out, "headers", header_list_json(headers));
    if (body) json_object_insert(out, "body", *body);
    if (body_bytes) json_object_insert(out, "body_b64", base64_encode(*body_bytes));
    if (body_json) json_object_insert(out, "body_json", *body_json);
    // `body_fill` is written only alongside `body_size`, which goes out as a signed 64-bit JSON
    // integer.
    if (body_size) {
        json_object_insert(out, "body_size", static_cast<std::int64_t>(*body_size));
        json_object_insert(out, "body_fill", body_fill);
    }
    if (content_type) json_object_insert(out, "content_type", *content_type);
    if (delay > 0) json_object_insert(out, "delay", delay);
    if (body_delay > 0) json_object_insert(out, "body_delay", body_delay);
    if (close) json_object_insert(out, "close", true);
    if (repeat) json_object_insert(out, "repeat", true);
    if (through) json_object_insert(out, "through", true);
    if (own_answer) json_object_insert(out, "own_answer", true);
    if (drop) json_object_insert(out, "drop", true);
    if (after_answer) json_object_insert(out, "after_answer", true);
    return out;
}

StandinAnswer StandinAnswer::json(int status, JsonValue body) {
    StandinAnswer answer;
    answer.status = status;
    answer.body_json = std::move(body);
    return answer;
}

StandinAnswer StandinAnswer::text(int status, std::string body, std::string content_type) {
    StandinAnswer answer;
    answer.status = status;
    answer.body = std::move(body);
    answer.content_type = std::move(content_type);
    return answer;
}

StandinAnswer StandinAnswer::redirect(int status, std::string location) {
    StandinAnswer answer;
    answer.status = status;
    answer.headers = {{"Location", std::move(location)}};
    return answer;
}

// `through` lets the endpoint store the request, `drop` cuts the connection before any answer, and
// `after_answer` keeps the answer for a request that comes after another one has been answered.
StandinAnswer StandinAnswer::stored_then_lost() {
    StandinAnswer answer;
    answer.through = true;
    answer.drop = true;
    answer.after_answer = true;
    return answer;
}

// ---- StandinRequest ----------------------------------------------------------

std::optional<std::string> StandinRequest::header(std::string_view name) const {
    // A linear scan in sent order, so the first of several same-named headers wins.
    for (const auto& [key, value] : headers) {
        if (iequal(key, name)) return value;
    }
    return std::nullopt;
}

std::vector<std::string> StandinRequest::header_names() const {
    std::vector<std::string> names;
    for (const auto& header : headers) names.push_back(header.first);
    return names;
}

// ---- Standin ------------------------------------------------------------------

std::optional<Standin> Standin::from_environment() {
    auto url = env("QV_STANDIN_URL");
    if (!url) return std::nullopt;
    Standin standin;
    standin.url_ = *url;
    standin.other_url_ = env("QV_STANDIN_OTHER_URL").value_or("");
    standin.proxy_url_ = env("QV_STANDIN_PROXY_URL").value_or("");
    standin.tls_url_ = env("QV_STANDIN_TLS_URL");
    standin.tls_skip_reason_ = env("QV_STANDIN_TLS_SKIP").value_or("the stand-in service has no TLS listener");
    // Only the main URL's port is kept, because every control call goes to the main listener.
    standin.port_ = port_of(*url);
    return standin;
}

::testing::AssertionResult Standin::reset() const {
    auto answer = control_call(port_, "POST", "/_standin/reset", "{}");
    if (!answer || answer->status != 200) return ::testing::AssertionFailure() << "the stand-in did not reset";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Standin::script(std::string_view path, const std::vector<StandinAnswer>& answers,
                                           std::optional<std::string> method) const {
    JsonObject script;
    json_object_insert(script, "path", std::string(path));
    if (method) json_object_insert(script, "method", *method);
    JsonArray list;
    // Answers are serialised in the vector's order.
    for (const auto& answer : answers) list.push_back(answer.to_json());
    json_object_insert(script, "answers", std::move(list));
    auto answer =
        control_call(port_, "POST", "/_standin/script", json_dumps_to_string(JsonValue(script), true, false));
    if (!answer || answer->status != 200) {
        return ::testing::AssertionFailure() << "the stand-in refused the script: "
                                             << (answer ? answer->body : std::string("no answer"));
    }
    return ::testing::AssertionSuccess();
}

std::vector<StandinRequest> Standin::requests() const {
    std::vector<StandinRequest> out;
    auto answer = control_call(port_, "GET", "/_standin/requests", "");
    // A failed listing records a non-fatal gtest failure and gives an empty list, so the test goes
    // on but is marked failed.
    if (!answer || answer->status != 200) {
        ADD_FAILURE() << "the stand-in did not list its requests";
        return out;
    }
    auto parsed = json_loads(answer->body);
    if (!parsed || !parsed->is_object()) {
        ADD_FAILURE() << "the stand-in's request list is not JSON";
        return out;
    }
    const JsonValue* list = json_object_get(parsed->as_object(), "requests");
    // A reply without a `requests` array gives an empty list and records no failure.
    if (list == nullptr || !list->is_array()) return out;
    for (const JsonValue& item : list->as_array()) {
        if (!item.is_object()) continue;
        const JsonObject& object = item.as_object();
        // Missing or non-string fields read as empty strings.
        const auto text = [&object](std::string_view key) {
            const JsonValue* value = json_object_get(object, key);
            return value != nullptr && value->is_string() ? value->as_string() : std::string();
        };
        StandinRequest request;
        request.listener = text("listener");
        request.method = text("method");
        request.target = text("target");
        request.path = text("path");
        request.body = base64_decode(text("body_b64"));
        request.came = json_as_float(json_object_get(object, "came"));
        // `went` is set only when the record has it; otherwise it stays none.
        if (const JsonValue* went = json_object_get(object, "went")) request.went = json_as_float(went);
        request.on_connection = json_as_int(json_object_get(object, "on_connection"));
        if (const JsonValue* headers = json_object_get(object, "headers"); headers && headers->is_array()) {
            for (const JsonValue& pair : headers->as_array()) {
                // Header entries that are not exactly two strings are skipped.
                if (pair.is_array() && pair.as_array().size() == 2 && pair.as_array()[0].is_string() &&
                    pair.as_array()[1].is_string()) {
                    request.headers.emplace_back(pair.as_array()[0].as_string(), pair.as_array()[1].as_string());
                }
            }
        }
        out.push_back(std::move(request));
    }
    return out;
}

::testing::AssertionResult Standin::sent_once_on_a_fresh_connection(std::string_view method,
                                                                   std::string_view path) const {
    // Walks the records in order, collecting each match of method and path, and notes whether some
    // other request was already answered before the first match. Example: GET /a answered, then
    // POST /b with `on_connection` 1 succeeds; if POST /b had `on_connection` 2, it reused a
    // connection and fails.
    std::vector<StandinRequest> sent;
    bool answered_before = false;
    for (StandinRequest& request : requests()) {
        if (request.method == method && request.path == path) {
            sent.push_back(std::move(request));
        } else if (sent.empty() && request.went) {
            answered_before = true;
        }
    }
    if (sent.size() != 1) {
        return ::testing::AssertionFailure() << method << " " << path << " reached the service " << sent.size()
                                             << " times";
    }
    if (!answered_before) {
        return ::testing::AssertionFailure() << "no request was answered before " << method << " " << path
                                             << ", so no kept-alive connection was there to send it on";
    }
    // `on_connection` counts the request itself, so 1 means a fresh connection and n means n - 1
    // requests came before it.
    if (sent[0].on_connection != 1) {
        return ::testing::AssertionFailure() << method << " " << path << " went out on a connection that had carried "
                                             << sent[0].on_connection - 1 << " request(s) before it";
    }
    return ::testing::AssertionSuccess();
}

// ---- base64 -------------------------------------------------------------------

static constexpr char base64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each three bytes give four characters, six bits each from 24 bits; e.g. "Man" becomes "TWFu".
std::string base64_encode(std::string_view bytes) {
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out += base64_alphabet[(n >> 18) & 63];
        out += base64_alphabet[(n >> 12) & 63];
        out += base64_alphabet[(n >> 6) & 63];
        out += base64_alphabet[n & 63];
    }
    // A one-byte tail gives two characters plus "==", a two-byte tail three characters plus "=";
    // e.g. "M" becomes "TQ==".
    if (i < bytes.size()) {
        unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += base64_alphabet[(n >> 18) & 63];
        out += base64_alphabet[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? base64_alphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Skips every character outside the alphabet, padding included, and emits a byte whenever eight
// bits have gathered. Fewer than eight leftover bits are dropped: "TQ==" yields 12 bits, one byte
// "M", and 4 bits discarded.
std::string base64_decode(std::string_view text) {
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        const char* found = c == '\0' ? nullptr : std::char_traits<char>::find(base64_alphabet, 64, c);
        if (found == nullptr) continue;  // "=" and anything else
        // Bits shifted past the top of `buffer` wrap away as unsigned; only the low `bits` plus 8
        // bits are ever read.
        buffer = (buffer << 6) | static_cast<unsigned>(found - base64_alphabet);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return out;
}

}  // namespace quorvanel::testing
