// The system operations on POSIX systems (the development and test target).
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/process_platform.hpp"
#include "base/pypath.hpp"
#include "base/pystr.hpp"
#include "base/system.hpp"

extern char** environ;

namespace quorvanel::system_platform {

namespace {

class DescriptorWriter : public OutputWriter {
public:
    explicit DescriptorWriter(int fd) : fd_(fd) {}
    IoResult write(std::string_view bytes) override {
        while (!bytes.empty()) {
            ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return unexpected(process_platform::os_error_text(errno));
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }
    // Nothing is buffered on this side of the descriptor.
    IoResult flush() override { return {}; }

private:
    int fd_;
};

struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Moves a descriptor of ours to 3 or above (see spawn_detached).
bool raise_descriptor(Descriptor& descriptor) {
    if (descriptor.fd >= 3) return true;
    const int raised = process_platform::descriptor_above_standard_streams(descriptor.fd);
    if (raised < 0) return false;
    ::close(descriptor.fd);
    descriptor.fd = raised;
    return true;
}

// Writes the whole of a small buffer from a forked child.
void write_errno(int fd, int error) {
    const char* bytes = reinterpret_cast<const char*>(&error);
    std::size_t left = sizeof error;
    while (left > 0) {
        ssize_t n = ::write(fd, bytes, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes += n;
        left -= static_cast<std::size_t>(n);
    }
}

// Starts the program detached: a first child starts a new session and forks
// the worker, then exits at once and is reaped here, so the worker is owned
// by init and never lingers as a zombie of a long-running parent. Whether
// the exec succeeded comes back through a close-on-exec pipe. Everything the
// children touch is prepared before the fork.
Expected<void, std::string> spawn_detached(const std::string& program, const std::vector<std::string>& arguments,
                                           char** environment, int output_fd) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    // Every descriptor the worker duplicates onto its standard streams, and the
    // report pipe, is moved above 2 first: with our own standard input closed,
    // /dev/null would open as 0, dup2(0, 0) would leave it close-on-exec, and
    // the worker would start without input.
    Descriptor null_device{::open("/dev/null", O_RDWR | O_CLOEXEC)};
    if (null_device.fd < 0 || !raise_descriptor(null_device)) return unexpected(process_platform::os_error_text(errno));
    Descriptor output_copy;
    if (output_fd < 0) {
        output_fd = null_device.fd;
    } else if (output_fd < 3) {
        output_copy.fd = process_platform::descriptor_above_standard_streams(output_fd);
        if (output_copy.fd < 0) return unexpected(process_platform::os_error_text(errno));
        output_fd = output_copy.fd;
    }

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return unexpected(process_platform::os_error_text(errno));
    Descriptor report_read{pipe_fds[0]};
    Descriptor report_write{pipe_fds[1]};
    if (!raise_descriptor(report_read) || !raise_descriptor(report_write)) {
        return unexpected(process_platform::os_error_text(errno));
    }

    pid_t first = ::fork();
    if (first < 0) return unexpected(process_platform::os_error_text(errno));
    if (first == 0) {
        ::setsid();
        pid_t worker = ::fork();
        if (worker < 0) {
            write_errno(report_write.fd, errno);
            ::_exit(127);
        }
        if (worker > 0) ::_exit(0);
        // The worker: plain signal state, the null device as input, the log
        // (or the null device) as both outputs.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction plain {};
        plain.sa_handler = SIG_DFL;
        sigaction(SIGPIPE, &plain, nullptr);
        if (::dup2(null_device.fd, 0) < 0 || ::dup2(output_fd, 1) < 0 || ::dup2(output_fd, 2) < 0) {
            write_errno(report_write.fd, errno);
            ::_exit(127);
        }
#ifdef CLOSE_RANGE_CLOEXEC
        // A worker outlives this run: it must not keep anything else of it
        // open, whatever a library may have opened without close-on-exec.
        // (Older kernels refuse; our own descriptors are close-on-exec anyway.)
        ::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
#endif
        ::execve(program.c_str(), argv.data(), environment);
        write_errno(report_write.fd, errno);
        ::_exit(127);
    }

    ::close(report_write.fd);
    report_write.fd = -1;
    int status = 0;
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    int error = 0;
    std::size_t got = 0;
    while (got < sizeof error) {
        ssize_t n = ::read(report_read.fd, reinterpret_cast<char*>(&error) + got, sizeof error - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got == sizeof error) return unexpected(process_platform::os_error_text(error));
    return {};
}

}  // namespace

EnvironmentMap process_environment() {
    EnvironmentMap environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        auto equals = text.find('=');
        if (equals == std::string_view::npos || equals == 0) continue;
        environment.emplace_back(utf8_lossy(text.substr(0, equals)), utf8_lossy(text.substr(equals + 1)));
    }
    return environment;
}

std::optional<std::string> current_folder() {
    std::string buffer(4096, '\0');
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size())) return utf8_lossy(buffer.c_str());
        if (errno != ERANGE || buffer.size() > (1u << 20)) return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
}

std::unique_ptr<OutputWriter> standard_output_writer() { return std::make_unique<DescriptorWriter>(1); }

std::unique_ptr<OutputWriter> standard_error_writer() { return std::make_unique<DescriptorWriter>(2); }

Expected<void, std::string> start_detached(const std::string& program, const std::vector<std::string>& arguments,
                                           const EnvironmentMap& environment, const FileHandle* log) {
    std::vector<std::string> entries;
    entries.reserve(environment.size());
    for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    return spawn_detached(program, arguments, envp.data(), log != nullptr ? static_cast<int>(log->native()) : -1);
}

bool open_address(std::string_view address) {
    // The desktop's opener stands in for the Windows shell here.
    const char* path = ::getenv("PATH");
    std::string folders = path ? path : "";
    std::size_t start = 0;
    while (start <= folders.size()) {
        std::size_t end = folders.find(':', start);
        if (end == std::string::npos) end = folders.size();
        std::string folder = folders.substr(start, end - start);
        start = end + 1;
        if (folder.empty()) continue;
        std::string opener = path_join(folder, "xdg-open");
        if (!is_runnable_file(opener)) continue;
        // The opener (and the browser it may start) gets no service token.
        std::vector<char*> environment;
        for (char** entry = environ; entry && *entry; ++entry) {
            const std::string_view text(*entry);
            if (!is_client_secret_env_var(text.substr(0, text.find('=')))) environment.push_back(*entry);
        }
        environment.push_back(nullptr);
        return spawn_detached(opener, {std::string(address)}, environment.data(), -1).has_value();
    }
    return false;
}

bool standard_streams_are_terminals() { return ::isatty(0) == 1 && ::isatty(1) == 1; }

std::optional<std::string> read_standard_input_line() {
    // One byte at a time, so that nothing after the line is taken from the
    // input.
    std::string line;
    for (;;) {
        char c = 0;
        ssize_t n = ::read(0, &c, 1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) return line;
        line.push_back(c);
        if (c == '\n') return line;
    }
}

WhichRules which_rules() { return WhichRules{':', {""}}; }

void end_process_now(int exit_code) {
    std::fflush(nullptr);
    ::_exit(exit_code);
}

}  // namespace quorvanel::system_platform
