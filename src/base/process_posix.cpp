// POSIX body of the child-process runner. The child runs in a process group
// of its own, so that "kill the job" is a signal to the group; its exit is
// observed without reaping it, which keeps the group's id reserved until the
// group kill has been sent.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/process_platform.hpp"

extern char** environ;

namespace quorvanel::process_platform {

int descriptor_above_standard_streams(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 3); }

namespace {

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int value) : fd(value) {}
    Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    bool open() const { return fd >= 0; }
};

ProcessError error_from(int code) {
    if (code == ENOENT) return ProcessError::not_found();
    return ProcessError::failed(os_error_text(code));
}

// Moves a descriptor to 3 or above, so that setting up the child's 0, 1 and
// 2 can never overwrite one of the others (when our own standard streams
// are closed, new descriptors take their numbers).
bool raise_fd(Fd& fd) {
    if (fd.fd >= 3) return true;
    int raised = descriptor_above_standard_streams(fd.fd);
    if (raised < 0) return false;
    fd = Fd(raised);
    return true;
}

struct Pipe {
    Fd read;
    Fd write;
};

// A close-on-exec pipe whose parent end is non-blocking; the child's end
// stays blocking, as programs expect of their standard streams.
Expected<Pipe, ProcessError> make_pipe(bool parent_reads) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return unexpected(error_from(errno));
    Pipe pipe{Fd(fds[0]), Fd(fds[1])};
    if (!raise_fd(pipe.read) || !raise_fd(pipe.write)) return unexpected(error_from(errno));
    int parent = parent_reads ? pipe.read.fd : pipe.write.fd;
    int flags = ::fcntl(parent, F_GETFL);
    if (flags < 0 || ::fcntl(parent, F_SETFL, flags | O_NONBLOCK) != 0) {
        return unexpected(error_from(errno));
    }
    return pipe;
}

const std::string* find_env(const std::vector<std::pair<std::string, std::string>>& env,
                            std::string_view name) {
    for (const auto& [key, value] : env) {
        if (key == name) return &value;
    }
    return nullptr;
}

// The program's file as exec would find it. A name without "/" is looked up
// in the child's PATH when the caller gave the child an environment holding
// one, else in the process's own.
Expected<std::string, ProcessError> resolve_program(const ProcessCommand& command) {
    const std::string& program = command.program;
    if (program.empty()) return unexpected(ProcessError::not_found());
    if (program.find('/') != std::string::npos) return program;

    std::string search;
    const std::string* child_path =
        command.environment ? find_env(*command.environment, "PATH") : nullptr;
    if (child_path) {
        search = *child_path;
    } else if (const char* own = std::getenv("PATH")) {
        search = own;
    } else {
        search = "/bin:/usr/bin";
    }

    bool denied = false;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = search.find(':', start);
        std::string dir = search.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + program;
        struct stat info;
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
            denied = true;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (denied) return unexpected(ProcessError::failed(os_error_text(EACCES)));
    return unexpected(ProcessError::not_found());
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    return fd < 0 ? -1 : static_cast<int>(fd);
#else
    return -1;
#endif
}

