#include "base/logging.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "base/core.hpp"
#include "base/crypto.hpp"
#include "base/locations.hpp"
#include "base/locks.hpp"
#include "base/pystr.hpp"
#include "base/timestamps.hpp"

namespace quorvanel {

namespace {

constexpr std::string_view log_marker = "safe-v1";
// How much of a log file's start is read to judge its format and age.
constexpr std::size_t log_head_bytes = 160;
constexpr std::size_t detail_value_limit = 1024;

constexpr auto logged_events = std::to_array<std::string_view>({
    "capture",       "skip",          "record",
    "handoff",       "digest",        "deploy",
    "watch",         "watch_pass",    "watch_error",
    "worker_start",  "hook_foreign",  "hook_error",
    "anchors_sync_error", "hook_stop", "hook_prompt",
    "hook_session_notes", "edit_warning", "anchors_refresh_failed",
    "signed_in",     "signed_out",    "codex_paused",
    "update_result", "update_error",  "update_no_file",
    "update_unreachable", "update_manifest_invalid", "update_manifest_replayed",
});

// The words of the first subsystems, then those the later ones log: the
// capture run's recovery stop, the watcher's outcome words, the hook event
// "pre-tool", the update results, the link kind "handle", and the stops of a
// session for an unreadable capture boundary or a file on another machine.
constexpr auto detail_words = std::to_array<std::string_view>({
    "ClientError", "Error", "NotSignedIn", "Timeout", "panic", "cli_missing", "not_logged_in",
    "cli_error", "timeout", "invalid_output", "not_a_git_repository", "repository_not_listed",
    "listed_in_several_workspaces", "capture_disabled", "backing_off", "codex_paused", "paused",
    "captured", "up_to_date", "nothing_due", "recorded", "rejected", "failed", "not_found", "empty",
    "ok", "quota", "rate_limited", "prompt", "tool", "stop", "session-start", "manifest", "download",
    "signature", "schema", "checksum", "rollback", "updated", "latest", "disabled", "homebrew",
    "development", "unreachable", "rolled_back", "no_file", "below_minimum", "skipped", "smoke",
    "self_test", "delivered", "pending", "blocked", "conflict", "unsafe_repository", "authorization",
    "source", "scope_mismatch", "remote", "branch", "unlinked", "not_signed_in", "handoff",
    "handoff_failed", "handoff_not_found", "progress_only", "unknown", "manual",
    "extractor_recovery_required", "busy", "error", "pre-tool", "update_bad_signature", "update_checksum",
    "update_smoke_test", "update_not_writable", "update_rolled_back", "handle", "invalid_capture_boundary",
    "network_path",
});

// The first subsystems' counters, then the watch pass's outcome words.
constexpr auto counter_keys = std::to_array<std::string_view>({
    "commits", "decisions", "earlier", "hours", "http", "message", "minutes", "notes", "recorded",
    "seconds", "cost", "tokens", "topics", "unsure", "settled", "unlisted", "matched", "checked",
    "reads", "edits", "warnings", "count", "turns_new", "duration_ms", "captured", "failed", "error",
    "paused", "backing_off", "not_signed_in", "repository_not_listed", "capture_disabled", "handoff",
    "handoff_failed", "handoff_not_found", "up_to_date", "excluded", "pending", "blocked", "deferred",
    "not_found", "capture_delivered", "capture_pending", "capture_excluded", "capture_coverage_pending",
    "capture_local_updates_pending", "not_a_git_repository", "listed_in_several_workspaces", "busy",
});

// Names of sessions, repositories, workspaces, projects, tasks, handles,
// deploy environments and models: written as a digest, never as given.
constexpr auto identifier_keys = std::to_array<std::string_view>({
    "key", "sha", "session", "receipt", "session_id", "repository", "workspaces", "workspace", "project",
    "task", "handle", "environment", "model",
});

// The reasons a Codex pause is written with; their blanks are written as
// "_", since no written value holds white space.
constexpr auto pause_reasons = std::to_array<std::string_view>({
    "paused by you",
    "OpenAI reported unusual activity from this device",
});

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

bool one_of(std::initializer_list<std::string_view> list, std::string_view text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}


// An unsigned decimal number that fits in 64 bits, with an optional leading
// "+": what an unsigned integer parse accepts.
bool is_unsigned_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return false;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

bool is_turn_range(std::string_view value) {
    if (value.size() > 25) return false;
    auto dash = value.find('-');
    if (dash == std::string_view::npos) return false;
    return is_unsigned_number(value.substr(0, dash)) && is_unsigned_number(value.substr(dash + 1));
}

bool is_version(std::string_view value) {
    if (value.empty() || value.size() > 32) return false;
    bool run = false;
    for (char c : value) {
        if (is_ascii_digit(c)) {
            run = true;
        } else if (c == '.' && run) {
            run = false;
        } else {
            return false;
        }
    }
    return run;
}

// A decimal floating-point number in the standard syntax (optional sign,
// digits with an optional fraction, optional exponent), finite, from 0 to
// 10^15. Texts such as "inf", "nan", hexadecimal or inner spaces never pass.
bool is_counter_value(std::string_view value) {
    if (value.empty() || value.size() > 32) return false;
    std::size_t i = 0;
    bool negative = false;
    if (value[i] == '+' || value[i] == '-') negative = value[i++] == '-';
    std::size_t mantissa_start = i;
    std::size_t integer_digits = 0, fraction_digits = 0;
    while (i < value.size() && is_ascii_digit(value[i])) ++i, ++integer_digits;
    if (i < value.size() && value[i] == '.') {
        ++i;
        while (i < value.size() && is_ascii_digit(value[i])) ++i, ++fraction_digits;
    }
    if (integer_digits + fraction_digits == 0) return false;
    std::string_view mantissa = value.substr(mantissa_start, i - mantissa_start);
    bool exponent_negative = false;
    if (i < value.size() && (value[i] == 'e' || value[i] == 'E')) {
        ++i;
        if (i < value.size() && (value[i] == '+' || value[i] == '-')) exponent_negative = value[i++] == '-';
        if (i == value.size()) return false;
        while (i < value.size() && is_ascii_digit(value[i])) ++i;
    }
    if (i != value.size()) return false;

    double number = 0;
    auto [end, error] = std::from_chars(value.data() + mantissa_start, value.data() + value.size(), number);
    if (end != value.data() + value.size()) return false;
    if (error == std::errc::result_out_of_range) {
        // Too small to hold reads as zero; too large is not finite.
        bool zero_mantissa = mantissa.find_first_of("123456789") == std::string_view::npos;
        return zero_mantissa || exponent_negative;
    }
    if (error != std::errc()) return false;
    if (negative) number = -number;
    return std::isfinite(number) && number >= 0.0 && number <= 1e15;
}

std::string join_detail(std::string_view key, std::string_view value) {
    std::string text;
    text.reserve(key.size() + 1 + value.size());
    text.append(key).push_back('=');
    text.append(value);
    return text;
}

std::int64_t whole_epoch_seconds_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

// The first bytes of an open file (fewer when it is shorter).
FileResult<std::string> read_head(const FileHandle& file, std::size_t limit) {
    std::string head(limit, '\0');
    std::size_t filled = 0;
    while (filled < limit) {
        auto got = file.read_some(head.data() + filled, limit - filled);
        if (!got) return unexpected(got.error());
        if (*got == 0) break;
        filled += *got;
    }
    head.resize(filled);
    return head;
}

struct LogFileStart {
    std::uint64_t size = 0;
    std::uint64_t write_time = 0;
    std::string head;  // the first bytes, as they are
    std::vector<std::string> words;  // of the start, invalid UTF-8 replaced
};

// Opens a log file of the folder for reading and notes its size, last write
// and start; none when it does not exist.
FileResult<std::optional<LogFileStart>> read_log_start(const PrivateDir& dir, std::string_view name) {
    auto file = open_file_in_dir(dir, name, FileAccess::Read, FileDisposition::OpenExisting);
    if (!file) {
        if (file.error().kind == FileErrorKind::NotFound) return std::optional<LogFileStart>();
        return unexpected(file.error());
    }
    auto metadata = file_metadata(*file);
    if (!metadata) return unexpected(metadata.error());
    auto head = read_head(*file, log_head_bytes);
    if (!head) return unexpected(head.error());
    LogFileStart start;
    start.size = metadata->size;
    start.write_time = metadata->write_time;
    start.words = split_unicode_whitespace(utf8_lossy(*head));
    start.head = std::move(*head);
    return std::optional<LogFileStart>(std::move(start));
}

bool is_foreign(const LogFileStart& start) {
    return start.size > 0 && (start.words.size() < 2 || start.words[1] != log_marker);
}

FileResult<PrivateDir> open_state_folder(const SystemContext& context) {
    return open_private_dir(state_dir(context), DirCreation::CreateMissing, DirRule::Private);
}

FileResult<FileHandle> open_for_append(const PrivateDir& dir, std::string_view name) {
    auto file = open_file_in_dir(dir, name, FileAccess::Append, FileDisposition::OpenAlways);
    if (!file) return unexpected(file.error());
    if (auto protect = protect_handle(*file); !protect) return unexpected(protect.error());
    return std::move(*file);
}

// Moves client.log aside when the new line must start a new file: a new UTC
// day, the size limit, or a first line not written by log_event. False when
// the file cannot be judged or moved, and nothing may be written.
bool rotate_client_log_if_due(const PrivateDir& dir, std::string_view line) {
    auto start = read_log_start(dir, client_log_name);
    if (!start) return false;
    if (!*start) return true;
    const LogFileStart& current = **start;
    if (current.size == 0) return true;
    std::string_view today = std::string_view(line).substr(0, 10);
    bool due = current.size + line.size() > log_size_limit || current.head.size() < 10 ||
               std::string_view(current.head).substr(0, 10) != today || is_foreign(current);
    if (!due) return true;
    return replace_file_in_dir(dir, client_log_name, client_log_previous_name).has_value();
}

}  // namespace

bool is_logged_event(std::string_view event) { return one_of(logged_events, event); }

std::optional<std::string> sanitize_log_detail(const LogDetail& detail) {
    if (!detail.value || detail.value->size() > detail_value_limit) return std::nullopt;
    std::string_view key = detail.key;
    std::string_view value = *detail.value;
    if (one_of(identifier_keys, key)) {
        return join_detail(key, sha256_hex(value).substr(0, 16));
    }
    if (key == "reason" && one_of(pause_reasons, value)) {
        std::string word(value);
        std::replace(word.begin(), word.end(), ' ', '_');
        return join_detail(key, word);
    }
    bool kept = false;
    if (key == "ok") {
        kept = one_of({"True", "true", "False", "false"}, value);
    } else if (key == "agent") {
        // The agents, and the other tools whose hook events reach this one.
        kept = one_of({"codex", "claude_code", "claude-code", "cursor", "gemini"}, value);
    } else if (key == "effort") {
        kept = one_of({"low", "medium", "high", "xhigh", "minimal"}, value);
    } else if (key == "tool") {
        kept = one_of({"Read", "Edit", "Write", "MultiEdit", "NotebookEdit", "Bash", "apply_patch"}, value);
    } else if (key == "moment") {
        kept = one_of({"before_edit", "read", "after_edit"}, value);
    } else if (key == "target") {
        kept = one_of({"windows-x86_64", "linux-x86_64"}, value);
    } else if (one_of({"step", "event", "reason", "status", "result", "linked_by"}, key)) {
        kept = one_of(detail_words, value);
    } else if (key == "error") {
        kept = one_of(detail_words, value) || is_counter_value(value);
    } else if (key == "turns") {
        kept = is_turn_range(value);
    } else if (key == "version") {
        // "unknown" stands for the version of a manifest whose signature failed.
        kept = is_version(value) || value == "unknown";
    } else if (key == "hours") {
        // A pause without end is one of infinitely many hours.
        kept = is_counter_value(value) || value == "inf";
    } else if (one_of(counter_keys, key)) {
        kept = is_counter_value(value);
    }
    if (!kept) return std::nullopt;
    return join_detail(key, value);
}

std::string utc_timestamp_at(std::int64_t epoch_seconds) {
    if (epoch_seconds < 0) epoch_seconds = 0;
    std::int64_t days = epoch_seconds / 86400;
    std::int64_t rest = epoch_seconds % 86400;
    std::int64_t year = 0;
    unsigned month = 0, day = 0;
    civil_from_days(days, year, month, day);
    char text[64];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02d:%02d:%02dZ", static_cast<long long>(year), month,
                  day, static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                  static_cast<int>(rest % 60));
    return text;
}

