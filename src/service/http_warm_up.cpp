#include "service/http_warm_up.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <type_traits>
#include <utility>

#include "base/crypto.hpp"
#include "base/process.hpp"
#include "service/request.hpp"

namespace quorvanel {

namespace {

// Preparations left running at their deadline that have not ended since.
constinit std::atomic<int> preparations_left_running{0};

}  // namespace

// Shared with the thread, which may outlive the scope.
struct HttpClientWarmUp::Progress {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    // The scope ended while the preparation still ran.
    bool left = false;

    // Whether the preparation ended, waiting for it until the thread's
    // deadline, or for as long as it takes without one.
    bool wait_until_deadline() {
        std::unique_lock lock(mutex);
        const auto finished = [this] { return done; };
        if (const auto deadline = thread_deadline()) return changed.wait_until(lock, *deadline, finished);
        changed.wait(lock, finished);
        return true;
    }

    // The thread's last step.
    void finish() {
        {
            std::lock_guard lock(mutex);
            done = true;
            if (left) preparations_left_running.fetch_sub(1);
        }
        changed.notify_all();
    }

    // Counts the preparation as left running, unless it has just ended;
    // whether it was.
    bool leave() {
        std::lock_guard lock(mutex);
        if (done) return false;
        left = true;
        preparations_left_running.fetch_add(1);
        return true;
    }
};

HttpClientWarmUp::HttpClientWarmUp(SystemContext& context, bool wanted) : context_(context) {
    if (!wanted || !context.prepare_http) return;
    // libcurl's SSH library may set libgcrypt up from the thread while this
    // one hashes, and libgcrypt's own set-up is not made for two threads at
    // once: it is done here, before the thread runs.
    initialize_crypto();

    // Everything that can fail is made before the thread starts, and the
    // thread is the last thing started: a failure leaves no thread behind
    // (a joinable std::thread destroyed by the unwinding would end the
    // program) and the context as it was. Without a thread the library is
    // prepared at the first request, as always.
    std::shared_ptr<Progress> progress;
    SendRequestOperation waiting_send_request;
    SendRequestWithOptionsOperation waiting_send_request_with_options;
    try {
        progress = std::make_shared<Progress>();
        // A request that went ahead while the library still loads would wait
        // for it inside the library, without any bound. Both operations take
        // the origin third; an absent one stays absent.
        const auto waiting_for = [&progress](const auto& send) -> std::decay_t<decltype(send)> {
            if (!send) return send;
            return [progress, send](SystemContext& self, std::string_view method, std::string_view origin,
                                    const auto&... rest) -> ApiResult {
                if (!progress->wait_until_deadline()) return unexpected(request_timed_out_error(origin));
                return send(self, method, origin, rest...);
            };
        };
        // The originals are kept for the scope's end, which restores them
        // only once progress_ is set.
        send_request_ = context.send_request;
        send_request_with_options_ = context.send_request_with_options;
        waiting_send_request = waiting_for(send_request_);
        waiting_send_request_with_options = waiting_for(send_request_with_options_);
        thread_ = std::thread([progress, prepare = context.prepare_http] {
            try {
                prepare();
            } catch (...) {
                // The first request prepares the library again and reports why it could not.
            }
            progress->finish();
        });
    } catch (...) {
        return;
    }

    // Nothing from here on can fail.
    progress_ = std::move(progress);
    context.send_request = std::move(waiting_send_request);
    context.send_request_with_options = std::move(waiting_send_request_with_options);
}

HttpClientWarmUp::~HttpClientWarmUp() {
    if (!progress_) return;
    context_.send_request = std::move(send_request_);
    context_.send_request_with_options = std::move(send_request_with_options_);
    // The hook's answer must not wait past its deadline for a library it
    // can no longer use: the thread is then left behind, and the program
    // ends without waiting for it (http_warm_up_left_running).
    if (progress_->wait_until_deadline() || !progress_->leave()) {
        thread_.join();
    } else {
        thread_.detach();
    }
}

bool http_warm_up_left_running() { return preparations_left_running.load() > 0; }

}  // namespace quorvanel
