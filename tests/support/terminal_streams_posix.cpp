/*
 * Replaces standard input and output with a raw pseudo-terminal or a pipe, chosen per stream, and
 * restores both on destruction. type() writes to the terminal's master side, and pipe_input()
 * writes to the pipe.
 */
#include "support/terminal_streams.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

namespace quorvanel::testing {

TerminalStreams::TerminalStreams(bool input_terminal, bool output_terminal) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    const char* name = ptsname(master_);
    if (!name) return;
    slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) return;
    termios mode{};
    tcgetattr(slave_, &mode);
    // Raw mode passes typed bytes through unchanged, with no echo and no line editing.
    cfmakeraw(&mode);
    tcsetattr(slave_, TCSANOW, &mode);
    if (pipe2(pipe_, O_CLOEXEC) != 0) return;
    saved_in_ = dup(0);
    saved_out_ = dup(1);
    // Flushes buffered output so it reaches the old standard output before descriptor 1 is
    // replaced; ready_ stays false after any earlier return.
    fflush(stdout);
    dup2(input_terminal ? slave_ : pipe_[0], 0);
    dup2(output_terminal ? slave_ : pipe_[1], 1);
    ready_ = true;
}

TerminalStreams::~TerminalStreams() {
    if (saved_in_ >= 0) dup2(saved_in_, 0), close(saved_in_);
    if (saved_out_ >= 0) dup2(saved_out_, 1), close(saved_out_);
    for (int fd : {master_, slave_, pipe_[0], pipe_[1]}) {
        if (fd >= 0) close(fd);
    }
}

void TerminalStreams::type(const std::string& bytes) { (void)!write(master_, bytes.data(), bytes.size()); }

void TerminalStreams::pipe_input(const std::string& bytes) { (void)!write(pipe_[1], bytes.data(), bytes.size()); }

}  // namespace quorvanel::testing
