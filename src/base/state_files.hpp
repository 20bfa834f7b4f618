// JSON state files: read safely, where a damaged file reads as a missing one,
// and replaced atomically, so that a reader sees the old or the new document,
// never a mix.
//
// Writing takes no lock: a caller that reads, changes and writes a file holds
// the file's named lock (state_lock of its base name) around all three steps.
#pragma once

#include <optional>
#include <string_view>

#include "base/command_error.hpp"
#include "base/pyjson.hpp"
#include "base/result.hpp"
#include "base/safe_files.hpp"

namespace quorvanel {

inline constexpr std::string_view write_state_failed_text = "Could not safely write local state.";
inline constexpr std::string_view persist_state_failed_text = "Could not persist capture delivery state.";

// The file's JSON value, whatever its kind; none when the file is missing,
// unsafe, unreadable, not UTF-8 or not JSON. Nothing is reported.
std::optional<JsonValue> read_json_file(std::string_view path);

// The file's value when it is a JSON object; otherwise an empty object.
JsonObject read_json_object_file(std::string_view path);

// The file's object for a read-modify-write that must not lose what it
// cannot read: an empty object only when the file is missing. A file that
// cannot be read, is not UTF-8, is not JSON or holds another kind of value
// gives the Error "Could not safely write local state.", so that the caller
// leaves it as it is instead of replacing it.
Expected<JsonObject, CommandError> read_json_object_for_update(std::string_view path);

// Writes the value as 2-space indented JSON with non-ASCII characters kept,
// through a temporary file in the same (owner-only) folder that then replaces
// the target. Every failure gives the Error "Could not safely write local
// state."; a failed write leaves the previous file in place.
// A file of counts that may lose its latest changes to a power failure (never
// to a killed process) is written Unflushed, which spares a disk flush.
Expected<void, CommandError> write_json_file_atomic(std::string_view path, const JsonValue& value,
                                                    WriteDurability durability = WriteDurability::Flushed);

// Flushes an existing state file to disk, so that a step that must survive a
// power loss is durable before the next one starts. The file is opened
// through its owner-only folder chain and never created. Every failure
// (folder or file missing or unsafe, the flush refused) gives the Error
// "Could not persist capture delivery state.".
Expected<void, CommandError> persist_state_file(std::string_view path);

}  // namespace quorvanel
