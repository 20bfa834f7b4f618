// A stand-in for the HTTP library's preparation (a context's prepare_http)
// that does not end until the test releases it, so that a test can show what
// does not wait for it; and a scope that gives the thread a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "base/core.hpp"
#include "base/process.hpp"

namespace quorvanel::testing {

class BlockedPreparation {
public:
    BlockedPreparation() = default;
    // A preparation left behind by the code under test ends with the test.
    ~BlockedPreparation() { release(); }
    BlockedPreparation(const BlockedPreparation&) = delete;
    BlockedPreparation& operator=(const BlockedPreparation&) = delete;

    // The body for prepare_http. Should the code under test wait for it
    // after all, it gives up after a while (only so that such a fault ends
    // the test instead of hanging it) and counts as finished.
    PrepareHttpOperation operation() const {
        return [gate = gate_] {
            std::unique_lock lock(gate->mutex);
            gate->changed.wait_for(lock, std::chrono::seconds(30), [&] { return gate->released; });
            gate->finished = true;
            gate->changed.notify_all();
        };
    }

    void release() {
        std::lock_guard lock(gate_->mutex);
        gate_->released = true;
        gate_->changed.notify_all();
    }

    bool finished() const {
        std::lock_guard lock(gate_->mutex);
        return gate_->finished;
    }

    // After release: whether the preparation ended (a generous bound that
    // only catches a hang).
    bool wait_finished() const {
        std::unique_lock lock(gate_->mutex);
        return gate_->changed.wait_for(lock, std::chrono::seconds(60), [&] { return gate_->finished; });
    }

private:
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool released = false;
        bool finished = false;
    };
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

// Sets the thread's deadline for a scope and puts the previous one back.
class ScopedThreadDeadline {
public:
    explicit ScopedThreadDeadline(std::optional<SteadyTime> deadline) : previous_(thread_deadline()) {
        set_thread_deadline(deadline);
    }
    ~ScopedThreadDeadline() { set_thread_deadline(previous_); }
    ScopedThreadDeadline(const ScopedThreadDeadline&) = delete;
    ScopedThreadDeadline& operator=(const ScopedThreadDeadline&) = delete;

private:
    std::optional<SteadyTime> previous_;
};

}  // namespace quorvanel::testing
