/*
 * Reads and writes the program's JSON state files through the owner-only file layer: reads go
 * through read_file_safely, a UTF-8 check and json_loads; writes go through json_dumps and
 * write_file_atomic; persisting flushes an existing file reached through a checked folder chain.
 * The readers differ in what a bad file means. read_json_file and read_json_object_file treat
 * every failure as "no data". read_json_object_for_update tells a missing file (empty object)
 * apart from an unreadable one (refused), so a read-modify-write cannot overwrite data it failed
 * to parse. Failures are reported only as Errors with fixed text.
 */
#include "base/state_files.hpp"

#include <string>

#include "base/pypath.hpp"
#include "base/pystr.hpp"
#include "base/safe_files.hpp"

namespace quorvanel {

std::optional<JsonValue> read_json_file(std::string_view path) {
    auto bytes = read_file_safely(path);
    // A file that is not UTF-8 reads as missing, like any failure to read or parse it.
    if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
    auto value = json_loads(*bytes);
    if (!value) return std::nullopt;
    return std::move(*value);
}

JsonObject read_json_object_file(std::string_view path) {
    auto value = read_json_file(path);
    if (value && value->is_object()) return std::move(value->as_object());
    return new_json_object();
}

Expected<JsonObject, CommandError> read_json_object_for_update(std::string_view path) {
    auto refused = [] { return command_error(CommandErrorKind::Error, std::string(write_state_failed_text)); };
    auto bytes = read_file_safely(path);
    if (!bytes) {
        // Only NotFound means a fresh start; every other read failure refuses, so the caller does
        // not replace a file it could not read.
        if (bytes.error().kind == FileErrorKind::NotFound) return new_json_object();
        return refused();
    }
    if (!is_valid_utf8(*bytes)) return refused();
    auto value = json_loads(*bytes);
    if (!value || !value->is_object()) return refused();
    return std::move(value->as_object());
}

Expected<void, CommandError> write_json_file_atomic(std::string_view path, const JsonValue& value,
                                                    WriteDurability durability) {
    std::string text;
    json_dumps(text, value, /*ensure_ascii=*/false, /*indent=*/true, 0);
    if (!write_file_atomic(path, text, durability)) {
        return command_error(CommandErrorKind::Error, std::string(write_state_failed_text));
    }
    return {};
}

Expected<void, CommandError> persist_state_file(std::string_view path) {
    auto refused = [] { return command_error(CommandErrorKind::Error, std::string(persist_state_failed_text)); };
    // Never creates the folder, and the file must pass the Plain rule before it is flushed.
    auto dir = open_private_dir(path_dirname(path), DirCreation::OpenExisting, DirRule::Plain);
    if (!dir) return refused();
    auto file = open_file_in_dir(*dir, path_basename(path), FileAccess::Write, FileDisposition::OpenExisting);
    if (!file) return refused();
    if (!file->flush()) return refused();
    return {};
}

}  // namespace quorvanel
