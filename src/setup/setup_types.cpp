/*
 * Gives setup steps their debug names and implements the one-way worker-to-window channel. Both
 * ends share one mutex-guarded deque and two liveness flags. The sender queues only while the
 * receiver is alive. The receiver pops the oldest message and reports Disconnected only when the
 * queue is empty and the sender is gone. Each end clears its own flag when it is destroyed or
 * moved over.
 */
#include "setup/setup_types.hpp"

namespace quorvanel {

// Network has no return of its own: it breaks to the final return, as any value outside the listed
// enumerators would.
std::string_view setup_step_debug_name(SetupStep step) {
    switch (step) {
        case SetupStep::Installation:
            return "Installation";
        case SetupStep::Cancelled:
            return "Cancelled";
        case SetupStep::SignIn:
            return "SignIn";
        case SetupStep::Repository:
            return "Repository";
        case SetupStep::Agent:
            return "Agent";
        case SetupStep::Hooks:
            return "Hooks";
        case SetupStep::Watcher:
            return "Watcher";
        case SetupStep::Mcp:
            return "Mcp";
        case SetupStep::Network:
            break;
    }
    return "Network";
}

// ---- The channel --------------------------------------------------------------

SetupSender& SetupSender::operator=(SetupSender&& other) noexcept {
    // On a self-move, disconnect would mark this end dead and then take the already-null pointer,
    // losing the channel.
    if (this != &other) {
        // The old channel is released first, so its receiver sees this sender as gone.
        disconnect();
        shared_ = std::move(other.shared_);
    }
    return *this;
}

SetupSender::~SetupSender() { disconnect(); }

void SetupSender::disconnect() {
    // A moved-from end holds no shared state and does nothing.
    if (!shared_) return;
    {
        std::lock_guard<std::mutex> hold(shared_->mutex);
        shared_->sender_alive = false;
    }
    // Only once the mutex is released: this may be the last reference.
    shared_.reset();
}

bool SetupSender::send(SetupWorkerMessage message) const {
    if (!shared_) return false;
    std::lock_guard<std::mutex> hold(shared_->mutex);
    // After the window's end is gone, the message is destroyed here and false is returned.
    if (!shared_->receiver_alive) return false;
    shared_->queue.push_back(std::move(message));
    return true;
}

SetupReceiver& SetupReceiver::operator=(SetupReceiver&& other) noexcept {
    if (this != &other) {
        disconnect();
        shared_ = std::move(other.shared_);
    }
    return *this;
}

SetupReceiver::~SetupReceiver() { disconnect(); }

void SetupReceiver::disconnect() {
    if (!shared_) return;
    // Queued messages are swapped out so they are destroyed at the end of the function, after the
    // mutex is released.
    std::deque<SetupWorkerMessage> dropped;
    {
        std::lock_guard<std::mutex> hold(shared_->mutex);
        // From here on, every send returns false.
        shared_->receiver_alive = false;
        dropped.swap(shared_->queue);
    }
    shared_.reset();
}

SetupReceived SetupReceiver::try_receive() {
    // A moved-from receiver always reads as Disconnected.
    if (!shared_) return {SetupReceiveStatus::Disconnected, std::nullopt};
    std::lock_guard<std::mutex> hold(shared_->mutex);
    // Queued messages are still delivered after the sender is gone, so a finished message sent
    // just before the worker's sender is destroyed still arrives.
    if (!shared_->queue.empty()) {
        SetupReceived received{SetupReceiveStatus::Message, std::move(shared_->queue.front())};
        shared_->queue.pop_front();
        return received;
    }
    return {shared_->sender_alive ? SetupReceiveStatus::Empty : SetupReceiveStatus::Disconnected, std::nullopt};
}

SetupChannel make_setup_channel() {
    // Both ends share one state, and both liveness flags start true.
    auto shared = std::make_shared<setup_channel_detail::Shared>();
    return SetupChannel{SetupSender(shared), SetupReceiver(shared)};
}

void send_setup_message(const SetupSender& sender, SetupWorkerMessage message) {
    // A window that has gone no longer wants to hear from its worker.
    (void)sender.send(std::move(message));
}

}  // namespace quorvanel
