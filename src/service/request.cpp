/*
 * Sends one request to the service and turns the answer into an ApiResponse or an ApiError.
 * bounded_request_timeout fits a caller's time-out under the thread's deadline. api_request runs
 * its checks in a fixed order before the shared HTTP client is touched: the origin rule, the
 * time-out, the path staying on the origin, then the headers. After sending it records version
 * hints from the answer's headers before judging the status, the body's encoding and its JSON.
 * post_json and fetch_me bound their time-out first and call the context's send_request, so
 * whatever send_request the context holds still receives a bounded value.
 */
#include "service/request.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include "base/pystr.hpp"
#include "base/version.hpp"
#include "service/http_client.hpp"
#include "service/origins.hpp"
#include "service/update_hints.hpp"

namespace quorvanel {

namespace {

// The least time a request may be given; less than this left before the deadline is reported as a
// time-out instead of sending a request that cannot finish.
constexpr std::int64_t min_request_ns = 50'000'000;  // 0.05 s

ApiError unreachable_error(std::string_view origin, const HttpClientError& error) {
    // A time-out keeps its own TimedOut kind; every other transport failure becomes a ClientError
    // that carries the client's description.
    if (error.kind == HttpClientError::Kind::TimedOut) return request_timed_out_error(origin);
    return ApiError{CommandErrorKind::ClientError, "Could not reach " + std::string(origin) + ": " + error.description};
}

// Only the text side is lowercased, so the prefix must be passed in lowercase, as "text/" is
// below.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

ApiError request_timed_out_error(std::string_view origin) {
    return ApiError{CommandErrorKind::TimedOut, "Could not reach " + std::string(origin) + ": timed out"};
}

Expected<double, ApiError> bounded_request_timeout_at(std::string_view origin, double requested, SteadyTime now) {
    const auto deadline = thread_deadline();
    // Without a deadline the requested value comes back unchanged, even when it is zero, negative
    // or infinite; api_request screens such values itself.
    if (!deadline) return requested;
    if (!(requested > 0) || !std::isfinite(requested)) return unexpected(request_timed_out_error(origin));
    // A deadline already passed leaves 0 ns, which is below the floor and so always gives the
    // time-out error.
    const std::int64_t remaining_ns =
        *deadline > now ? std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - now).count() : 0;
    // Compared in whole nanoseconds, so that 0.05 s left is exactly enough.
    const double requested_ns_float = std::round(requested * 1e9);
    // A request of 9e18 ns or more saturates to the int64 maximum instead of overflowing the cast,
    // so an enormous time-out is simply capped by the time remaining.
    const std::int64_t requested_ns = requested_ns_float >= 9.0e18 ? std::numeric_limits<std::int64_t>::max()
                                                                   : static_cast<std::int64_t>(requested_ns_float);
    const std::int64_t value_ns = std::min(requested_ns, remaining_ns);
    if (value_ns < min_request_ns) return unexpected(request_timed_out_error(origin));
    // Worked cases: 30 s requested with 10 s left gives 10.0; 30 s with 40 s left returns the
    // caller's 30 exactly, not a value round-tripped through nanoseconds; 30 s with 0.04 s left is
    // the time-out error.
    return value_ns == requested_ns ? requested : static_cast<double>(value_ns) / 1e9;
}

Expected<double, ApiError> bounded_request_timeout(std::string_view origin, double requested) {
    return bounded_request_timeout_at(origin, requested, SteadyClock::now());
}

ApiResult api_request(SystemContext& context, std::string_view method, std::string_view origin,
                      const std::optional<std::string>& token, std::string_view path,
                      const std::optional<JsonValue>& body, const HttpRequestOptions& options) {
    const std::string server = normalize_server_origin(origin);
    // A refused origin is a ClientError carrying the rule text, found before any time is checked
    // or anything is sent.
    if (server.empty()) return unexpected(ApiError{CommandErrorKind::ClientError, std::string(origin_rule_text)});

    auto seconds = bounded_request_timeout(origin, options.timeout);
    if (!seconds) return unexpected(std::move(seconds.error()));
    // Without a deadline the caller's value stands; one that cannot bound a
    // request is as good as none left.
    if (!(*seconds > 0) || std::isnan(*seconds)) return unexpected(request_timed_out_error(origin));
    // The cap of 1e9 s keeps the nanosecond conversion below within the int64 range.
    const double capped_seconds = std::min(*seconds, 1.0e9);

    HttpClientRequest request;
    request.url = server + std::string(path);
    // The path must not move the request to another server ("@host", a
    // missing "/" before a name): the address must keep the checked origin.
    const auto address = parse_http_url(request.url);
    // The check compares the parsed origin with the normalised one, so a path such as
    // "@other.host" or one missing its leading "/" is refused here and reported through
    // unreachable_error as an invalid request path.
    if (!address || address->has_userinfo || address->origin() != server) {
        return unexpected(unreachable_error(origin, HttpClientError::failed("invalid request path")));
    }

    std::optional<std::string> update_value;
    std::optional<std::string> agents_value;
    // The update and agents headers go only with an authenticated request; the update value is
    // computed once here so that the success mark below refers to the same token.
    if (token) {
        update_value = update_header_value(context, origin, *token);
        agents_value = agents_header_value(context);
    }
    request.headers = {
        {"Accept", "application/json"},
        {"Content-Type", "application/json"},
        {"User-Agent", std::string("quorvanel-client/") + client_version},
    };
    // The caller's extra headers are appended after the client's own, in the order given.
    if (token) request.headers.emplace_back("Authorization", "Bearer " + *token);
    if (update_value) request.headers.emplace_back("Quorvanel-Client-Update", *update_value);
    if (agents_value) request.headers.emplace_back("Quorvanel-Client-Agents", *agents_value);
    for (const auto& header : options.headers) request.headers.push_back(header);

    // Any method other than "GET" is sent as POST, and a POST without a body sends the empty text.
    if (method == "GET") {
        request.method = "GET";
    } else {
        request.method = "POST";
        request.body = body ? json_dumps_to_string(*body, true, false) : std::string();
    }
    request.timeout = std::chrono::nanoseconds(static_cast<std::int64_t>(capped_seconds * 1e9));

    // Built only now: a request refused above never waits for the HTTP
    // library to load.
    auto answer = shared_http_client().send(request);
    if (!answer) return unexpected(unreachable_error(origin, answer.error()));

    // What the answer's headers say counts even when its body then fails.
    if (auto hint = find_http_header(answer->headers, "Quorvanel-Client-Min-Supported")) {
        record_version_hint(context, VersionHint::MinSupported, *hint);
    }
    if (auto hint = find_http_header(answer->headers, "Quorvanel-Client-Latest")) {
        record_version_hint(context, VersionHint::Latest, *hint);
    }
    const std::uint16_t status = answer->status;
    const bool success = status >= 200 && status <= 299;
    // The update result counts as reported only when a 2xx answer came back to a request that
    // carried the update header.
    if (success && token && update_value) mark_update_result_reported(context, origin, *token);

    // A body that failed to arrive makes the whole request unreachable, whatever status came
    // before it.
    if (answer->body_error) return unexpected(unreachable_error(origin, *answer->body_error));
    std::string text = std::move(answer->body);
    // Bytes that are not UTF-8 are accepted only under a "text/" Content-Type, where they are
    // replaced lossily; any other answer, or one without a Content-Type, is refused.
    if (!is_valid_utf8(text)) {
        const auto content_type = find_http_header(answer->headers, "Content-Type");
        if (!content_type || !starts_with_ignoring_case(*content_type, "text/")) {
            return unexpected(unreachable_error(origin, HttpClientError::failed("the answer is not valid UTF-8")));
        }
        text = utf8_lossy(text);
    }
    // An empty body reads as an empty object, so a 204 answer parses to {}.
    if (text.empty()) text = "{}";

    auto parsed = json_loads(text);
    // For a 2xx status, invalid JSON is an Error; for any other status it becomes an empty object,
    // so the caller still receives the status and can decide what it means.
    if (success) {
        if (!parsed) {
            return unexpected(ApiError{CommandErrorKind::Error, "Quorvanel answered HTTP " + std::to_string(status) +
                                                                    " with invalid JSON: " + parsed.error()});
        }
        return ApiResponse{status, std::move(*parsed)};
    }
    return ApiResponse{status, parsed ? std::move(*parsed) : JsonValue(JsonObject())};
}

ApiResult api_send_request(SystemContext& context, std::string_view method, std::string_view origin,
                           const std::optional<std::string>& token, std::string_view path,
                           const std::optional<JsonValue>& body, double timeout_seconds) {
    // Only the time-out is set, so the request carries no extra headers.
    HttpRequestOptions options;
    options.timeout = timeout_seconds;
    return api_request(context, method, origin, token, path, body, options);
}

ApiResult post_json(SystemContext& context, std::string_view origin, const std::optional<std::string>& token,
                    std::string_view path, const JsonValue& body, double seconds) {
    auto bounded = bounded_request_timeout(origin, seconds);
    if (!bounded) return unexpected(std::move(bounded.error()));
    return context.send_request(context, "POST", origin, token, path, body, *bounded);
}

Expected<JsonValue, ApiError> fetch_me(SystemContext& context, std::string_view origin, std::string_view token) {
    auto bounded = bounded_request_timeout(origin, 60.0);
    if (!bounded) return unexpected(std::move(bounded.error()));
    auto answer = context.send_request(context, "GET", origin, std::string(token), "/api/v1/me", std::nullopt,
                                       *bounded);
    if (!answer) return unexpected(std::move(answer.error()));
    // Only 200 gives the body; any other 2xx status falls through to the ClientError below.
    if (answer->status == 200) return std::move(answer->body);
    if (answer->status == 401) {
        return unexpected(ApiError{CommandErrorKind::NotSignedIn,
                                   api_error_message(answer->body, "This device is not signed in. Run: quorvanel init")});
    }
    return unexpected(
        ApiError{CommandErrorKind::ClientError, "Quorvanel answered HTTP " + std::to_string(answer->status) + "."});
}

std::string api_error_message(const JsonValue& body, std::string_view default_text) {
    if (body.is_object()) {
        const JsonValue* message = json_object_get(body.as_object(), "message");
        // A "message" that is missing, not a string or empty, or a body that is not an object, all
        // give the default text.
        if (message != nullptr && message->is_string() && !message->as_string().empty()) return message->as_string();
    }
    return std::string(default_text);
}

std::optional<std::string> agents_header_value(SystemContext& context) {
    // claude_hook_counts is an optional hook on the context; a context without it sends no agents
    // header.
    if (!context.claude_hook_counts) return std::nullopt;
    const auto counts = context.claude_hook_counts(context);
    if (!counts || counts->configured <= 0) return std::nullopt;
    // Disabled hooks still report their configured count, with none active: three configured and
    // disabled give "claude_code=0/3".
    const int active = counts->disabled ? 0 : counts->configured;
    // One entry per agent, ", "-separated; Claude Code is the only one.
    return "claude_code=" + std::to_string(active) + "/" + std::to_string(counts->configured);
}

}  // namespace quorvanel
