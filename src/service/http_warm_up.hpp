// The HTTP library prepared ahead of a hook's first request, on a thread of
// its own, while the hook reads its state and runs git.
#pragma once

#include <memory>
#include <thread>

#include "base/core.hpp"

namespace quorvanel {

// For a hook that will most likely ask the service: runs the context's
// prepare_http on a thread of its own for the life of the scope. Requests
// made through the context meanwhile wait for it, and so does the end of the
// scope, but neither waits past the thread's deadline: a request still
// waiting then fails as one that timed out, and a preparation still running
// is left behind (http_warm_up_left_running). Does nothing when not wanted,
// when the context has nothing to prepare, or when the thread or its
// request wrappers cannot be set up (the first request then prepares the
// library itself).
class [[nodiscard]] HttpClientWarmUp {
public:
    HttpClientWarmUp(SystemContext& context, bool wanted);
    ~HttpClientWarmUp();
    HttpClientWarmUp(const HttpClientWarmUp&) = delete;
    HttpClientWarmUp& operator=(const HttpClientWarmUp&) = delete;

private:
    struct Progress;

    SystemContext& context_;
    std::shared_ptr<Progress> progress_;
    std::thread thread_;
    SendRequestOperation send_request_;
    SendRequestWithOptionsOperation send_request_with_options_;
};

// Whether a warm-up of this process left its preparation running at its
// deadline and that preparation has not ended since. Such a thread may be
// inside the dynamic loader, holding its lock, or setting the TLS library
// up: a normal exit would wait for the first and run the libraries' exit
// handlers beside the second, so the run must end without exit handlers
// (the context's end_process).
bool http_warm_up_left_running();

}  // namespace quorvanel
