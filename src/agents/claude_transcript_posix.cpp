// Session-file access of the transcript reader on POSIX systems.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <system_error>

#include "agents/claude_transcript_platform.hpp"

namespace quorvanel::transcript_platform {

namespace {

// Turns an errno value into the system's message text, the error text both open and read return.
std::string system_text(int code) { return std::system_category().message(code); }

}  // namespace

void SequentialFile::close() {
    if (native_ != invalid) ::close(static_cast<int>(native_));
    native_ = invalid;
}

Expected<SequentialFile, std::string> SequentialFile::open(std::string_view path) {
    const std::string name(path);
    int fd;
    do {
        // Retried while a signal interrupts the call; O_CLOEXEC keeps the descriptor from leaking
        // into programs started with exec.
        fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return unexpected(system_text(errno));
    return SequentialFile(fd);
}

Expected<std::size_t, std::string> SequentialFile::read(char* buffer, std::size_t size) {
    for (;;) {
        // A read cut short by a signal is retried; a count of 0 means end of file and passes
        // through unchanged.
        ssize_t n = ::read(static_cast<int>(native_), buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return unexpected(system_text(errno));
    }
}

double file_modified_seconds(std::string_view path) {
    struct stat info;
    if (::stat(std::string(path).c_str(), &info) != 0) return 0.0;
    // Adds the nanosecond part as a fraction, e.g. 10 s and 500000000 ns give 10.5.
    const double seconds =
        static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
    // Times before 1970 come out negative here and are reported as 0.
    return seconds < 0 ? 0.0 : seconds;
}

}  // namespace quorvanel::transcript_platform
