// The owner-only layer in POSIX terms. Every folder from "/" down is opened
// without following links and kept open; every later operation is made
// relative to a held folder descriptor (openat, renameat, unlinkat), so that
// a folder swapped or linked after the walk cannot redirect it.
//
// Folders above the target must belong to us or to root and must not let
// group or others write, unless the sticky bit stops them from removing or
// renaming what is ours. The target folder and its files must belong to us;
// group or others may read them under the plain rule and may do nothing under
// the private rule. The group bits stand for the access-list mask when a
// file carries a POSIX access list, so these tests cover named entries too.
//
// A process checks each folder chain once and keeps it (CheckedFolders).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "base/pypath.hpp"
#include "base/pystr.hpp"
#include "base/safe_files.hpp"

namespace quorvanel {

namespace {

int fd_of(const FileHandle& handle) { return static_cast<int>(handle.native()); }

#ifdef O_PATH
// Opens with search permission alone: a folder above the target need not be
// readable by us to be walked, and a rename source need not be readable.
constexpr int path_only_flag = O_PATH;
#else
constexpr int path_only_flag = 0;
#endif

FileResult<struct stat> stat_handle(const FileHandle& handle) {
    struct stat st;
    if (::fstat(fd_of(handle), &st) != 0) return unexpected(system_file_error(errno));
    return st;
}

// The effective user never changes in this program; asking once spares a
// system call for every folder and file checked.
uid_t effective_user() {
    static const uid_t me = ::geteuid();
    return me;
}

FileResult<void> check_stat(const struct stat& st, AccessRule rule) {
    const uid_t me = effective_user();
    if (rule == AccessRule::Parent) {
        if (st.st_uid != me && st.st_uid != 0) return unexpected(unsafe_file_error());
        const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        if (others_write && (st.st_mode & S_ISVTX) == 0) return unexpected(unsafe_file_error());
        return {};
    }
    if (st.st_uid != me) return unexpected(unsafe_file_error());
    const mode_t forbidden = rule == AccessRule::Private ? (S_IRWXG | S_IRWXO) : (S_IWGRP | S_IWOTH);
    if ((st.st_mode & forbidden) != 0) return unexpected(unsafe_file_error());
    return {};
}

// The owner, group and mode that the check saw, as comparable bytes.
std::string descriptor_bytes(const struct stat& st) {
    return "uid=" + std::to_string(st.st_uid) + " gid=" + std::to_string(st.st_gid) +
           " mode=" + std::to_string(static_cast<unsigned>(st.st_mode & 07777));
}

int open_retrying(int dir_fd, const char* name, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::openat(dir_fd, name, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Opens one folder of the walk below `parent`, creating it when asked.
FileResult<FileHandle> open_walked_dir(int parent, const std::string& name, bool last, DirCreation creation) {
    // The target folder is opened for reading, so that it can be flushed after
    // a replace; the folders above need only be searchable.
    const int flags = (last ? O_RDONLY : (path_only_flag ? path_only_flag : O_RDONLY)) | O_DIRECTORY |
                      O_NOFOLLOW | O_CLOEXEC;
    int fd = open_retrying(parent, name.c_str(), flags, 0);
    if (fd < 0 && errno == ENOENT && creation == DirCreation::CreateMissing) {
        // Another process may create it at the same moment; both succeed.
        if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
            return unexpected(system_file_error(errno));
        }
        fd = open_retrying(parent, name.c_str(), flags, 0);
    }
    if (fd < 0) {
        // A link in the chain, or something that is not a folder.
        if (errno == ELOOP || errno == ENOTDIR) return unexpected(unsafe_file_error());
        return unexpected(system_file_error(errno));
    }
    return FileHandle(fd);
}

FileResult<struct stat> verify_dir(const FileHandle& dir, AccessRule rule) {
    auto st = stat_handle(dir);
    if (!st) return unexpected(st.error());
    if (!S_ISDIR(st->st_mode)) return unexpected(unsafe_file_error());
    if (auto checked = check_stat(*st, rule); !checked) return unexpected(checked.error());
    return st;
}

// The folders this process has walked and checked, so that the chain from
// "/" down is checked once per process rather than for every state file a
// run reads or writes. An entry is handed out again only while its path,
// read without following a final link, still names the very folder that was
// checked (its device and inode, which the held handle keeps from being
// reused), and only after that folder's own owner and rights pass again. The
// folders above are not checked again: only their owner (us or root) could
// have changed them since. A folder below a kept one is walked from there.
// Files created in a kept folder check it again (open_file_in_dir).
class CheckedFolders {
public:
    // The kept chain of the folder, taken as a target under `rule` or as a
    // folder above one (AccessRule::Parent).
    std::optional<PrivateDir::Chain> find(const std::string& path, AccessRule rule) {
        std::lock_guard<std::mutex> guard(mutex_);
        auto kept = std::find_if(folders_.begin(), folders_.end(), [&](const Kept& k) { return k.path == path; });
        if (kept == folders_.end()) return std::nullopt;
        struct stat st;
        if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_dev != kept->device || st.st_ino != kept->inode || !check_stat(st, rule)) {
            // Walked again, which refuses or keeps what it finds now.
            folders_.erase(kept);
            return std::nullopt;
        }
        return kept->chain;
    }

    // The nearest kept folder above the last of `names` (the names of a
    // path below "/"): how many names it covers and its chain, or 0 and none.
    std::pair<std::size_t, PrivateDir::Chain> above(const std::vector<std::string>& names) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (folders_.empty()) return {0, nullptr};
        }
        std::vector<std::string> prefixes;
        std::string prefix;
        for (std::size_t i = 0; i + 1 < names.size(); ++i) {
            prefix += "/" + names[i];
            prefixes.push_back(prefix);
        }
        for (std::size_t count = prefixes.size(); count > 0; --count) {
            if (auto chain = find(prefixes[count - 1], AccessRule::Parent)) return {count, std::move(*chain)};
        }
        return {0, nullptr};
    }

