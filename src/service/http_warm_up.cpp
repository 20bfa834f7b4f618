#include "service/http_warm_up.hpp"

#include <condition_variable>
#include <mutex>
#include <type_traits>
#include <utility>

#include "base/crypto.hpp"
#include "base/process.hpp"
#include "service/request.hpp"

namespace quorvanel {

// Shared with the thread, which may outlive the scope.
struct HttpClientWarmUp::Progress {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;

    // Whether the preparation ended, waiting for it until the thread's
    // deadline, or for as long as it takes without one.
    bool wait_until_deadline() {
        std::unique_lock lock(mutex);
        const auto finished = [this] { return done; };
        if (const auto deadline = thread_deadline()) return changed.wait_until(lock, *deadline, finished);
        changed.wait(lock, finished);
        return true;
    }
};

HttpClientWarmUp::HttpClientWarmUp(SystemContext& context, bool wanted) : context_(context) {
    if (!wanted || !context.prepare_http) return;
    // libcurl's SSH library may set libgcrypt up from the thread while this
    // one hashes or draws random bytes, and libgcrypt's own set-up is not
    // made for two threads at once: it is done here, before the thread runs.
    initialize_crypto();
    auto progress = std::make_shared<Progress>();
    try {
        thread_ = std::thread([progress, prepare = context.prepare_http] {
            try {
                prepare();
            } catch (...) {
                // The first request prepares the library again and reports why it could not.
            }
            {
                std::lock_guard lock(progress->mutex);
                progress->done = true;
            }
            progress->changed.notify_all();
        });
    } catch (...) {
        // Without a thread the library is prepared at the first request, as always.
        return;
    }
    progress_ = std::move(progress);

    // A request that went ahead while the library still loads would wait
    // for it inside the library, without any bound. Both operations take the
    // origin third; an absent one stays absent.
    const auto waiting_for = [this](const auto& send) -> std::decay_t<decltype(send)> {
        if (!send) return send;
        return [progress = progress_, send](SystemContext& self, std::string_view method, std::string_view origin,
                                            const auto&... rest) -> ApiResult {
            if (!progress->wait_until_deadline()) return unexpected(request_timed_out_error(origin));
            return send(self, method, origin, rest...);
        };
    };
    send_request_ = context.send_request;
    send_request_with_options_ = context.send_request_with_options;
    context.send_request = waiting_for(send_request_);
    context.send_request_with_options = waiting_for(send_request_with_options_);
}

HttpClientWarmUp::~HttpClientWarmUp() {
    if (!progress_) return;
    context_.send_request = std::move(send_request_);
    context_.send_request_with_options = std::move(send_request_with_options_);
    // The hook's answer must not wait past its deadline for a library it
    // can no longer use: the thread is then left to end with the process.
    if (progress_->wait_until_deadline()) {
        thread_.join();
    } else {
        thread_.detach();
    }
}

}  // namespace quorvanel
