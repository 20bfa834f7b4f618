// Lock files beside data and named locks of the state folder.
#include "base/locks.hpp"

#include <thread>

#include "base/core.hpp"
#include "base/locations.hpp"
#include "base/process.hpp"

namespace quorvanel {

namespace {

using lock_platform::Attempt;

// How often a bounded wait tries the lock again.
constexpr std::chrono::milliseconds lock_file_retry{2};
// How often a waiting named lock under a deadline tries again: a few
// milliseconds keeps a hook responsive without spinning.
constexpr std::chrono::milliseconds deadline_retry{5};

Unexpected<CommandError> lock_state_failed() {
    return command_error(CommandErrorKind::Error, std::string(lock_state_failed_text));
}

FileResult<FileHandle> open_lock_file(const PrivateDir& dir, std::string_view name) {
    auto file = open_file_in_dir(dir, name, FileAccess::Lock, FileDisposition::OpenAlways);
    if (!file) return unexpected(file.error());
    // An older lock file may carry a looser access list; take it back first.
    if (auto protect = protect_handle(*file); !protect) return unexpected(protect.error());
    return std::move(*file);
}

// Tries until the lock is taken or `deadline` has passed; at least once.
FileResult<Attempt> lock_until(const FileHandle& file, SteadyTime deadline, SteadyClock::duration retry) {
    for (;;) {
        auto attempt = lock_platform::try_lock_whole_file(file);
        if (!attempt || *attempt == Attempt::Locked) return attempt;
        auto now = SteadyClock::now();
        if (now >= deadline) return Attempt::Busy;
        std::this_thread::sleep_for(std::min<SteadyClock::duration>(retry, deadline - now));
    }
}

}  // namespace

FileResult<FileHandle> lock_file_in_dir(const PrivateDir& dir, std::string_view name,
                                        std::chrono::nanoseconds wait) {
    auto file = open_lock_file(dir, name);
    if (!file) return unexpected(file.error());
    auto start = SteadyClock::now();
    auto attempt = lock_until(*file, start + std::chrono::duration_cast<SteadyClock::duration>(wait),
                              lock_file_retry);
    if (!attempt) return unexpected(attempt.error());
    if (*attempt == Attempt::Busy) {
        return unexpected(FileError{FileErrorKind::WouldBlock, 0, std::string(local_file_busy_text)});
    }
    return std::move(*file);
}

std::string state_lock_file_name(std::string_view name) {
    std::string out;
    out.reserve(name.size() + 5);
    for (std::size_t i = 0; i < name.size();) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.';
        out.push_back(kept ? static_cast<char>(c) : '_');
        // A non-ASCII character is one "_", whatever its length in UTF-8:
        // skip its continuation bytes.
        ++i;
        if (c >= 0x80) {
            while (i < name.size() && (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) ++i;
        }
    }
    out += ".lock";
    return out;
}

Expected<std::optional<StateLock>, CommandError> state_lock(const SystemContext& context,
                                                            std::string_view name, LockMode mode) {
    auto folder = open_private_dir(state_file_path(context, "locks"), DirCreation::CreateMissing, DirRule::Private);
    if (!folder) return lock_state_failed();
    auto file = open_lock_file(*folder, state_lock_file_name(name));
    folder->close();
    if (!file) return lock_state_failed();

    if (mode == LockMode::Try) {
        auto attempt = lock_platform::try_lock_whole_file(*file);
        if (!attempt) return lock_state_failed();
        if (*attempt == Attempt::Busy) return std::optional<StateLock>();
        return std::optional<StateLock>(StateLock(std::move(*file)));
    }

    if (auto deadline = thread_deadline()) {
        // A stuck holder must not keep a hook waiting past its agent's
        // time-out: wait only as long as the thread may.
        auto attempt = lock_until(*file, *deadline, deadline_retry);
        if (!attempt || *attempt == Attempt::Busy) return lock_state_failed();
        return std::optional<StateLock>(StateLock(std::move(*file)));
    }
    if (!lock_platform::lock_whole_file(*file)) return lock_state_failed();
    return std::optional<StateLock>(StateLock(std::move(*file)));
}

}  // namespace quorvanel
