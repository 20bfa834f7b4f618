// The setup window's shared types: what a worker does and reports, and the
// one-way channel that carries its messages to the window.
//
// The window never does slow work on its own thread. Each worker gets a
// fresh CancelFlag (the only way from the window to the worker) and the
// sending end of a channel (the only way back). The window polls the
// receiving end without waiting; a worker sends any number of progress
// messages and then exactly one finished message.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/setup_step_state.hpp"

namespace quorvanel {

// What a check worker does.
enum class SetupAction : std::uint8_t {
    Check = 0,
    SignIn = 1,
    EnableCapture = 2,
    ConnectMcp = 3,
};

// Where an action stopped.
enum class SetupStep {
    Installation = 0,
    Cancelled = 1,
    SignIn = 2,
    Repository = 3,
    Agent = 4,
    Hooks = 5,
    Watcher = 6,
    Mcp = 7,
    Network = 8,
};

// The step's debug name, exactly its name ("SignIn", "Mcp", ...); the
// diagnostics text shows it.
std::string_view setup_step_debug_name(SetupStep step);

// One row of the check report. Title and advice are fixed texts of the
// program, so a row owns no text.
struct SetupReportRow {
    std::string_view title;
    std::string_view advice;
    SetupStepState state = SetupStepState::Unknown;

    friend bool operator==(const SetupReportRow&, const SetupReportRow&) = default;
};

using SetupReport = std::vector<SetupReportRow>;

// What an install worker ended with.
struct InstallOutcome {
    enum class Kind {
        // The running executable is in place (copied, or already identical).
        Installed,
        // A different executable is installed and was kept as it was.
        AnotherCopy,
        // The installation stopped; `text` is the message for the user.
        Failed,
    };
    Kind kind = Kind::Failed;
    // The installed path (Installed, AnotherCopy) or the message (Failed).
    std::string text;

    static InstallOutcome installed(std::string path) { return {Kind::Installed, std::move(path)}; }
    static InstallOutcome another_copy(std::string path) { return {Kind::AnotherCopy, std::move(path)}; }
    static InstallOutcome failed(std::string message) { return {Kind::Failed, std::move(message)}; }

    friend bool operator==(const InstallOutcome&, const InstallOutcome&) = default;
};

// One message from a worker to the window.
struct SetupWorkerMessage {
    // A status line for the text panel.
    struct Progress {
        std::string text;
        friend bool operator==(const Progress&, const Progress&) = default;
    };
    // The device sign-in's code, as the service gave it.
    struct DevicePrompt {
        std::string verification_url;
        std::string user_code;
        std::int64_t expires_in = 0;
        friend bool operator==(const DevicePrompt&, const DevicePrompt&) = default;
    };
    // The end of a check worker: the report, or the step it stopped at.
    struct CheckFinished {
        std::variant<SetupReport, SetupStep> result;
        friend bool operator==(const CheckFinished&, const CheckFinished&) = default;
    };
    // The end of an install worker.
    struct InstallFinished {
        InstallOutcome outcome;
        friend bool operator==(const InstallFinished&, const InstallFinished&) = default;
    };

    std::variant<Progress, DevicePrompt, CheckFinished, InstallFinished> value;

    friend bool operator==(const SetupWorkerMessage&, const SetupWorkerMessage&) = default;
};

// ---- The channel --------------------------------------------------------------

namespace setup_channel_detail {
struct Shared {
    std::mutex mutex;
    std::deque<SetupWorkerMessage> queue;
    bool sender_alive = true;
    bool receiver_alive = true;
};
}  // namespace setup_channel_detail

// The worker's end. Sending never blocks; dropping it tells the receiver
// that nothing more will come.
class SetupSender {
public:
    explicit SetupSender(std::shared_ptr<setup_channel_detail::Shared> shared) : shared_(std::move(shared)) {}
    SetupSender(SetupSender&&) noexcept = default;
    SetupSender& operator=(SetupSender&& other) noexcept;
    SetupSender(const SetupSender&) = delete;
    SetupSender& operator=(const SetupSender&) = delete;
    ~SetupSender();

    // Queues the message; false (and the message dropped) when the receiving
    // end is gone.
    bool send(SetupWorkerMessage message) const;

private:
    void disconnect();
    std::shared_ptr<setup_channel_detail::Shared> shared_;
};

enum class SetupReceiveStatus {
    Message,
    // Nothing queued; the worker may still send.
    Empty,
    // Nothing queued and the sending end is gone.
    Disconnected,
};

struct SetupReceived {
    SetupReceiveStatus status = SetupReceiveStatus::Empty;
    std::optional<SetupWorkerMessage> message;
};

// The window's end. Dropping it makes later sends drop their messages.
class SetupReceiver {
public:
    explicit SetupReceiver(std::shared_ptr<setup_channel_detail::Shared> shared) : shared_(std::move(shared)) {}
    SetupReceiver(SetupReceiver&&) noexcept = default;
    SetupReceiver& operator=(SetupReceiver&& other) noexcept;
    SetupReceiver(const SetupReceiver&) = delete;
    SetupReceiver& operator=(const SetupReceiver&) = delete;
    ~SetupReceiver();

    // The oldest queued message, without waiting.
    SetupReceived try_receive();

private:
    void disconnect();
    std::shared_ptr<setup_channel_detail::Shared> shared_;
};

struct SetupChannel {
    SetupSender sender;
    SetupReceiver receiver;
};

// A new, unbounded first-in-first-out channel.
SetupChannel make_setup_channel();

// Sends the message; a send the window can no longer receive is ignored.
void send_setup_message(const SetupSender& sender, SetupWorkerMessage message);

}  // namespace quorvanel