    void keep(const std::string& path, const struct stat& st, PrivateDir::Chain chain) {
        std::lock_guard<std::mutex> guard(mutex_);
        std::erase_if(folders_, [&](const Kept& k) { return k.path == path; });
        // A run uses a handful of folders; the bound keeps a long run that
        // meets many (a test program) from holding descriptors without end.
        if (folders_.size() >= limit) folders_.pop_front();
        folders_.push_back(Kept{path, st.st_dev, st.st_ino, std::move(chain)});
    }

private:
    struct Kept {
        std::string path;
        dev_t device;
        ino_t inode;
        PrivateDir::Chain chain;
    };
    static constexpr std::size_t limit = 16;
    std::mutex mutex_;
    std::deque<Kept> folders_;
};

CheckedFolders& checked_folders() {
    static CheckedFolders folders;
    return folders;
}

int access_flags(FileAccess access) {
    switch (access) {
        case FileAccess::Read:
            return O_RDONLY;
        case FileAccess::Write:
            return O_WRONLY;
        case FileAccess::ReadAttributes:
            return path_only_flag ? path_only_flag : O_RDONLY;
        case FileAccess::Lock:
            return O_RDWR;
        case FileAccess::Append:
            return O_WRONLY | O_APPEND;
    }
    return O_RDONLY;
}

int disposition_flags(FileDisposition disposition) {
    switch (disposition) {
        case FileDisposition::OpenExisting:
            return 0;
        case FileDisposition::CreateNew:
            return O_CREAT | O_EXCL;
        case FileDisposition::OpenAlways:
            return O_CREAT;
    }
    return 0;
}

}  // namespace

FileError system_file_error(int code) {
    FileErrorKind kind = FileErrorKind::System;
    if (code == ENOENT) kind = FileErrorKind::NotFound;
    if (code == ENOMEM) kind = FileErrorKind::OutOfMemory;
    return FileError{kind, code, std::generic_category().message(code) + " (os error " + std::to_string(code) + ")"};
}

