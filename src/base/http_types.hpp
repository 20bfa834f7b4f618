// The plain data of one service request made through the SystemContext, and
// the shape of the two request operations (together the HttpTransport).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/command_error.hpp"
#include "base/pyjson.hpp"
#include "base/result.hpp"

namespace quorvanel {

struct SystemContext;

struct HttpRequestOptions {
    // Sent in this order after the client's own headers; a name may repeat.
    std::vector<std::pair<std::string, std::string>> headers;
    // Seconds; positive and finite.
    double timeout = 0.0;
};

// A service answer. A non-2xx status is an answer too: each caller decides
// what a status means.
struct ApiResponse {
    std::uint16_t status = 0;
    // The parsed answer; an empty object when there was no body, or when a
    // non-2xx answer's body was not JSON.
    JsonValue body;
};

// The error of a service request is a command error, so that callers can pass
// it on unchanged.
using ApiError = CommandError;
using ApiResult = Expected<ApiResponse, ApiError>;

// One request: method, server origin, sign-in token or none, path (query
// included), JSON body or none, time-out in seconds.
using SendRequestOperation =
    std::function<ApiResult(SystemContext& context, std::string_view method, std::string_view origin,
                            const std::optional<std::string>& token, std::string_view path,
                            const std::optional<JsonValue>& body, double timeout_seconds)>;

// The same with extra headers and the time-out in HttpRequestOptions.
using SendRequestWithOptionsOperation =
    std::function<ApiResult(SystemContext& context, std::string_view method, std::string_view origin,
                            const std::optional<std::string>& token, std::string_view path,
                            const std::optional<JsonValue>& body, const HttpRequestOptions& options)>;

// The two request operations of a context. The second may be absent.
struct HttpTransport {
    SendRequestOperation send_request;
    SendRequestWithOptionsOperation send_request_with_options;
};

}  // namespace quorvanel