std::string utc_timestamp() { return utc_timestamp_at(whole_epoch_seconds_now()); }

FileResult<void> prune_log_files(const PrivateDir& state_folder) {
    std::int64_t now = whole_epoch_seconds_now();
    std::string cutoff = utc_timestamp_at(now - log_max_age_seconds);
    for (std::string_view name : {client_log_name, client_log_previous_name}) {
        auto start = read_log_start(state_folder, name);
        if (!start) return unexpected(start.error());
        if (!*start) continue;
        const LogFileStart& file = **start;
        bool stale_stamp = !file.words.empty() && file.words[0].size() == 20 && file.words[0] <= cutoff;
        bool stale_write = file_time_to_epoch_seconds(file.write_time) <=
                           static_cast<double>(now - log_max_age_seconds);
        if (is_foreign(file) || stale_stamp || file.size > log_size_limit || stale_write) {
            if (auto removed = delete_file_in_dir(state_folder, name); !removed) return unexpected(removed.error());
        }
    }
    return {};
}

void log_event(const SystemContext& context, std::string_view event, const std::vector<LogDetail>& details) {
    if (!is_logged_event(event)) return;
    auto dir = open_state_folder(context);
    if (!dir) return;
    auto lock = lock_file_in_dir(*dir, log_lock_name, log_lock_wait);
    if (!lock) return;
    if (!prune_log_files(*dir)) return;

    std::string line = utc_timestamp();
    line.append(" ").append(log_marker).append(" ").append(event).append(" ");
    std::size_t count = std::min(details.size(), log_detail_limit);
    bool first = true;
    for (std::size_t i = 0; i < count; ++i) {
        auto text = sanitize_log_detail(details[i]);
        if (!text) continue;
        if (!first) line.push_back(' ');
        line += *text;
        first = false;
    }
    line.push_back('\n');
    if (line.size() > log_line_limit) return;

    if (!rotate_client_log_if_due(*dir, line)) return;
    auto file = open_for_append(*dir, client_log_name);
    if (!file) return;
    (void)file->write_all(line);
}

void maintain_client_log(const SystemContext& context) {
    auto dir = open_state_folder(context);
    if (!dir) return;
    auto lock = lock_file_in_dir(*dir, log_lock_name, log_lock_wait);
    if (!lock) return;
    (void)prune_log_files(*dir);
}

FileResult<FileHandle> open_worker_log(const SystemContext& context) {
    auto dir = open_state_folder(context);
    if (!dir) return unexpected(dir.error());
    {
        // Rotation is best effort and shares the log's lock, so that two
        // workers starting at once do not both move the file aside; a busy
        // lock or a failure leaves the file to grow until the next start.
        auto lock = lock_file_in_dir(*dir, log_lock_name, log_lock_wait);
        if (lock) {
            auto start = read_log_start(*dir, worker_log_name);
            if (start && *start && (*start)->size > log_size_limit) {
                (void)replace_file_in_dir(*dir, worker_log_name, worker_log_previous_name);
            }
        }
    }
    return open_for_append(*dir, worker_log_name);
}

}  // namespace quorvanel
