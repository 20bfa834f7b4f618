/*
 * Runs the device sign-in against a server origin. It asks the service for a code, prints the
 * address and user code, can open the browser, then polls the token endpoint at the service's
 * interval until approval, denial or the code's end. An approval is turned into a sign-in entry,
 * saved and logged. The cancel check is consulted before each request, around each wait and before
 * saving, so a cancel always ends the flow before the next step. `sign_in_with_browser` wraps the
 * flow with no cancel and no progress, prints who was approved and then checks the new token with
 * `fetch_me`.
 */
#include "service/device.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "base/core.hpp"
#include "base/logging.hpp"
#include "base/version.hpp"
#include "service/request.hpp"

namespace quorvanel {

namespace {

// Gives the member's text only when `body` is an object and the member is a string; anything else
// prints as empty text rather than failing.
std::string string_or_empty(const JsonValue& body, std::string_view key) {
    const JsonObject* object = body.if_object();
    if (object == nullptr) return {};
    const JsonValue* value = json_object_get(*object, key);
    return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

// Null when `body` is not an object or has no such key, so callers can chain lookups without
// checking the type first.
const JsonValue* member(const JsonValue& body, std::string_view key) {
    const JsonObject* object = body.if_object();
    return object != nullptr ? json_object_get(*object, key) : nullptr;
}

// Python's a // b for b > 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    // C++ division truncates toward zero, so a nonzero remainder with a negative `a` steps down by
    // one: -1 and 60 give 0, then -1.
    std::int64_t q = a / b;
    if ((a % b != 0) && (a < 0)) --q;
    return q;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    // Only positive `b` is guarded, which is the only kind added here: an interval near the int64
    // maximum plus 5 stays at the maximum.
    if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
    return a + b;
}

// now + seconds, held at the clock's end rather than wrapping past it: the
// service chooses the lifetime, and a huge one must not make the code look
// expired already.
SteadyTime deadline_after(SteadyTime now, std::int64_t seconds) {
    // Whole seconds left before the clock's end; truncating to seconds keeps this at or below the
    // true room, so any smaller `seconds` adds without overflow.
    const auto headroom = std::chrono::duration_cast<std::chrono::seconds>(SteadyTime::max() - now).count();
    if (seconds >= headroom) return SteadyTime::max();
    return now + std::chrono::seconds(seconds);
}

double seconds_until(SteadyTime from, SteadyTime to) {
    // Zero once the deadline is reached, so the wait below is never negative.
    if (to <= from) return 0.0;
    return std::chrono::duration<double>(to - from).count();
}

// Uses the body's `message` when it is truthy, otherwise the whole body in Python str form: status
// 500 with message "down" gives "(HTTP 500): down".
std::string start_failure_message(const ApiResponse& answer) {
    std::string detail;
    const JsonValue* message = member(answer.body, "message");
    if (message != nullptr && json_truthy(*message)) {
        detail = json_py_str(*message);
    } else {
        detail = json_py_str(answer.body);
    }
    return "Quorvanel did not start the sign-in (HTTP " + std::to_string(answer.status) + "): " + detail;
}

// Each field is read by path from the token answer; a missing one is stored as null rather than
// failing the sign-in.
JsonObject sign_in_entry_from_answer(std::string_view origin, const JsonValue& answer, const ServiceClock& clock) {
    JsonObject entry;
    json_object_insert(entry, "url", JsonValue(origin));
    json_object_insert(entry, "token", json_value_at_path(answer, {"token"}));
    json_object_insert(entry, "device", json_value_at_path(answer, {"device", "name"}));
    json_object_insert(entry, "device_id", json_value_at_path(answer, {"device", "id"}));
    json_object_insert(entry, "workspace", json_value_at_path(answer, {"workspace", "slug"}));
    json_object_insert(entry, "workspace_name", json_value_at_path(answer, {"workspace", "name"}));
    json_object_insert(entry, "email", json_value_at_path(answer, {"user", "email"}));
    const double now = clock.epoch_seconds();
    // Clamps before casting, since casting an out-of-range double to an integer is undefined:
    // negative times become 0 and 9.2e18 or more becomes the int64 maximum.
    const std::int64_t whole =
        now >= 9.2e18 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(now > 0 ? now : 0);
    json_object_insert(entry, "signed_in_at", JsonValue(utc_timestamp_at(whole)));
    return entry;
}

Unexpected<CommandError> cancelled_error() { return client_error(std::string(sign_in_cancelled_text)); }

}  // namespace

Expected<void, CommandError> check_sign_in_cancelled(const SignInCancelCheck& cancelled) {
    // An empty function counts as never cancelled.
    if (cancelled && cancelled()) return cancelled_error();
    return {};
}

// With `{"device":{"name":"x"}}`, the keys device,name give "x" and device,id give null; an empty
// key list gives a copy of `value` itself.
JsonValue json_value_at_path(const JsonValue& value, std::initializer_list<std::string_view> keys) {
    const JsonValue* current = &value;
    for (std::string_view key : keys) {
        current = member(*current, key);
        if (current == nullptr) return JsonValue();
    }
    return *current;
}

std::string device_name() {
    auto name = device_platform::computer_name();
    // An unreadable and an empty name both fall back, so the code request always names some
    // device.
    if (!name || name->empty()) return "Device";
    return std::move(*name);
}

Expected<JsonValue, CommandError> device_sign_in(SystemContext& context, std::string_view origin,
                                                 BrowserOpening browser, const SignInCancelCheck& cancelled,
                                                 const SignInProgress& progress) {
    // Reads the time from the system clock.
    return device_sign_in(context, origin, browser, cancelled, progress, system_service_clock());
}

Expected<JsonValue, CommandError> device_sign_in(SystemContext& context, std::string_view origin,
                                                 BrowserOpening browser, const SignInCancelCheck& cancelled,
                                                 const SignInProgress& progress, const ServiceClock& clock) {
    // Checked before anything is sent, so a cancel already in place makes no request at all.
    if (auto stop = check_sign_in_cancelled(cancelled); !stop) return unexpected(stop.error());

    JsonObject code_request;
    json_object_insert(code_request, "device_name", JsonValue(device_name()));
    json_object_insert(code_request, "client_version", JsonValue(client_version));
    auto code_timeout = bounded_request_timeout(origin, device_request_timeout_seconds);
    // A failure of `bounded_request_timeout` ends the flow before any request is sent.
    if (!code_timeout) return unexpected(code_timeout.error());
    auto code_answer = context.send_request(context, "POST", origin, std::nullopt, "/api/v1/device/code",
                                            JsonValue(std::move(code_request)), *code_timeout);
    if (!code_answer) return unexpected(code_answer.error());
    // Only 201 counts as a started flow; every other status, 200 included, becomes a ClientError
    // carrying the service's message.
    if (code_answer->status != 201) return client_error(start_failure_message(*code_answer));
    const JsonValue& code = code_answer->body;

    const std::string verification_uri = string_or_empty(code, "verification_uri");
    const std::string user_code = string_or_empty(code, "user_code");
    // Missing address or code print as empty text here rather than stopping the flow.
    print_line(context, "   Open  " + verification_uri + "   and enter   " + user_code);
    if (auto stop = check_sign_in_cancelled(cancelled); !stop) return unexpected(stop.error());

    const std::int64_t expires_in = json_as_int(member(code, "expires_in"));
    // The lifetime reaches the progress callback and the printed minutes before its sign is
    // checked, so a zero or negative lifetime is still shown once.
    if (progress) progress(verification_uri, user_code, expires_in);

    bool opened = false;
    if (browser == BrowserOpening::Open) {
        // Opens the complete address, not the printed one; `opened` only changes the wording of
        // the next line.
        opened = context.open_browser(string_or_empty(code, "verification_uri_complete"));
    }
    print_line(context, std::string("   (") + (opened ? "opened it for you; " : "") + "the code expires in " +
                            std::to_string(floor_div(expires_in, 60)) + " minutes)");

    // A missing, zero or negative interval polls at RFC 8628's default rate;
    // polling as fast as the loop can go would hammer the service.
    const JsonValue* interval_value = json_truthy_or_none(member(code, "interval"));
    std::int64_t interval = interval_value != nullptr ? json_as_int(interval_value) : 0;
    if (interval <= 0) interval = default_poll_interval_seconds;

    // A code without a positive lifetime is as good as expired.
    if (expires_in <= 0) return client_error(std::string(code_expired_text));
    // Measured on the monotonic clock, so a change of the wall clock neither shortens nor
    // stretches the code's life.
    const SteadyTime deadline = deadline_after(clock.monotonic(), expires_in);

    JsonObject token_request;
    const JsonValue* device_code = member(code, "device_code");
    // A missing device code is sent as null; the body is built once and reused for every poll.
    json_object_insert(token_request, "device_code", device_code != nullptr ? *device_code : JsonValue());
    const JsonValue token_body(std::move(token_request));

    for (;;) {
        const SteadyTime now = clock.monotonic();
        // Expiry is checked at the top of each round: with 3 seconds left and an interval of 5,
        // the wait is 3 seconds and this line ends the next round after at most one more poll.
        if (now >= deadline) return client_error(std::string(code_expired_text));
        if (auto stop = check_sign_in_cancelled(cancelled); !stop) return unexpected(stop.error());
        // Never wait past the code's end: the user would be kept waiting for
        // an answer that can only be "expired".
        context.sleep(std::min(static_cast<double>(interval), seconds_until(now, deadline)));
        if (auto stop = check_sign_in_cancelled(cancelled); !stop) return unexpected(stop.error());

        // Each poll gets its own time-out, bounded the same way as the code request.
        auto poll_timeout = bounded_request_timeout(origin, device_request_timeout_seconds);
        if (!poll_timeout) return unexpected(poll_timeout.error());
        auto answer = context.send_request(context, "POST", origin, std::nullopt, "/api/v1/device/token", token_body,
                                           *poll_timeout);
        if (!answer) return unexpected(answer.error());

        // The entry is built before the last cancel check, so a cancel arriving during the final
        // poll still saves nothing.
        if (answer->status == 200) {
            JsonObject entry = sign_in_entry_from_answer(origin, answer->body, clock);
            if (auto stop = check_sign_in_cancelled(cancelled); !stop) return unexpected(stop.error());
            // A failed save returns its error without logging the sign-in.
            if (auto saved = save_sign_in(context, entry); !saved) return unexpected(saved.error());
            const JsonValue slug = json_value_at_path(answer->body, {"workspace", "slug"});
            log_event(context, "signed_in",
                      {{"url", std::string(origin)}, {"workspace", json_value_text(&slug)}});
            // The whole token answer is returned so callers can read user, workspace and device
            // from it.
            return std::move(answer->body);
        }

        const JsonValue* error = member(answer->body, "error");
        // A missing or non-string error member gives empty text, which falls through to the
        // expired message.
        const std::string word = error != nullptr && error->is_string() ? error->as_string() : std::string();
        // Pending keeps the current interval and goes back to the expiry check.
        if (word == "authorization_pending") continue;
        if (word == "slow_down") {
            // Each slow_down adds 5 seconds for the rest of the flow: 5, then 10, then 15.
            interval = saturating_add(interval, slow_down_step_seconds);
            continue;
        }
        if (word == "access_denied") return client_error(std::string(device_denied_text));
        // Any other word, and any non-200 answer with none, ends the flow as expired.
        return client_error(std::string(code_expired_text));
    }
}

Expected<void, CommandError> sign_in_with_browser(SystemContext& context, std::string_view origin,
                                                  BrowserOpening browser) {
    return sign_in_with_browser(context, origin, browser, system_service_clock());
}

Expected<void, CommandError> sign_in_with_browser(SystemContext& context, std::string_view origin,
                                                  BrowserOpening browser, const ServiceClock& clock) {
    // Never cancelled and without progress, so the flow's printed lines are the user's only guide.
    auto answer = device_sign_in(
        context, origin, browser, [] { return false; }, [](std::string_view, std::string_view, std::int64_t) {},
        clock);
    if (!answer) return unexpected(answer.error());

    const JsonValue email = json_value_at_path(*answer, {"user", "email"});
    const JsonValue workspace = json_value_at_path(*answer, {"workspace", "name"});
    const JsonValue device = json_value_at_path(*answer, {"device", "name"});
    print_line(context, "   \u2713 approved as " + json_py_str(email) + ", workspace \u201c" + json_py_str(workspace) +
                            "\u201d, device \u201c" + json_py_str(device) + "\u201d");

    const JsonValue token = json_value_at_path(*answer, {"token"});
    // A non-string token is checked as empty text; whatever the check returns, the sign-in saved
    // by the flow stays.
    auto me = fetch_me(context, origin, token.is_string() ? token.as_string() : std::string());
    if (!me) return unexpected(me.error());
    return {};
}

}  // namespace quorvanel
