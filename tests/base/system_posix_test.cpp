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

namespace quorvanel {
namespace {

// Puts a pseudo-terminal (or, for one of the streams, a pipe) in place of
// standard input and output, and puts the real ones back afterwards.
class TerminalStreams {
public:
    TerminalStreams(bool input_terminal, bool output_terminal) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        const char* name = ptsname(master_);
        if (!name) return;
        slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave_ < 0) return;
        // Raw: the bytes typed reach the reader as they are (CR LF included).
        termios mode{};
        tcgetattr(slave_, &mode);
        cfmakeraw(&mode);
        tcsetattr(slave_, TCSANOW, &mode);
        if (pipe2(pipe_, O_CLOEXEC) != 0) return;
        saved_in_ = dup(0);
        saved_out_ = dup(1);
        fflush(stdout);
        dup2(input_terminal ? slave_ : pipe_[0], 0);
        dup2(output_terminal ? slave_ : pipe_[1], 1);
        ready_ = true;
    }
    ~TerminalStreams() {
        if (saved_in_ >= 0) dup2(saved_in_, 0), close(saved_in_);
        if (saved_out_ >= 0) dup2(saved_out_, 1), close(saved_out_);
        for (int fd : {master_, slave_, pipe_[0], pipe_[1]}) {
            if (fd >= 0) close(fd);
        }
    }
    bool ready() const { return ready_; }
    // What the user types.
    void type(const std::string& bytes) { (void)!write(master_, bytes.data(), bytes.size()); }
    // Input through the pipe when standard input is not the terminal.
    void pipe_input(const std::string& bytes) { (void)!write(pipe_[1], bytes.data(), bytes.size()); }

private:
    int master_ = -1, slave_ = -1;
    int pipe_[2] = {-1, -1};
    int saved_in_ = -1, saved_out_ = -1;
    bool ready_ = false;
};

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
