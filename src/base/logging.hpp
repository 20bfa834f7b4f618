// The event log: `client.log` in the state folder.
//
// The log holds no free text. Only known event names are written; every
// detail passes sanitize_log_detail, which keeps known keys with values of
// known shapes and writes identifiers as a short digest. Lines look like
//   2025-03-01T12:00:00Z safe-v1 capture agent=claude-code turns=3-7
// and never exceed 4,096 bytes. The file is rotated daily or at 1,000,000
// bytes into `client.log.1`; week-old or foreign files are deleted. Writers in
// several processes are kept apart by ".quorvanel-log.lock", waited for at
// most 50 ms: a busy log drops the event rather than stall its caller.
//
// Background workers' raw output never goes to `client.log` (it would defeat
// the whitelist); it goes to the owner-only `worker.log` beside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/safe_files.hpp"

namespace quorvanel {

struct SystemContext;

// One detail as a caller hands it over; an absent value is never written.
struct LogDetail {
    std::string key;
    std::optional<std::string> value;
};

inline constexpr std::string_view client_log_name = "client.log";
inline constexpr std::string_view client_log_previous_name = "client.log.1";
inline constexpr std::string_view log_lock_name = ".quorvanel-log.lock";
inline constexpr std::string_view worker_log_name = "worker.log";
inline constexpr std::string_view worker_log_previous_name = "worker.log.1";

// Past this size a log file is rotated (client.log, worker.log) or, for a
// file found that large by pruning, deleted.
inline constexpr std::uint64_t log_size_limit = 1'000'000;
inline constexpr std::size_t log_line_limit = 4096;
inline constexpr std::size_t log_detail_limit = 32;
inline constexpr std::int64_t log_max_age_seconds = 604'800;

// Appends one line for a known event with its sanitized details. Never fails,
// never waits more than 50 ms for other writers; at most this event is lost.
void log_event(const SystemContext& context, std::string_view event, const std::vector<LogDetail>& details);

// Whether the event name is one of those that are written.
bool is_logged_event(std::string_view event);

// The text "key=value" for a detail that passes its key's rule, or none.
std::optional<std::string> sanitize_log_detail(const LogDetail& detail);

// Deletes client.log and client.log.1 of the held state folder when they are
// foreign (no "safe-v1" as the second word), a week old by their first time
// stamp or their last write, or larger than 1,000,000 bytes. Gives the first
// platform error met.
FileResult<void> prune_log_files(const PrivateDir& state_folder);

// The pruning pass of `status` and `watch`; writes no line, ignores failures.
void maintain_client_log(const SystemContext& context);

// The current UTC time as "YYYY-MM-DDTHH:MM:SSZ".
std::string utc_timestamp();
// The same text for whole seconds since 1970 (negative counts as 0).
std::string utc_timestamp_at(std::int64_t epoch_seconds);

// Opens the owner-only `worker.log` in the state folder for appending,
// creating the folder (owner-only) and the file when missing; a file past
// 1,000,000 bytes is first moved to `worker.log.1`. Background workers get
// it as their standard output and error.
FileResult<FileHandle> open_worker_log(const SystemContext& context);

// Seconds since 1970 of a file time stamp as FileMetadata holds it
// (logging_posix.cpp, logging_windows.cpp).
double file_time_to_epoch_seconds(std::uint64_t file_time);

}  // namespace quorvanel
