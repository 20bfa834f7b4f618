// Staging of a verified release: the download next to the installed
// executable, its check against the signed manifest, the start-up test, and
// the hand-over to the apply-update helper. Also the careful file writes the
// helper and the rollback share.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/core.hpp"
#include "base/process.hpp"
#include "base/result.hpp"
#include "base/safe_files.hpp"
#include "watcher/release_manifest.hpp"
#include "watcher/update_records.hpp"
#include "watcher/update_settings.hpp"

namespace quorvanel {

// Where the updater's progress lines go (the update command prints them, the
// watcher drops them).
using UpdateProgress = std::function<void(std::string_view line)>;

// A failed file step: the kind in a few words ("permission denied", "entity
// not found", ...) and the system's full text.
struct UpdateIoError {
    std::string kind;
    std::string message;
};

// What the user is told to do when the client cannot replace itself.
inline constexpr std::string_view update_by_hand_text =
    "quorvanel update (or rerun install.ps1 after closing Quorvanel processes)";

// ".quorvanel-<version>.partial.exe" in the folder (".exe" on every build,
// like the installed copy's name).
std::string partial_download_path(std::string_view folder, std::string_view version);

// The limits of the smoke test's run: its output read to the end but never
// past the 2 s deadline, killed at that deadline (and waited for at most half
// a second more), its tree ended either way.
ProcessOptions smoke_test_process_options();

// Runs the executable with "--version" under those limits, standard error on
// the null device, the process's environment less the client's secrets, and
// gives what follows "quorvanel-client " in its trimmed
// output when it exits with 0; none otherwise. A start that failed for a
// transient reason (a file still held open by its writer, wine's own process
// start failure) is retried briefly.
std::optional<std::string> smoke_test_binary(std::string_view path);
// The same, with the 25 ms pause before each start retry given by the caller.
std::optional<std::string> smoke_test_binary(std::string_view path, const std::function<void()>& retry_pause);

// Writes the bytes to a new file at the path, flushed to disk, through the
// owner-only layer: the folder is opened and checked, a file an earlier run
// left at the name is deleted, and the file is created exclusively, without
// following a link, owner-only (and runnable by its owner) from the start.
// Anything else at the name (a link, a folder) is refused, never written
// through.
Expected<void, UpdateIoError> write_file_synced(std::string_view path, std::string_view bytes);

// Copies the source to "<destination>.<pid>.tmp" (write_file_synced), then
// renames it over the destination, so that the destination is always either
// the old file or the whole new one; the temporary file never stays behind.
Expected<void, UpdateIoError> copy_file_into_place(std::string_view source, std::string_view destination);

// Downloads this build's file of the manifest, checks its size and SHA-256,
// writes it as the partial download, smoke-tests it and starts it as the
// apply-update helper. Gives staged, failed (recorded) or error.
UpdateCheckOutcome download_and_stage_update(SystemContext& context, const UpdateSettings& settings,
                                             const UpdateManifest& manifest, const UpdateProgress& progress);

// ---- Platform bodies (staging_posix.cpp, staging_windows.cpp) ---------------
namespace staging_platform {
// The short description of a system error number ("permission denied",
// "entity not found", ..., else "other error").
std::string_view io_error_kind(int code);
// Lets the owner run a file the owner-only layer just created (the execute
// bit on POSIX; Windows' owner-only access list already allows it).
FileResult<void> allow_owner_to_run(const FileHandle& file);
Expected<std::string, UpdateIoError> read_whole_file(const std::string& path);
// Renames `from` over `to`, replacing it.
Expected<void, UpdateIoError> rename_replacing(const std::string& from, const std::string& to);
void remove_file(const std::string& path);
// Whether a failed start met something transient, so that a retry may
// succeed: a file still open elsewhere (a writer that has not let go yet),
// or, under wine, its own failure to start a process.
bool is_transient_start_failure(const ProcessError& error);
}  // namespace staging_platform

}  // namespace quorvanel
