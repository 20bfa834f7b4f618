/*
 * Implements the helper's operating-system services on POSIX with plain system calls, retrying
 * reads, writes and sleeps that a signal interrupts. It also supplies main, which passes argv
 * unchanged to helper_main. The executable path and the process state come from /proc.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "helper_platform.hpp"

extern char** environ;

namespace quorvanel::test_helper {

bool write_stream(Stream stream, const char* data, std::size_t size) {
    int fd = stream == Stream::Out ? 1 : 2;
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write also counts as failure, so the loop cannot spin forever.
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

long read_input(char* buffer, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(0, buffer, size);
        if (n < 0 && errno == EINTR) continue;
        return static_cast<long>(n);
    }
}

void close_input() { ::close(0); }

void sleep_ms(std::uint64_t ms) {
    struct timespec span;
    span.tv_sec = static_cast<time_t>(ms / 1000);
    span.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    // nanosleep stores the unslept time back in span, so a resumed sleep waits only for the rest.
    while (::nanosleep(&span, &span) != 0 && errno == EINTR) {
    }
}

std::string own_executable() {
    char buffer[PATH_MAX];
    // readlink adds no terminating zero, so n sets the length; an empty string means failure.
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

std::string current_folder() {
    char buffer[PATH_MAX];
    return ::getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string();
}

std::vector<std::string> environment_entries() {
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) entries.emplace_back(*entry);
    return entries;
}

std::string environment_value(const std::string& name, bool& found) {
    const char* value = ::getenv(name.c_str());
    found = value != nullptr;
    return value ? std::string(value) : std::string();
}

std::uint64_t start_copy(const std::vector<std::string>& arguments) {
    std::string program = own_executable();
    // The copy always gets --qv-helper first, so helper_main runs its arguments as actions
    // whatever its name.
    std::vector<std::string> args = {program, "--qv-helper"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // The child shares this process's environment and standard streams; a spawn error gives 0.
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return 0;
    return static_cast<std::uint64_t>(pid);
}

std::uint64_t own_process_id() { return static_cast<std::uint64_t>(::getpid()); }

bool process_alive(std::uint64_t pid) {
    // Signal 0 only checks existence; any error other than ESRCH, such as no permission, still
    // means the process exists.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
    // A killed process whose parent has not reaped it yet is a zombie: it
    // no longer runs.
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE* file = ::fopen(path.c_str(), "r");
    if (!file) return false;
    char buffer[512];
    size_t n = ::fread(buffer, 1, sizeof buffer - 1, file);
    ::fclose(file);
    buffer[n] = '\0';
    // The state letter follows the last ')' and a space, because the command name in parentheses
    // may itself hold ')' or spaces; 'Z' and 'X' mean it no longer runs.
    const char* close = ::strrchr(buffer, ')');
    if (!close || close[1] == '\0' || close[2] == '\0') return true;
    char state = close[2];
    return state != 'Z' && state != 'X';
}

void kill_process(std::uint64_t pid) { ::kill(static_cast<pid_t>(pid), SIGKILL); }

long count_open_descriptors() {
    long count = 0;
    // Probes every descriptor from 3 to 1023, counting those F_GETFD accepts; higher ones are not
    // counted.
    for (int fd = 3; fd < 1024; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) ++count;
    }
    return count;
}

std::string input_kind() {
    struct stat input;
    if (::fstat(0, &input) != 0) return "closed";
    struct stat null_device;
    // Standard input counts as null when it is a character device with /dev/null's device number.
    if (::stat("/dev/null", &null_device) == 0 && S_ISCHR(input.st_mode) && input.st_rdev == null_device.st_rdev) {
        return "null";
    }
    return "other";
}

bool append_to_file(const std::string& path, const std::string& data) {
    // O_APPEND makes each write land at the current end, so one write call adds the record whole;
    // a short write returns false.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ssize_t written = ::write(fd, data.data(), data.size());
    ::close(fd);
    return written == static_cast<ssize_t>(data.size());
}

}  // namespace quorvanel::test_helper

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    return quorvanel::test_helper::helper_main(args);
}
