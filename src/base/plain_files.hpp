// Reading files of the user's own repositories: plain reads, not through the
// owner-only state-file layer (those files belong to the user's tools and
// may be shared), but never waiting on what is not a regular file. A FIFO or
// device swapped in for a source file must not hold a hook until its agent
// gives up on it, so the file is opened without blocking and judged on the
// opened handle, never on a separate look-up by name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/safe_files.hpp"

namespace quorvanel {

// The whole content of the file (links followed) when it is a regular file
// of at most `limit` bytes; none when it is missing, not a regular file,
// unreadable or larger (also when it grows past the limit while read).
std::optional<std::string> read_plain_file(std::string_view path, std::uint64_t limit);

namespace plain_files_platform {
// Opens the file for reading without waiting for a writer or a device, and
// gives it only when the opened object is a regular file.
FileResult<FileHandle> open_regular_file(std::string_view path);
// Moves the read position of an opened file to `offset` bytes from its start.
FileResult<void> seek_from_start(const FileHandle& file, std::uint64_t offset);
}  // namespace plain_files_platform

}  // namespace quorvanel