void FileHandle::close() {
    if (native_ != invalid_native) {
        ::close(static_cast<int>(native_));
        native_ = invalid_native;
    }
}

FileResult<std::size_t> FileHandle::read_some(char* buffer, std::size_t size) const {
    for (;;) {
        ssize_t got = ::read(static_cast<int>(native_), buffer, size);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return unexpected(system_file_error(errno));
    }
}

FileResult<std::size_t> FileHandle::read_some_at(char* buffer, std::size_t size, std::uint64_t offset) const {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return std::size_t{0};
    for (;;) {
        ssize_t got = ::pread(static_cast<int>(native_), buffer, size, static_cast<off_t>(offset));
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return unexpected(system_file_error(errno));
    }
}

FileResult<void> FileHandle::write_all(std::string_view bytes) const {
    while (!bytes.empty()) {
        ssize_t put = ::write(static_cast<int>(native_), bytes.data(), bytes.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            return unexpected(system_file_error(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return {};
}

FileResult<void> FileHandle::flush() const {
    if (::fsync(static_cast<int>(native_)) != 0) return unexpected(system_file_error(errno));
    return {};
}

FileResult<PrivateDir> open_private_dir(std::string_view path, DirCreation creation, DirRule rule) {
    std::string normalized = normalize_path(path);
    // There are no drives and no network prefixes here: such a path cannot be
    // walked from "/".
    const bool drive = normalized.size() >= 2 && normalized[1] == ':' &&
                       ((normalized[0] >= 'A' && normalized[0] <= 'Z') || (normalized[0] >= 'a' && normalized[0] <= 'z'));
    if (drive || normalized.rfind("//", 0) == 0) return unexpected(unsafe_file_error());
    if (normalized.front() != '/') {
        std::string cwd(4096, '\0');
        while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
            if (errno != ERANGE) return unexpected(system_file_error(errno));
            cwd.resize(cwd.size() * 2);
        }
        cwd.resize(cwd.find('\0'));
        normalized = cwd + "/" + normalized;
    }

    std::vector<std::string> names;
    for (std::size_t start = 0; start <= normalized.size();) {
        std::size_t end = normalized.find('/', start);
        if (end == std::string::npos) end = normalized.size();
        if (end > start) names.emplace_back(normalized.substr(start, end - start));
        start = end + 1;
    }
    for (const auto& name : names) {
        if (name == "." || name == ".." || !is_valid_utf8(name)) return unexpected(unsafe_file_error());
        auto checked = check_file_name(name);
        if (!checked) return unexpected(checked.error());
    }

    const AccessRule target_rule = rule == DirRule::Private ? AccessRule::Private : AccessRule::Plain;
    std::string walked = "/";
    for (std::size_t i = 0; i < names.size(); ++i) walked += (i == 0 ? "" : "/") + names[i];
    if (auto kept = checked_folders().find(walked, target_rule)) {
        return PrivateDir(std::move(walked), std::move(*kept), rule == DirRule::Private);
    }

    // The walk starts below the nearest folder already checked, or at "/".
    auto [first, above] = checked_folders().above(names);
    std::vector<FileHandle> handles;
    struct stat target{};
    if (!above) {
        const bool last = names.empty();
        int fd = open_retrying(AT_FDCWD, "/", (last ? O_RDONLY : (path_only_flag ? path_only_flag : O_RDONLY)) |
                                                   O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
        if (fd < 0) return unexpected(system_file_error(errno));
        FileHandle root(fd);
        auto verified = verify_dir(root, last ? target_rule : AccessRule::Parent);
        if (!verified) return unexpected(verified.error());
        target = *verified;
        handles.push_back(std::move(root));
    }
    for (std::size_t i = first; i < names.size(); ++i) {
        const bool last = i + 1 == names.size();
        const int parent = handles.empty() ? fd_of(above->handles.back()) : fd_of(handles.back());
        auto dir = open_walked_dir(parent, names[i], last, creation);
        if (!dir) return unexpected(dir.error());
        auto verified = verify_dir(*dir, last ? target_rule : AccessRule::Parent);
        if (!verified) return unexpected(verified.error());
        target = *verified;
        handles.push_back(std::move(*dir));
    }
    PrivateDir opened(std::move(walked),
                      std::make_shared<const PrivateDir::ChainPart>(PrivateDir::ChainPart{above, std::move(handles)}),
                      rule == DirRule::Private);
    checked_folders().keep(opened.path(), target, opened.chain());
    return opened;
}

FileResult<FileHandle> open_file_in_dir(const PrivateDir& dir, std::string_view name, FileAccess access,
                                        FileDisposition disposition) {
    auto checked = check_file_name(name);
    if (!checked) return unexpected(checked.error());
    const std::string file_name(name);
    int flags = access_flags(access);
    const bool path_only = path_only_flag != 0 && flags == path_only_flag;
    if (!path_only) {
        // Non-blocking so that a planted FIFO cannot stall the open; it is
        // refused below as not a regular file.
        flags |= disposition_flags(disposition) | O_NONBLOCK | O_NOCTTY;
    }
    flags |= O_NOFOLLOW | O_CLOEXEC;
    if (disposition != FileDisposition::OpenExisting && !path_only) {
        // The folder may have been checked long ago (the process keeps
        // checked folders): what is created in it is checked against it now.
        auto verified = verify_dir(dir.handle(), dir.is_private() ? AccessRule::Private : AccessRule::Plain);
        if (!verified) return unexpected(verified.error());
    }
    int fd = open_retrying(fd_of(dir.handle()), file_name.c_str(), flags, 0600);
    if (fd < 0) {
        if (errno == ELOOP || errno == EISDIR || errno == ENXIO) return unexpected(unsafe_file_error());
        return unexpected(system_file_error(errno));
    }
    FileHandle file(fd);
    auto st = stat_handle(file);
    if (!st) return unexpected(st.error());
    // A second name (a hard link) could be changed behind our back. No name
    // at all is a file that another process renamed a new copy over after we
    // opened it: it still holds a whole document.
    if (!S_ISREG(st->st_mode) || st->st_nlink > 1) return unexpected(unsafe_file_error());
    auto verified = check_stat(*st, dir.is_private() ? AccessRule::Private : AccessRule::Plain);
    if (!verified) return unexpected(verified.error());
    if (!path_only) {
        int status = ::fcntl(fd, F_GETFL);
        if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
            return unexpected(system_file_error(errno));
        }
    }
    return file;
}

FileResult<std::string> check_owner_and_dacl(const FileHandle& file, AccessRule rule) {
    auto st = stat_handle(file);
    if (!st) return unexpected(st.error());
    auto verified = check_stat(*st, rule);
    if (!verified) return unexpected(verified.error());
    return descriptor_bytes(*st);
}

FileResult<void> protect_handle(const FileHandle& file) {
    auto plain = check_owner_and_dacl(file, AccessRule::Plain);
    if (!plain) return unexpected(plain.error());
    auto st = stat_handle(file);
    if (!st) return unexpected(st.error());
    const mode_t mode = S_ISDIR(st->st_mode) ? 0700 : 0600;
    if (::fchmod(fd_of(file), mode) != 0) return unexpected(system_file_error(errno));
    auto strict = check_owner_and_dacl(file, AccessRule::Private);
    if (!strict) return unexpected(strict.error());
    return {};
}

FileResult<void> replace_file_in_dir(const PrivateDir& dir, std::string_view from, std::string_view to,
                                     WriteDurability durability) {
    auto from_checked = check_file_name(from);
    if (!from_checked) return from_checked;
    auto to_checked = check_file_name(to);
    if (!to_checked) return to_checked;
    // Holding the source proves it is a regular file of ours with one link.
    auto source = open_file_in_dir(dir, from, FileAccess::ReadAttributes, FileDisposition::OpenExisting);
    if (!source) return unexpected(source.error());
    {
        auto target = open_file_in_dir(dir, to, FileAccess::ReadAttributes, FileDisposition::OpenExisting);
        if (!target && target.error().kind != FileErrorKind::NotFound) return unexpected(target.error());
    }
    const int dir_fd = fd_of(dir.handle());
    if (::renameat(dir_fd, std::string(from).c_str(), dir_fd, std::string(to).c_str()) != 0) {
        return unexpected(system_file_error(errno));
    }
    // The rename itself must reach the disk, not only the file's data.
    if (durability == WriteDurability::Unflushed) return {};
    if (::fsync(dir_fd) != 0 && errno != EINVAL && errno != ENOTSUP) return unexpected(system_file_error(errno));
    return {};
}

FileResult<void> delete_file_in_dir(const PrivateDir& dir, std::string_view name) {
    auto checked = check_file_name(name);
    if (!checked) return checked;
    auto file = open_file_in_dir(dir, name, FileAccess::ReadAttributes, FileDisposition::OpenExisting);
    if (!file) return unexpected(file.error());
    if (::unlinkat(fd_of(dir.handle()), std::string(name).c_str(), 0) != 0) {
        return unexpected(system_file_error(errno));
    }
    return {};
}

FileResult<std::vector<DirItem>> list_dir_items(const PrivateDir& dir) {
    // The stream gets its own descriptor of the held folder, so that reading
    // it neither moves nor closes the one the chain keeps.
    int fd = open_retrying(fd_of(dir.handle()), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return unexpected(system_file_error(errno));
    DIR* stream = ::fdopendir(fd);
    if (stream == nullptr) {
        const int error = errno;
        ::close(fd);
        return unexpected(system_file_error(error));
    }
    std::unique_ptr<DIR, int (*)(DIR*)> owned(stream, ::closedir);
    std::vector<DirItem> items;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (entry == nullptr) {
            if (errno != 0) return unexpected(system_file_error(errno));
            return items;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        if (::fstatat(fd_of(dir.handle()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return unexpected(system_file_error(errno));
        }
        DirItem item;
        item.name = std::string(name);
        item.valid_name = is_valid_utf8(name);
        item.directory = S_ISDIR(st.st_mode);
        item.link = S_ISLNK(st.st_mode);
        items.push_back(std::move(item));
    }
}

FileResult<FileMetadata> file_metadata(const FileHandle& file) {
    auto st = stat_handle(file);
    if (!st) return unexpected(st.error());
    auto nanoseconds = [](const struct timespec& t) {
        return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(t.tv_nsec);
    };
    FileMetadata metadata;
    if ((st->st_mode & S_IWUSR) == 0) metadata.attributes |= file_attribute_read_only;
    if (S_ISDIR(st->st_mode)) metadata.attributes |= file_attribute_directory;
    if (S_ISLNK(st->st_mode)) metadata.attributes |= file_attribute_reparse_point;
    metadata.creation_time = nanoseconds(st->st_ctim);
    metadata.access_time = nanoseconds(st->st_atim);
    metadata.write_time = nanoseconds(st->st_mtim);
    metadata.size = static_cast<std::uint64_t>(st->st_size);
    return metadata;
}

FileResult<FileIdentity> file_identity(const FileHandle& file) {
    auto st = stat_handle(file);
    if (!st) return unexpected(st.error());
    FileIdentity identity;
    identity.directory = S_ISDIR(st->st_mode);
    identity.reparse_point = S_ISLNK(st->st_mode);
    identity.link_count = static_cast<std::uint32_t>(st->st_nlink);
    identity.volume_serial = static_cast<std::uint64_t>(st->st_dev);
    identity.file_index = static_cast<std::uint64_t>(st->st_ino);
    return identity;
}

FileResult<FileIdentity> path_identity(std::string_view path) {
    const std::string text(path);
    int fd = open_retrying(AT_FDCWD, text.c_str(), (path_only_flag ? path_only_flag : O_RDONLY | O_NONBLOCK) | O_CLOEXEC, 0);
    if (fd < 0) return unexpected(system_file_error(errno));
    FileHandle file(fd);
    return file_identity(file);
}

}  // namespace quorvanel
