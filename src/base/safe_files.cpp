// The parts of the owner-only layer that are the same on every platform; the
// folder walk, the owner checks and the file operations themselves live in
// safe_files_posix.cpp and safe_files_windows.cpp.
#include "base/safe_files.hpp"

#include <new>
#include <utility>

#include "base/pypath.hpp"
#include "base/pystr.hpp"
#include "base/random_source.hpp"

namespace quorvanel {

namespace {

// A function-local static exists before its first use, whatever the order of static
// initialisation. It stays empty unless a test sets it.
std::function<void()>& snapshot_read_hook() {
    static std::function<void()> hook;
    return hook;
}

// Only the part before the first dot is compared, upper-cased in ASCII. So "con.txt" and
// "Com1.log" match, and "COM10" and "CONSOLE" do not. A name without a dot is compared whole.
bool is_reserved_device_name(std::string_view name) {
    const std::string upper = ascii_upper(name.substr(0, name.find('.')));
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
    return upper.size() == 4 && (upper.compare(0, 3, "COM") == 0 || upper.compare(0, 3, "LPT") == 0) &&
           upper[3] >= '0' && upper[3] <= '9';
}

}  // namespace

// The one refusal value of this layer: Unsafe kind, code 0 and the shared refusal text.
FileError unsafe_file_error() {
    return FileError{FileErrorKind::Unsafe, 0, std::string(unsafe_local_file_text)};
}

// Closes what this handle held before taking over the other's value, and leaves the other invalid.
// The self-assignment check keeps a handle from closing itself.
FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        close();
        native_ = other.release();
    }
    return *this;
}

// Gives up ownership without closing: the caller now holds the native value, and this handle reads
// as not open.
std::intptr_t FileHandle::release() { return std::exchange(native_, invalid_native); }

// Reads 64 KiB chunks until a read gives 0. The limit is checked before appending, so with limit
// 10 and 8 bytes held, a 3-byte chunk fails even if it would be the last.
FileResult<std::string> read_to_end(const FileHandle& file, std::uint64_t limit) {
    std::string contents;
    char buffer[65536];
    try {
        for (;;) {
            auto got = file.read_some(buffer, sizeof buffer);
            if (!got) return unexpected(got.error());
            if (*got == 0) return contents;
            if (contents.size() + *got > limit) {
                return unexpected(FileError{FileErrorKind::TooLarge, 0, "local file is too large to read"});
            }
            contents.append(buffer, *got);
        }
    } catch (const std::bad_alloc&) {
        return unexpected(FileError{FileErrorKind::OutOfMemory, 0, "out of memory while reading a local file"});
    }
}

// The same checks run on every platform. Every refusal is the same unsafe-file error, whatever
// rule the name broke.
FileResult<void> check_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return unexpected(unsafe_file_error());
    // A trailing space or dot is refused, so names such as "a." or "b " are rejected.
    if (name.back() == ' ' || name.back() == '.') return unexpected(unsafe_file_error());
    for (std::size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7F) return unexpected(unsafe_file_error());
        // U+0080 to U+009F are encoded as C2 80 to C2 9F.
        if (c == 0xC2 && i + 1 < name.size()) {
            unsigned char next = static_cast<unsigned char>(name[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return unexpected(unsafe_file_error());
        }
        switch (c) {
            case '\\': case '/': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
                return unexpected(unsafe_file_error());
            default:
                break;
        }
    }
    // Checked after the bytes, so "nul.txt" is refused even though each of its bytes passes.
    if (is_reserved_device_name(name)) return unexpected(unsafe_file_error());
    return {};
}

// "state.json" gives ".state-" and "log.txt" gives ".log.txt-". Only a final ".json" is removed,
// so ".json" alone gives ".-".
std::string temp_file_prefix(std::string_view name) {
    std::string_view stem = name;
    constexpr std::string_view json = ".json";
    if (stem.size() >= json.size() && stem.substr(stem.size() - json.size()) == json) {
        stem.remove_suffix(json.size());
    }
    std::string prefix = ".";
    prefix.append(stem);
    prefix.push_back('-');
    return prefix;
}

// On a failed write or flush, the partial file is deleted and the write error is returned; any
// error from that deletion is ignored.
FileResult<std::string> create_temp_file(const PrivateDir& dir, std::string_view prefix, std::string_view bytes,
                                         WriteDurability durability) {
    // A name no one can guess, or no file at all.
    const std::optional<std::string> random = random_hex(16);
    // Without randomness the name could be guessed, so a failed draw refuses the whole write as
    // unsafe.
    if (!random) return unexpected(unsafe_file_error());
    std::string name(prefix);
    name += *random;
    name += ".tmp";
    auto file = open_file_in_dir(dir, name, FileAccess::Write, FileDisposition::CreateNew);
    if (!file) return unexpected(file.error());
    FileResult<void> written = file->write_all(bytes);
    if (written && durability == WriteDurability::Flushed) written = file->flush();
    // Closed before any delete, so the file is not held open while it is removed.
    file->close();
    if (!written) {
        (void)delete_file_in_dir(dir, name);
        return unexpected(written.error());
    }
    return name;
}

