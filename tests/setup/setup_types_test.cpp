/*
 * Checks that the setup enums keep fixed numbers and names, and how the setup channel carries
 * SetupWorkerMessage values from a worker to a polling receiver. try_receive reports Empty,
 * Message or Disconnected; messages arrive in send order, including across threads. Messages
 * queued before the sender is destroyed are still delivered before Disconnected, and sending after
 * the receiver is destroyed returns false.
 */
#include "setup/setup_types.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quorvanel {
namespace {

// Wraps text in a Progress message.
SetupWorkerMessage progress(std::string text) { return SetupWorkerMessage{SetupWorkerMessage::Progress{std::move(text)}}; }

// Each step's number must equal its position in this table (Installation 0 through Network 8), and
// SetupAction must fit in one byte.
TEST(SetupTypes, NamesAndNumbersAreFixed) {
    const std::vector<std::pair<SetupStep, const char*>> steps = {
        {SetupStep::Installation, "Installation"}, {SetupStep::Cancelled, "Cancelled"}, {SetupStep::SignIn, "SignIn"},
        {SetupStep::Repository, "Repository"},     {SetupStep::Agent, "Agent"},         {SetupStep::Hooks, "Hooks"},
        {SetupStep::Watcher, "Watcher"},           {SetupStep::Mcp, "Mcp"},             {SetupStep::Network, "Network"},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(static_cast<int>(steps[i].first), static_cast<int>(i));
        EXPECT_EQ(setup_step_debug_name(steps[i].first), steps[i].second);
    }
    EXPECT_EQ(setup_step_state_word(SetupStepState::Blocked), "Blocked");
    EXPECT_EQ(static_cast<int>(SetupAction::Check), 0);
    EXPECT_EQ(static_cast<int>(SetupAction::SignIn), 1);
    EXPECT_EQ(static_cast<int>(SetupAction::EnableCapture), 2);
    EXPECT_EQ(static_cast<int>(SetupAction::ConnectMcp), 3);
    EXPECT_EQ(sizeof(SetupAction), 1u);
}

TEST(SetupChannel, FirstInFirstOutThenDisconnected) {
    SetupChannel channel = make_setup_channel();
    EXPECT_EQ(channel.receiver.try_receive().status, SetupReceiveStatus::Empty);

    send_setup_message(channel.sender, progress("one"));
    send_setup_message(channel.sender,
                       SetupWorkerMessage{SetupWorkerMessage::DevicePrompt{"https://q.example/device", "AB-12", 899}});
    send_setup_message(channel.sender, SetupWorkerMessage{SetupWorkerMessage::CheckFinished{SetupStep::Mcp}});

    auto first = channel.receiver.try_receive();
    ASSERT_EQ(first.status, SetupReceiveStatus::Message);
    EXPECT_EQ(*first.message, progress("one"));
    auto second = channel.receiver.try_receive();
    ASSERT_EQ(second.status, SetupReceiveStatus::Message);
    EXPECT_EQ(std::get<SetupWorkerMessage::DevicePrompt>(second.message->value).expires_in, 899);

    // What was sent before the worker ended is still delivered after it ended.
    { SetupSender gone = std::move(channel.sender); }
    // The scope above destroys the moved-out sender before this receive.
    auto third = channel.receiver.try_receive();
    ASSERT_EQ(third.status, SetupReceiveStatus::Message);
    EXPECT_EQ(std::get<SetupWorkerMessage::CheckFinished>(third.message->value).result,
              (std::variant<SetupReport, SetupStep>(SetupStep::Mcp)));
    // Disconnected appears only once the queue is drained and no sender is left.
    EXPECT_EQ(channel.receiver.try_receive().status, SetupReceiveStatus::Disconnected);
}

TEST(SetupChannel, SendAfterTheReceiverIsGoneIsDropped) {
    SetupChannel channel = make_setup_channel();
    // send reports true while the receiver exists.
    EXPECT_TRUE(channel.sender.send(progress("seen")));
    { SetupReceiver gone = std::move(channel.receiver); }
    EXPECT_FALSE(channel.sender.send(progress("dropped")));
    // The worker's own sending helper shrugs it off too.
    send_setup_message(channel.sender,
                       SetupWorkerMessage{SetupWorkerMessage::InstallFinished{InstallOutcome::installed("x")}});
}

TEST(SetupChannel, MessagesFromAnotherThreadKeepTheirOrder) {
    SetupChannel channel = make_setup_channel();
    // The sender is moved into the worker's lambda, so the channel disconnects only after the
    // worker's function object is destroyed.
    std::thread worker([sender = std::move(channel.sender)] {
        for (int i = 0; i < 500; ++i) send_setup_message(sender, progress(std::to_string(i)));
    });
    std::vector<std::string> seen;
    // The main thread polls, yielding on Empty, and stops at Disconnected, which comes only after
    // all 500 messages have been taken.
    for (;;) {
        auto received = channel.receiver.try_receive();
        if (received.status == SetupReceiveStatus::Disconnected) break;
        if (received.status == SetupReceiveStatus::Empty) {
            std::this_thread::yield();
            continue;
        }
        seen.push_back(std::get<SetupWorkerMessage::Progress>(received.message->value).text);
    }
    worker.join();
    ASSERT_EQ(seen.size(), 500u);
    // Order must match exactly: message i is the text of i.
    for (int i = 0; i < 500; ++i) EXPECT_EQ(seen[i], std::to_string(i));
}

}  // namespace
}  // namespace quorvanel
