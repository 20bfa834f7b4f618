// A pseudo-terminal (or, for one of the streams, a pipe) in place of the
// test process's standard input and output for the lifetime of the object,
// so that code asking the user a question meets a real terminal. Where the
// platform has none of this kind (Windows), ready() is false.
#pragma once

#include <string>

namespace quorvanel::testing {

class TerminalStreams {
public:
    TerminalStreams(bool input_terminal, bool output_terminal);
    ~TerminalStreams();
    TerminalStreams(const TerminalStreams&) = delete;
    TerminalStreams& operator=(const TerminalStreams&) = delete;

    // False when no pseudo-terminal could be made here (the test skips).
    bool ready() const { return ready_; }
    // What the user types. In raw mode the bytes reach the reader as they
    // are (CR LF included), and lines typed ahead wait for their question.
    void type(const std::string& bytes);
    // Input through the pipe when standard input is not the terminal.
    void pipe_input(const std::string& bytes);

private:
    int master_ = -1, slave_ = -1;
    int pipe_[2] = {-1, -1};
    int saved_in_ = -1, saved_out_ = -1;
    bool ready_ = false;
};

}  // namespace quorvanel::testing
