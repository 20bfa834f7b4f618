// The SystemContext a setup check worker runs with: the same operations as
// a command-line run, except that nothing it prints reaches a console, and
// its service requests and sleeps give up as soon as the window cancels.
// Child processes see the cancel flag through the thread's cancel flag,
// which the worker installs itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.hpp"
#include "base/core.hpp"
#include "setup/setup_types.hpp"

namespace quorvanel {

// Builds the context a worker starts from (build_program_context in the
// program; tests hand in their own).
using SetupContextFactory = std::function<SystemContext()>;

// A worker's service request never waits longer than this, so that a cancel
// takes effect within one request's time.
inline constexpr double setup_request_cap_seconds = 15.0;
// How often a worker's sleep looks at the cancel flag.
inline constexpr std::chrono::milliseconds setup_sleep_step{50};

inline constexpr std::string_view setup_cancelled_text = "Cancelled";

// The time-out a worker's request goes out with: the requested seconds,
// capped at 15; a value that is not a number gives 15.
double setup_request_timeout(double requested_seconds);

// One service request of a check worker: refused with "Cancelled" once the
// flag is set, sent through `transport` with the capped time-out and no
// extra headers, and turned into "Cancelled" (its answer dropped) when the
// flag was set while it was under way.
ApiResult cancellable_http_request(const CancelFlag& flag, const SendRequestWithOptionsOperation& transport,
                                   SystemContext& context, std::string_view method, std::string_view origin,
                                   const std::optional<std::string>& token, std::string_view path,
                                   const std::optional<JsonValue>& body, double timeout_seconds);
// The same for a request with extra headers (kept as given).
ApiResult cancellable_http_request_with_options(const CancelFlag& flag,
                                                const SendRequestWithOptionsOperation& transport,
                                                SystemContext& context, std::string_view method,
                                                std::string_view origin, const std::optional<std::string>& token,
                                                std::string_view path, const std::optional<JsonValue>& body,
                                                const HttpRequestOptions& options);

// Sleeps for the seconds (negative or not a number: not at all), in steps of
// 50 ms, and returns early once the flag is set.
void cancellable_sleep(const CancelFlag& flag, double seconds);

// The same on a given clock, each step slept by `sleep_step`.
void cancellable_sleep(const CancelFlag& flag, double seconds, const std::function<SteadyTime()>& now,
                       const std::function<void(SteadyClock::duration)>& sleep_step);

// Hands the device sign-in's code to the window as a DevicePrompt.
void forward_device_prompt(const SetupSender& sender, std::string_view verification_url, std::string_view user_code,
                           std::int64_t expires_in);

// The check worker's context made from `base`: the folder (when not empty,
// in forward-slash form) as the working folder, a discarding output writer,
// and cancellable, capped service requests and sleeps. Everything else is
// base's.
SystemContext make_check_worker_context(SystemContext base, std::string_view folder, const CancelFlag& flag);

}  // namespace quorvanel