// The temporary file sits in the target's own folder, so the replace is a move within one folder.
// If the move fails, the temporary file is removed and the move's error is passed on.
FileResult<void> write_via_temp_file(const PrivateDir& dir, std::string_view name, std::string_view bytes,
                                     WriteDurability durability) {
    auto temp = create_temp_file(dir, temp_file_prefix(name), bytes, durability);
    if (!temp) return unexpected(temp.error());
    auto replaced = replace_file_in_dir(dir, *temp, name, durability);
    if (!replaced) {
        (void)delete_file_in_dir(dir, *temp);
        return replaced;
    }
    return {};
}

// Missing folders along the path are created under the plain rule. The last path part is then
// written through a temporary file in that folder.
FileResult<void> write_file_atomic(std::string_view path, std::string_view bytes, WriteDurability durability) {
    auto dir = open_private_dir(path_dirname(path), DirCreation::CreateMissing, DirRule::Plain);
    if (!dir) return unexpected(dir.error());
    return write_via_temp_file(*dir, path_basename(path), bytes, durability);
}

// The folder is opened only under the plain rule, but the file itself must pass the private owner
// check. Size is checked from metadata first, and read_to_end checks again in case the file grew.
FileResult<std::string> read_file_safely(std::string_view path) {
    auto dir = open_private_dir(path_dirname(path), DirCreation::OpenExisting, DirRule::Plain);
    if (!dir) return unexpected(dir.error());
    auto file = open_file_in_dir(*dir, path_basename(path), FileAccess::Read, FileDisposition::OpenExisting);
    if (!file) return unexpected(file.error());
    // A state file must not be readable by anyone else, whatever its folder allows.
    auto checked = check_owner_and_dacl(*file, AccessRule::Private);
    if (!checked) return unexpected(checked.error());
    auto metadata = file_metadata(*file);
    if (!metadata) return unexpected(metadata.error());
    if (metadata->size > read_file_limit) {
        return unexpected(FileError{FileErrorKind::TooLarge, 0, "local file is too large to read"});
    }
    return read_to_end(*file, read_file_limit);
}

// A missing file gives an empty optional rather than an error. Every other failure is an error,
// including a size over read_existing_limit, a folder, a reparse point or a second hard link.
FileResult<std::optional<FileSnapshot>> read_existing_file_safely(const PrivateDir& dir, std::string_view name) {
    auto file = open_file_in_dir(dir, name, FileAccess::Read, FileDisposition::OpenExisting);
    if (!file) {
        if (file.error().kind == FileErrorKind::NotFound) return std::optional<FileSnapshot>();
        return unexpected(file.error());
    }
    auto metadata = file_metadata(*file);
    if (!metadata) return unexpected(metadata.error());
    // This is a refusal, unlike the TooLarge error of read_file_safely, and the file is never
    // read.
    if (metadata->size > read_existing_limit) return unexpected(unsafe_file_error());
    auto identity = file_identity(*file);
    if (!identity) return unexpected(identity.error());
    // Only a second name is unsafe; a file replaced since it was opened has
    // none left and still holds a whole document.
    if (identity->directory || identity->reparse_point || identity->link_count > 1) {
        return unexpected(unsafe_file_error());
    }
    if (snapshot_read_hook()) snapshot_read_hook()();
    auto contents = read_to_end(*file, read_existing_limit);
    if (!contents) {
        // A file that grew past the limit since its size was read.
        if (contents.error().kind == FileErrorKind::TooLarge) return unexpected(unsafe_file_error());
        return unexpected(contents.error());
    }
    // The owner check runs after the read, on the same handle, with the private rule only for
    // folders opened as private. Its descriptor bytes are stored beside the metadata and identity
    // taken before the read.
    auto descriptor = check_owner_and_dacl(*file, dir.is_private() ? AccessRule::Private : AccessRule::Plain);
    if (!descriptor) return unexpected(descriptor.error());
    FileSnapshot snapshot;
    snapshot.contents = std::move(*contents);
    snapshot.security_descriptor = std::move(*descriptor);
    snapshot.metadata = *metadata;
    snapshot.volume_serial = identity->volume_serial;
    snapshot.file_index = identity->file_index;
    return std::optional<FileSnapshot>(std::move(snapshot));
}

// The opened folder is not kept: the result, failure included, is dropped as soon as it returns.
void ensure_private_dir(std::string_view path) {
    (void)open_private_dir(path, DirCreation::CreateMissing, DirRule::Private);
}

// Replaces the stored hook. read_existing_file_safely tests the hook before calling it, so an
// empty function means no call.
void set_snapshot_read_hook_for_testing(std::function<void()> hook) { snapshot_read_hook() = std::move(hook); }

}  // namespace quorvanel
