/*
 * Turns a base SystemContext into one for a setup check worker, whose service requests and sleeps
 * stop once a cancel flag is set. make_check_worker_context first takes the inner transport from
 * the base. It then replaces both request operations with lambdas that go through
 * cancellable_http_request_with_options, which caps the time-out and checks the flag before and
 * after the call. The sleep operation becomes a loop that sleeps in short steps and checks the
 * flag between them. Each lambda captures the flag and the transport by value.
 */
#include "setup/worker_context.hpp"

#include <cmath>
#include <memory>
#include <thread>
#include <utility>

#include "base/pypath.hpp"
#include "base/system.hpp"

namespace quorvanel {

namespace {

Unexpected<CommandError> cancelled_request() { return client_error(std::string(setup_cancelled_text)); }

// The request operation the worker's requests go through: the base context's
// request with headers (the service request layer in the program), or its
// plain request when it has none.
SendRequestWithOptionsOperation inner_transport(const SystemContext& base) {
    // The header-capable operation is preferred so that the options reach the transport whole.
    if (base.send_request_with_options) return base.send_request_with_options;
    SendRequestOperation plain = base.send_request;
    // This adapter passes on only the options' timeout; any other HttpRequestOptions fields are
    // dropped for a plain request.
    return [plain](SystemContext& context, std::string_view method, std::string_view origin,
                   const std::optional<std::string>& token, std::string_view path,
                   const std::optional<JsonValue>& body, const HttpRequestOptions& options) -> ApiResult {
        return plain(context, method, origin, token, path, body, options.timeout);
    };
}

}  // namespace

double setup_request_timeout(double requested_seconds) {
    // std::min with a NaN first argument returns the NaN, so NaN is caught here. Otherwise 30
    // gives 15 and 5 gives 5.
    if (std::isnan(requested_seconds)) return setup_request_cap_seconds;
    return std::min(requested_seconds, setup_request_cap_seconds);
}

ApiResult cancellable_http_request_with_options(const CancelFlag& flag,
                                                const SendRequestWithOptionsOperation& transport,
                                                SystemContext& context, std::string_view method,
                                                std::string_view origin, const std::optional<std::string>& token,
                                                std::string_view path, const std::optional<JsonValue>& body,
                                                const HttpRequestOptions& options) {
    if (flag.is_set()) return cancelled_request();
    HttpRequestOptions capped = options;
    capped.timeout = setup_request_timeout(options.timeout);
    // The flag does not interrupt this call. A cancel during it is seen only once it returns, at
    // most the capped time-out later.
    ApiResult result = transport(context, method, origin, token, path, body, capped);
    // The window has moved on: whatever came back is no longer wanted.
    if (flag.is_set()) return cancelled_request();
    return result;
}

ApiResult cancellable_http_request(const CancelFlag& flag, const SendRequestWithOptionsOperation& transport,
                                   SystemContext& context, std::string_view method, std::string_view origin,
                                   const std::optional<std::string>& token, std::string_view path,
                                   const std::optional<JsonValue>& body, double timeout_seconds) {
    HttpRequestOptions options;
    options.timeout = timeout_seconds;
    return cancellable_http_request_with_options(flag, transport, context, method, origin, token, path, body,
                                                 options);
}

void cancellable_sleep(const CancelFlag& flag, double seconds) {
    // Uses the real steady clock and thread sleep. The other overload takes both as parameters so
    // they can be replaced.
    cancellable_sleep(flag, seconds, [] { return SteadyClock::now(); },
                      [](SteadyClock::duration step) { std::this_thread::sleep_for(step); });
}

void cancellable_sleep(const CancelFlag& flag, double seconds, const std::function<SteadyTime()>& now,
                       const std::function<void(SteadyClock::duration)>& sleep_step) {
    const SteadyTime deadline = now() + system_sleep_duration(seconds);
    while (now() < deadline && !flag.is_set()) {
        const auto left = deadline - now();
        // The deadline is fixed once and each pass measures what is left. For example, 0.12 s is
        // slept as 50, 50 and 20 ms steps, with fewer steps if the flag is set meanwhile.
        sleep_step(std::min<SteadyClock::duration>(left, setup_sleep_step));
    }
}

void forward_device_prompt(const SetupSender& sender, std::string_view verification_url, std::string_view user_code,
                           std::int64_t expires_in) {
    send_setup_message(sender, SetupWorkerMessage{SetupWorkerMessage::DevicePrompt{
                                   std::string(verification_url), std::string(user_code), expires_in}});
}

SystemContext make_check_worker_context(SystemContext base, std::string_view folder, const CancelFlag& flag) {
    SystemContext context = std::move(base);
    if (!folder.empty()) context.working_folder = normalize_path(folder);
    context.output_writer = std::make_unique<NullWriter>();
    // This is read while send_request is still the base's. The lambdas below replace it, and the
    // plain adapter must wrap the base's operation, not the cancellable lambda that itself calls
    // the transport.
    SendRequestWithOptionsOperation transport = inner_transport(context);
    context.send_request = [flag, transport](SystemContext& self, std::string_view method, std::string_view origin,
                                             const std::optional<std::string>& token, std::string_view path,
                                             const std::optional<JsonValue>& body, double timeout_seconds) {
        return cancellable_http_request(flag, transport, self, method, origin, token, path, body, timeout_seconds);
    };
    context.send_request_with_options = [flag, transport](SystemContext& self, std::string_view method,
                                                          std::string_view origin,
                                                          const std::optional<std::string>& token,
                                                          std::string_view path, const std::optional<JsonValue>& body,
                                                          const HttpRequestOptions& options) {
        return cancellable_http_request_with_options(flag, transport, self, method, origin, token, path, body,
                                                     options);
    };
    // Captures the flag so that every sleep the worker asks for ends early on cancel.
    context.sleep = [flag](double seconds) { cancellable_sleep(flag, seconds); };
    return context;
}

}  // namespace quorvanel
