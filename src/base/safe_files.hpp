// Owner-only folders and safe file access.
//
// Every local file of the client is opened, read, written, moved and deleted
// through this layer. Each folder from the root down is opened without
// following links, checked (owner and who else may change it) and kept open
// while files in it are used; files are opened relative to their held folder,
// never again by path text. New folders and files are owner-only. Writes go to
// a fresh temporary file in the same folder, are flushed and then moved over
// the target in one step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quorvanel {

// The refusal text of this layer.
inline constexpr std::string_view unsafe_local_file_text = "unsafe local file";

enum class FileErrorKind {
    // A refusal: "unsafe local file" (permission-denied kind).
    Unsafe,
    // A missing file or folder; callers that treat absence as normal test this.
    NotFound,
    // A lock file still locked when its wait ran out ("local file is busy").
    WouldBlock,
    OutOfMemory,
    // A file larger than the reader accepts.
    TooLarge,
    // Any other failure of the platform, with its error code.
    System,
};

struct FileError {
    FileErrorKind kind = FileErrorKind::System;
    // The platform's error number (errno, or the Windows error), 0 when none.
    int code = 0;
    std::string message;
};

template <typename T>
using FileResult = Expected<T, FileError>;

FileError unsafe_file_error();
// The platform error `code` as an error value: its kind (not-found, out of
// memory or system) and the system's text followed by " (os error <code>)".
FileError system_file_error(int code);

// An open file or folder of the platform (a descriptor on POSIX, a HANDLE on
// Windows). Closing it releases whatever it holds, locks included.
class FileHandle {
public:
    static constexpr std::intptr_t invalid_native = -1;

    FileHandle() = default;
    explicit FileHandle(std::intptr_t native) : native_(native) {}
    ~FileHandle() { close(); }
    FileHandle(FileHandle&& other) noexcept : native_(other.release()) {}
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    bool is_open() const { return native_ != invalid_native; }
    // For the platform files of other modules (locks, the log, processes).
    std::intptr_t native() const { return native_; }
    std::intptr_t release();
    void close();

    // Reads up to `size` bytes; 0 means end of file.
    FileResult<std::size_t> read_some(char* buffer, std::size_t size) const;
    // Reads up to `size` bytes from `offset` on; 0 means end of file there.
    // Where a following read_some starts is not defined (Windows moves the
    // file pointer, POSIX does not).
    FileResult<std::size_t> read_some_at(char* buffer, std::size_t size, std::uint64_t offset) const;
    FileResult<void> write_all(std::string_view bytes) const;
    // Makes written data durable (fsync, FlushFileBuffers).
    FileResult<void> flush() const;

private:
    std::intptr_t native_ = invalid_native;
};

// Reads what is left of a file, failing with TooLarge once more than `limit`
// bytes arrive (so at most limit + 1 bytes are ever held).
FileResult<std::string> read_to_end(const FileHandle& file, std::uint64_t limit);

// An opened owner-only folder chain: the handle of every folder from the root
// down to the folder itself, held until the chain is closed or dropped. The
// chain may be shared with the process's own record of checked folders,
// which then keeps it open longer, and may continue the chain of a folder
// above that was opened before.
class PrivateDir {
public:
    // Handles of a part of the chain, below those of the part it continues.
    struct ChainPart {
        std::shared_ptr<const ChainPart> above;
        std::vector<FileHandle> handles;
    };
    using Chain = std::shared_ptr<const ChainPart>;

    PrivateDir() = default;
    PrivateDir(std::string path, std::vector<FileHandle> handles, bool private_rule)
        : path_(std::move(path)),
          handles_(std::make_shared<const ChainPart>(ChainPart{nullptr, std::move(handles)})),
          private_(private_rule) {}
    PrivateDir(std::string path, Chain handles, bool private_rule)
        : path_(std::move(path)), handles_(std::move(handles)), private_(private_rule) {}

    // The folder as it was walked (on Windows with backslashes and drive).
    const std::string& path() const { return path_; }
    // Whether the strict private rule applies to the folder and its files.
    bool is_private() const { return private_; }
    // The folder's own handle (the last of the chain).
    const FileHandle& handle() const { return handles_->handles.back(); }
    std::size_t depth() const {
        std::size_t count = 0;
        for (const ChainPart* part = handles_.get(); part != nullptr; part = part->above.get()) {
            count += part->handles.size();
        }
        return count;
    }
    const Chain& chain() const { return handles_; }
    void close() { handles_.reset(); }

private:
    std::string path_;
    Chain handles_;
    bool private_ = false;
};

enum class DirCreation { OpenExisting, CreateMissing };
// Private: nobody else may have any data access to the folder or its files.
// Plain: others may read, but never change.
enum class DirRule { Plain, Private };

enum class FileAccess {
    Read,            // reading (FILE_GENERIC_READ)
    Write,           // writing a temporary file (FILE_GENERIC_WRITE)
    ReadAttributes,  // rename sources and deletions
    Lock,            // lock files: read, write and changing the access list
    Append,          // appending to a log: append, read attributes, access list
};

enum class FileDisposition { OpenExisting, CreateNew, OpenAlways };

