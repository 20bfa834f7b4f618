// system_prompt on a pseudo-terminal: the process's own standard input and
// output are pointed at one for the duration of a case.
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/system.hpp"
#include "support/fake_context.hpp"
#include "support/temp_dir.hpp"
#include "support/terminal_streams.hpp"

namespace quorvanel {
namespace {

using testing::TerminalStreams;

TEST(PromptPosix, ReadsOneLineFromTheTerminal) {
    struct Case {
        std::string typed;
        bool confirmed;
    };
    const std::vector<Case> cases = {
        {"Yes\r\n", true},
        {"y\n", true},
        {"yes please\n", false},
        {"\n", false},
        {"no\nyes\n", false},  // only the first line is read
    };
    for (const auto& c : cases) {
        testing::FakeContext fake;
        bool answer = false;
        {
            TerminalStreams streams(true, true);
            if (!streams.ready()) GTEST_SKIP() << "no pseudo-terminal here";
            streams.type(c.typed);
            answer = system_prompt(*fake, "Install the hooks? [y/N] ");
        }
        EXPECT_EQ(answer, c.confirmed) << c.typed;
        EXPECT_EQ(fake.output(), "Install the hooks? [y/N] ");
    }
}

TEST(PromptPosix, FalseWhenEitherStreamIsRedirected) {
    for (bool input_terminal : {true, false}) {
        testing::FakeContext fake;
        bool answer = true;
        {
            TerminalStreams streams(input_terminal, !input_terminal);
            if (!streams.ready()) GTEST_SKIP() << "no pseudo-terminal here";
            streams.type("yes\n");
            streams.pipe_input("yes\n");
            answer = system_prompt(*fake, "Continue? ");
        }
        EXPECT_FALSE(answer);
        EXPECT_EQ(fake.output(), "");
    }
}

TEST(PromptPosix, EndOfInputIsNo) {
    testing::FakeContext fake;
    bool answer = true;
    {
        TerminalStreams streams(true, true);
        if (!streams.ready()) GTEST_SKIP() << "no pseudo-terminal here";
        // The end-of-file character of a terminal in canonical mode.
        termios mode{};
        tcgetattr(0, &mode);
        mode.c_lflag |= ICANON;
        tcsetattr(0, TCSANOW, &mode);
        streams.type(std::string(1, static_cast<char>(mode.c_cc[VEOF])));
        answer = system_prompt(*fake, "Continue? ");
    }
    EXPECT_FALSE(answer);
}

// With our own standard input closed, the next descriptor we open takes
// number 0; the worker must still get the null device as its input.
TEST(SpawnBackgroundPosix, WorkerOfAClientWithoutInputReadsTheNullDevice) {
#ifdef QV_TEST_HELPER
    testing::FakeContext fake;
    fake->program_path = QV_TEST_HELPER;
    const int saved_input = dup(0);
    ASSERT_GE(saved_input, 0);
    close(0);
    auto started = system_spawn_background(*fake, {"input-kind"});
    dup2(saved_input, 0);
    close(saved_input);
    ASSERT_TRUE(started.has_value()) << started.error();

    const std::string log = fake.state_path("worker.log");
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (testing::read_test_file(log).find('\n') == std::string::npos &&
           std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(testing::read_test_file(log), "null\n");
#else
    GTEST_SKIP() << "no test-helper program";
#endif
}

}  // namespace
}  // namespace quorvanel
