// A cancel flag shared between a worker thread and whoever may stop it.
#pragma once

#include <atomic>
#include <memory>

namespace quorvanel {

// A shared, reference-counted atomic boolean. Copies share one flag. Once set
// it stays set: nothing clears it, so a worker that saw it once never has to
// wonder whether a later reader saw the same.
class CancelFlag {
public:
    // A new flag, not set.
    static CancelFlag create() { return CancelFlag(std::make_shared<std::atomic<bool>>(false)); }

    void set() const { state_->store(true, std::memory_order_release); }
    bool is_set() const { return state_->load(std::memory_order_acquire); }

    // Whether two handles share the same flag.
    bool same_as(const CancelFlag& other) const { return state_ == other.state_; }

private:
    explicit CancelFlag(std::shared_ptr<std::atomic<bool>> state) : state_(std::move(state)) {}
    std::shared_ptr<std::atomic<bool>> state_;
};

}  // namespace quorvanel