// Writes without letting a reader that went away raise SIGPIPE: the signal
// is blocked on this thread for the write, and one it raised is taken off
// again, so the process's own handling of SIGPIPE is never touched.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size, int& error) {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    const bool already_pending = sigismember(&pending, SIGPIPE) == 1;

    sigset_t old_mask;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
    ssize_t n;
    do {
        n = ::write(fd, data, size);
    } while (n < 0 && errno == EINTR);
    error = n < 0 ? errno : 0;
    if (n < 0 && error == EPIPE && !already_pending) {
        struct timespec zero = {0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return n;
}

struct SpawnAttributes {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnAttributes() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnAttributes() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

}  // namespace

std::string os_error_text(int code) {
    char buffer[256];
    const char* text = ::strerror_r(code, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(code) + ")";
}

class PosixChild final : public ChildProcess {
public:
    pid_t pid = -1;
    bool kill_on_close = false;
    Fd pidfd;
    Fd input;
    Fd out;
    Fd err;

    ~PosixChild() override {
        if (pid > 0) {
            // The exit was seen (a zombie waiting for us) or the kill wait
            // ran out; take it if it is there now, else leave it.
            int status;
            while (::waitpid(pid, &status, WNOHANG) < 0 && errno == EINTR) {
            }
        }
    }

    Fd& output(OutputPipe pipe) { return pipe == OutputPipe::Stdout ? out : err; }

    ExitState poll_exit(std::int32_t& code) override {
        siginfo_t info;
        for (;;) {
            memset(&info, 0, sizeof info);
            // WNOWAIT leaves the child a zombie: its pid, and so its process
            // group's id, cannot be reused before end() signalled the group.
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) break;
            if (errno != EINTR) return ExitState::Unreadable;
        }
        if (info.si_pid == 0) return ExitState::Running;
        // Ended by a signal: the shell's convention, 128 + the signal number.
        code = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
        return ExitState::Exited;
    }

    bool output_open(OutputPipe pipe) const override {
        return pipe == OutputPipe::Stdout ? out.open() : err.open();
    }

    PipeRead read_output(OutputPipe pipe, char* buffer, std::size_t max) override {
        Fd& fd = output(pipe);
        if (!fd.open()) return {PipeRead::State::Closed, 0};
        for (;;) {
            ssize_t n = ::read(fd.fd, buffer, max);
            if (n > 0) return {PipeRead::State::Data, static_cast<std::size_t>(n)};
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {PipeRead::State::Nothing, 0};
            fd.reset();
            return {PipeRead::State::Closed, 0};
        }
    }

    void close_output(OutputPipe pipe) override { output(pipe).reset(); }

    bool input_open() const override { return input.open(); }
    bool input_pending() const override { return false; }

    std::size_t pump_input(const char* data, std::size_t size) override {
        if (!input.open() || size == 0) return 0;
        int error = 0;
        ssize_t n = write_without_sigpipe(input.fd, data, std::min<std::size_t>(size, 65536), error);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (error != EAGAIN && error != EWOULDBLOCK) input.reset();
        return 0;
    }

    void close_input(SteadyClock::duration) override { input.reset(); }

    void wait(SteadyClock::duration wait, bool child_exited, bool input_waiting) override {
        struct pollfd fds[4];
        nfds_t count = 0;
        if (!child_exited && pidfd.open()) fds[count++] = {pidfd.fd, POLLIN, 0};
        if (out.open()) fds[count++] = {out.fd, POLLIN, 0};
        if (err.open()) fds[count++] = {err.fd, POLLIN, 0};
        if (input_waiting && input.open()) fds[count++] = {input.fd, POLLOUT, 0};
        // Without a descriptor for the exit, a child whose pipes are all
        // closed is looked at again soon.
        if (!child_exited && !pidfd.open() && count == 0) {
            wait = std::min<SteadyClock::duration>(wait, std::chrono::milliseconds(1));
        }
        if (wait < SteadyClock::duration::zero()) wait = SteadyClock::duration::zero();
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
        struct timespec span;
        span.tv_sec = static_cast<time_t>(ns / 1000000000);
        span.tv_nsec = static_cast<long>(ns % 1000000000);
        ::ppoll(fds, count, &span, nullptr);
    }

    void end(bool child_exited) override {
        if (kill_on_close) {
            ::kill(-pid, SIGKILL);
        } else if (!child_exited) {
            ::kill(pid, SIGKILL);
        }
    }

    std::optional<std::int32_t> wait_for_exit_until(SteadyTime deadline) override {
        for (;;) {
            std::int32_t code = 0;
            ExitState state = poll_exit(code);
            if (state == ExitState::Exited) return code;
            if (state == ExitState::Unreadable) return std::nullopt;
            SteadyTime now = SteadyClock::now();
            if (now >= deadline) return std::nullopt;
            std::this_thread::sleep_for(
                std::min<SteadyClock::duration>(deadline - now, std::chrono::milliseconds(2)));
        }
    }
};

Expected<std::unique_ptr<ChildProcess>, ProcessError> start_child(ProcessCommand command, bool kill_on_close,
                                                                  SteadyClock::duration) {
    auto program = resolve_program(command);
    if (!program) return unexpected(std::move(program).error());

    auto input = make_pipe(false);
    if (!input) return unexpected(std::move(input).error());
    auto out = make_pipe(true);
    if (!out) return unexpected(std::move(out).error());
    std::optional<Pipe> err;
    if (!command.discard_standard_error) {
        auto made = make_pipe(true);
        if (!made) return unexpected(std::move(made).error());
        err = std::move(*made);
    }

    SpawnAttributes spawn;
    int rc = 0;
    rc = rc ? rc : posix_spawn_file_actions_adddup2(&spawn.actions, input->read.fd, 0);
    rc = rc ? rc : posix_spawn_file_actions_adddup2(&spawn.actions, out->write.fd, 1);
    if (err) {
        rc = rc ? rc : posix_spawn_file_actions_adddup2(&spawn.actions, err->write.fd, 2);
    } else {
        rc = rc ? rc : posix_spawn_file_actions_addopen(&spawn.actions, 2, "/dev/null", O_WRONLY, 0);
    }
    if (command.working_folder) {
        rc = rc ? rc
                : posix_spawn_file_actions_addchdir_np(&spawn.actions, command.working_folder->c_str());
    }
    // Descriptors that others opened without close-on-exec must not leak
    // into the child either: a held lock or pipe end would outlive us there.
    rc = rc ? rc : posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3);

    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    rc = rc ? rc : posix_spawnattr_setsigmask(&spawn.attr, &none);
    rc = rc ? rc : posix_spawnattr_setsigdefault(&spawn.attr, &all);
    rc = rc ? rc : posix_spawnattr_setpgroup(&spawn.attr, 0);
    rc = rc ? rc
            : posix_spawnattr_setflags(&spawn.attr,
                                       POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc != 0) return unexpected(error_from(rc));

    std::vector<char*> argv;
    argv.reserve(command.arguments.size() + 2);
    argv.push_back(command.program.data());
    for (auto& argument : command.arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_text;
    std::vector<char*> envp;
    char** env = environ;
    if (command.environment) {
        env_text.reserve(command.environment->size());
        for (const auto& [key, value] : *command.environment) env_text.push_back(key + "=" + value);
        for (auto& entry : env_text) envp.push_back(entry.data());
        envp.push_back(nullptr);
        env = envp.data();
    }

    pid_t pid = -1;
    rc = ::posix_spawn(&pid, program->c_str(), &spawn.actions, &spawn.attr, argv.data(), env);
    if (rc != 0) return unexpected(error_from(rc));

    auto child = std::make_unique<PosixChild>();
    child->pid = pid;
    child->kill_on_close = kill_on_close;
    child->pidfd = Fd(open_pidfd(pid));
    child->input = std::move(input->write);
    child->out = std::move(out->read);
    if (err) child->err = std::move(err->read);
    return std::unique_ptr<ChildProcess>(std::move(child));
}

}  // namespace quorvanel::process_platform

namespace quorvanel {

std::uint64_t current_process_id() { return static_cast<std::uint64_t>(::getpid()); }

}  // namespace quorvanel
