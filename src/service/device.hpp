// Device sign-in (the device authorisation flow of RFC 8628): the client asks
// the service for a code, the user approves it in a browser, and the client
// polls until the service hands out a token, which is then saved as a sign-in.
//
// `sign_in_with_browser` is the command line's form (`login`, `init`); the
// setup window runs `device_sign_in` itself, with a cancel check and a
// progress callback, so that it can show the code and stop the flow.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/command_error.hpp"
#include "base/pyjson.hpp"
#include "base/result.hpp"
#include "service/sign_in.hpp"

namespace quorvanel {

struct SystemContext;

// True once the user has asked to stop.
using SignInCancelCheck = std::function<bool()>;
// The verification address, the user code and the code's lifetime in seconds.
using SignInProgress =
    std::function<void(std::string_view verification_uri, std::string_view user_code, std::int64_t expires_in)>;

enum class BrowserOpening { Open, DontOpen };

inline constexpr std::string_view sign_in_cancelled_text = "Sign-in cancelled.";
inline constexpr std::string_view code_expired_text =
    "The code expired before it was entered. Run the command again for a new one.";
inline constexpr std::string_view device_denied_text = "The device was denied in the browser.";

// The poll interval when the service names none (RFC 8628's default), and
// what a slow_down answer adds to it.
inline constexpr std::int64_t default_poll_interval_seconds = 5;
inline constexpr std::int64_t slow_down_step_seconds = 5;
// The time-out of each request of the flow.
inline constexpr double device_request_timeout_seconds = 60.0;

// Runs the flow against the server origin and saves the sign-in; gives the
// service's whole token answer. Request errors are passed on unchanged.
Expected<JsonValue, CommandError> device_sign_in(SystemContext& context, std::string_view origin,
                                                 BrowserOpening browser, const SignInCancelCheck& cancelled,
                                                 const SignInProgress& progress);
// The same, reading the time from `clock` (tests move it with their sleeps).
Expected<JsonValue, CommandError> device_sign_in(SystemContext& context, std::string_view origin,
                                                 BrowserOpening browser, const SignInCancelCheck& cancelled,
                                                 const SignInProgress& progress, const ServiceClock& clock);

// The command line's sign-in: the flow without cancel or progress, then the
// line saying who was approved, then a check of the new token with
// GET /api/v1/me (a failing check leaves the saved sign-in in place).
Expected<void, CommandError> sign_in_with_browser(SystemContext& context, std::string_view origin,
                                                  BrowserOpening browser);
Expected<void, CommandError> sign_in_with_browser(SystemContext& context, std::string_view origin,
                                                  BrowserOpening browser, const ServiceClock& clock);

// The ClientError "Sign-in cancelled." when the check says so.
Expected<void, CommandError> check_sign_in_cancelled(const SignInCancelCheck& cancelled);

// A copy of the value reached by following the keys through nested objects,
// or null as soon as a step finds no object holding the key.
JsonValue json_value_at_path(const JsonValue& value, std::initializer_list<std::string_view> keys);

// This computer's name as the system gives it, or "Device".
std::string device_name();

namespace device_platform {
// The computer's name (lossy UTF-8), or none when it cannot be read.
std::optional<std::string> computer_name();
}  // namespace device_platform

}  // namespace quorvanel
