// The service request layer: every call from the client to the service goes
// through api_request, the body of the context's two request operations. It
// checks the origin, bounds the time-out by the thread's deadline, sends the
// client's headers, records the service's version hints in update.json and
// turns the answer into an ApiResponse or an ApiError. A non-2xx status is an
// answer, not an error: each caller decides what a status means.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/core.hpp"
#include "base/http_types.hpp"
#include "base/process.hpp"

namespace quorvanel {

// The body of send_request_with_options (and, through api_send_request, of
// send_request). Nobody else calls it.
ApiResult api_request(SystemContext& context, std::string_view method, std::string_view origin,
                      const std::optional<std::string>& token, std::string_view path,
                      const std::optional<JsonValue>& body, const HttpRequestOptions& options);

// The body of send_request: api_request with no extra headers.
ApiResult api_send_request(SystemContext& context, std::string_view method, std::string_view origin,
                           const std::optional<std::string>& token, std::string_view path,
                           const std::optional<JsonValue>& body, double timeout_seconds);

// The TimedOut error "Could not reach {origin}: timed out".
ApiError request_timed_out_error(std::string_view origin);

// The seconds a request may take: the requested value, capped by what is left
// before the thread's deadline. Less than 0.05 s left (or a requested value
// that is not positive and finite under a deadline) is the TimedOut error
// "Could not reach {origin}: timed out".
Expected<double, ApiError> bounded_request_timeout(std::string_view origin, double requested);
// The same, with the time taken as `now` (the rule's clock seam).
Expected<double, ApiError> bounded_request_timeout_at(std::string_view origin, double requested, SteadyTime now);

// A POST through the context's send_request, its time-out bounded first.
ApiResult post_json(SystemContext& context, std::string_view origin, const std::optional<std::string>& token,
                    std::string_view path, const JsonValue& body, double seconds);

// GET /api/v1/me: the body of a 200 answer; 401 is NotSignedIn, any other
// status a ClientError.
Expected<JsonValue, ApiError> fetch_me(SystemContext& context, std::string_view origin, std::string_view token);

// The answer's non-empty "message" string, else the default text.
std::string api_error_message(const JsonValue& body, std::string_view default_text);

// ---- The agents header ------------------------------------------------------

// "claude_code=<active>/<configured>" from the context's claude_hook_counts,
// or none when the context has none, it gives none, or no hook is configured.
std::optional<std::string> agents_header_value(SystemContext& context);

}  // namespace quorvanel