// Which rights nobody else may hold: Parent for folders above the target,
// Plain or Private for the target folder and its files.
enum class AccessRule { Parent, Plain, Private };

// FileMetadata::attributes uses the Windows attribute bits on both platforms.
inline constexpr std::uint32_t file_attribute_read_only = 0x1;
inline constexpr std::uint32_t file_attribute_directory = 0x10;
inline constexpr std::uint32_t file_attribute_reparse_point = 0x400;

struct FileMetadata {
    std::uint32_t attributes = 0;
    // Platform time stamps (FILETIME units on Windows, nanoseconds on POSIX);
    // only ever compared with each other.
    std::uint64_t creation_time = 0;
    std::uint64_t access_time = 0;
    std::uint64_t write_time = 0;
    std::uint64_t size = 0;

    friend bool operator==(const FileMetadata&, const FileMetadata&) = default;
};

// What identifies a file on its volume.
struct FileIdentity {
    bool directory = false;
    bool reparse_point = false;
    std::uint32_t link_count = 0;
    std::uint64_t volume_serial = 0;
    std::uint64_t file_index = 0;
};

// An existing file read through its folder, with what tells that it changed.
struct FileSnapshot {
    std::string contents;  // at most read_existing_limit bytes
    // Owner and access list as the owner check saw them.
    std::string security_descriptor;
    FileMetadata metadata;
    std::uint64_t volume_serial = 0;
    std::uint64_t file_index = 0;

    bool read_only() const { return (metadata.attributes & file_attribute_read_only) != 0; }
};

// Largest file read_existing_file_safely accepts.
inline constexpr std::uint64_t read_existing_limit = 4'194'304;
// Largest file read_file_safely accepts: far above any state file, so that a
// huge or sparse file cannot exhaust memory.
inline constexpr std::uint64_t read_file_limit = 64ull * 1024 * 1024;

// Refuses names that are empty, "." or "..", end in a space or dot, hold a
// control character or one of \ / : * ? " < > |, or name a reserved device.
FileResult<void> check_file_name(std::string_view name);

FileResult<PrivateDir> open_private_dir(std::string_view path, DirCreation creation, DirRule rule);
// Whether a replaced file's bytes are flushed to disk before the replacement,
// and the replacement itself after it.
// Either way a killed process leaves the old file or the new one; only a file
// whose recent contents may be lost to a power failure skips the flush.
enum class WriteDurability { Flushed, Unflushed };

FileResult<FileHandle> open_file_in_dir(const PrivateDir& dir, std::string_view name, FileAccess access,
                                        FileDisposition disposition);
// Checks the owner and who else may touch the file; gives the security
// descriptor bytes that were checked.
FileResult<std::string> check_owner_and_dacl(const FileHandle& file, AccessRule rule);
// Gives an open file the owner-only access list (and checks it afterwards).
FileResult<void> protect_handle(const FileHandle& file);
FileResult<void> replace_file_in_dir(const PrivateDir& dir, std::string_view from, std::string_view to,
                                     WriteDurability durability = WriteDurability::Flushed);
FileResult<void> delete_file_in_dir(const PrivateDir& dir, std::string_view name);

// One item of a held folder, as its listing saw it.
struct DirItem {
    // UTF-8; on POSIX the raw bytes when they are not valid UTF-8.
    std::string name;
    // False when the name is not valid Unicode.
    bool valid_name = true;
    bool directory = false;
    // A symbolic link, or a name-surrogate reparse point (link, junction).
    bool link = false;
};
// The items of the held folder in the file system's order, without "." and
// "..". An item that vanishes while it is looked at is left out; any other
// failure ends the listing.
FileResult<std::vector<DirItem>> list_dir_items(const PrivateDir& dir);

// Writes the bytes to a new "<prefix><32 hex digits>.tmp" and gives its name.
FileResult<std::string> create_temp_file(const PrivateDir& dir, std::string_view prefix, std::string_view bytes,
                                         WriteDurability durability = WriteDurability::Flushed);
FileResult<void> write_via_temp_file(const PrivateDir& dir, std::string_view name, std::string_view bytes,
                                     WriteDurability durability = WriteDurability::Flushed);
FileResult<void> write_file_atomic(std::string_view path, std::string_view bytes,
                                   WriteDurability durability = WriteDurability::Flushed);
FileResult<std::string> read_file_safely(std::string_view path);
// Absent when the file does not exist.
FileResult<std::optional<FileSnapshot>> read_existing_file_safely(const PrivateDir& dir, std::string_view name);
// Makes the folder exist as an owner-only folder; failures are ignored.
void ensure_private_dir(std::string_view path);

// The prefix of write_via_temp_file's temporary file: "." and the name
// without a final ".json", then "-".
std::string temp_file_prefix(std::string_view name);

FileResult<FileMetadata> file_metadata(const FileHandle& file);
FileResult<FileIdentity> file_identity(const FileHandle& file);
// The identity of the file a path names, links followed, opened with full
// sharing; for comparing a path with a file already held.
FileResult<FileIdentity> path_identity(std::string_view path);

// Lets a test act between the size check and the read of
// read_existing_file_safely (to make the file grow there). Empty to remove.
void set_snapshot_read_hook_for_testing(std::function<void()> hook);

}  // namespace quorvanel
