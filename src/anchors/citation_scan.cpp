/*
 * Finds which shown, not yet cited edit warnings of a session the agent's replies name by a
 * decision number such as D-12. scan_transcript_citations takes the pending warnings from the
 * session's warnings ledger. scan_transcript_file reads the transcript from the ledger's stored
 * byte position, and scan_lines splits it into lines. transcript_line_replies pulls each JSON
 * line's reply texts and timestamp, and match_reply checks cited_decision_numbers against each
 * warning's shown numbers. The new position and the cited flags are written to the ledger first;
 * only then is one cited entry per warning appended to the repository's edit-check counters.
 */
#include "anchors/citation_scan.hpp"

#include <algorithm>
#include <array>

#include "hooks/edit_counters.hpp"
#include "base/core.hpp"
#include "base/json_numbers.hpp"
#include "base/plain_files.hpp"
#include "base/pystr.hpp"
#include "base/timestamps.hpp"
#include "base/unicode_tables.hpp"

namespace quorvanel {

namespace {

// A run of more than seven digits after "D-" is skipped, not cut short, which also keeps the
// number at most 9,999,999.
constexpr std::size_t max_citation_digits = 7;
// A line longer than one chunk simply builds up across reads until its line feed arrives.
constexpr std::size_t read_chunk_size = 1 << 16;

// A citation may not touch a word character on either side, so "XD-12" and "D-12a" are both
// ignored.
bool is_word_char(char32_t cp) { return cp == U'_' || is_py_alnum(cp); }

bool is_ascii_digit(char32_t cp) { return cp >= U'0' && cp <= U'9'; }

const JsonValue* object_member(const JsonValue& value, std::string_view key) {
    return value.is_object() ? json_object_get(value.as_object(), key) : nullptr;
}

bool is_string_equal(const JsonValue* value, std::string_view text) {
    return value != nullptr && value->is_string() && value->as_string() == text;
}

// The content blocks of an agent reply line; null for any other line.
const JsonArray* reply_blocks(const JsonValue& line) {
    const JsonValue* type = object_member(line, "type");
    // Replies on a side chain are left out, as are empty messages and empty content arrays.
    if (is_string_equal(type, "assistant")) {
        const JsonValue* sidechain = object_member(line, "isSidechain");
        if (sidechain != nullptr && json_truthy(*sidechain)) return nullptr;
        const JsonValue* message = object_member(line, "message");
        if (message == nullptr || !message->is_object() || message->as_object().empty()) return nullptr;
        const JsonValue* content = object_member(*message, "content");
        if (content == nullptr || !content->is_array() || content->as_array().empty()) return nullptr;
        return &content->as_array();
    }
    // The other transcript shape: a completed AgentMessage item inside an event_msg payload. Here
    // an empty content array is returned and simply yields no texts.
    if (is_string_equal(type, "event_msg")) {
        const JsonValue* payload = object_member(line, "payload");
        if (payload == nullptr || !payload->is_object()) return nullptr;
        if (!is_string_equal(object_member(*payload, "type"), "item_completed")) return nullptr;
        const JsonValue* item = object_member(*payload, "item");
        if (item == nullptr || !item->is_object()) return nullptr;
        if (!is_string_equal(object_member(*item, "type"), "AgentMessage")) return nullptr;
        const JsonValue* content = object_member(*item, "content");
        if (content == nullptr || !content->is_array()) return nullptr;
        return &content->as_array();
    }
    return nullptr;
}

// What one pass over the new part of the transcript found.
struct ScanFindings {
    // Byte offset just past the last complete line scanned. A trailing partial line is not
    // counted, so it is read again on the next run.
    std::uint64_t new_position = 0;
    // Each path appears once, in the order it was first matched.
    std::vector<std::string> cited_paths;
};

// A warning is cited when any number of the reply is in its "shown" set and the reply is not older
// than the warning. With shown [12, 40] and "at" 100.0, a reply naming D-12 at 105 cites it, and
// one at 90 does not. The set is searched with binary_search, so json_int_set must give it sorted.
void match_reply(const std::vector<std::int64_t>& numbers, std::optional<double> time,
                 const std::vector<PendingWarning>& pending, std::vector<std::string>& cited_paths) {
    if (numbers.empty()) return;
    for (const PendingWarning& warning : pending) {
        const std::vector<std::int64_t> shown = json_int_set(json_object_get(warning.record, "shown"));
        const bool named = std::any_of(numbers.begin(), numbers.end(), [&](std::int64_t number) {
            return std::binary_search(shown.begin(), shown.end(), number);
        });
        if (!named || !reply_not_older_than_warning(time, warning.record)) continue;
        if (std::find(cited_paths.begin(), cited_paths.end(), warning.path) == cited_paths.end()) {
            cited_paths.push_back(warning.path);
        }
    }
}

// Every line of a run of complete lines: a line ends at LF, CR or CR LF.
void scan_lines(std::string_view window, const std::vector<PendingWarning>& pending,
                std::vector<std::string>& cited_paths) {
    std::size_t start = 0;
    while (start < window.size()) {
        std::size_t end = window.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = window.size();
        const std::string_view line = window.substr(start, end - start);
        start = end + 1;
        // A CR directly followed by LF ends a single line: "a\r\nb\n" gives "a" and "b".
        if (end < window.size() && window[end] == '\r' && start < window.size() && window[start] == '\n') ++start;
        // Empty lines, such as those between consecutive breaks, are skipped.
        if (line.empty()) continue;
        std::optional<double> time;
        // The time set for this line applies to every text block of the line.
        for (const std::string& text : transcript_line_replies(line, time)) {
            match_reply(cited_decision_numbers(text), time, pending, cited_paths);
        }
    }
}

// Reads the transcript from `start` in chunks, scanning each run of complete
// lines as it arrives, so that a long transcript is never held whole. None
// when the file cannot be examined or read: then nothing may change.
std::optional<ScanFindings> scan_transcript_file(std::string_view path, std::uint64_t start,
                                                 const std::vector<PendingWarning>& pending) {
    auto file = plain_files_platform::open_regular_file(path);
    if (!file) return std::nullopt;
    auto metadata = file_metadata(*file);
    if (!metadata) return std::nullopt;
    // A transcript shorter than the stored position was replaced or
    // truncated: it is read again from its beginning.
    if (metadata->size < start) start = 0;
    // The file is read from its start without a seek when the position is zero or was reset.
    if (start > 0 && !plain_files_platform::seek_from_start(*file, start)) return std::nullopt;

    ScanFindings findings;
    findings.new_position = start;
    std::string pending_bytes;
    std::array<char, read_chunk_size> buffer{};
    while (true) {
        auto count = file->read_some(buffer.data(), buffer.size());
        // A read error discards the whole pass, including earlier chunks, so the ledger keeps its
        // old position and the same bytes are scanned again later.
        if (!count) return std::nullopt;
        if (*count == 0) break;
        pending_bytes.append(buffer.data(), *count);
        // Only the bytes up to the last line feed are scanned. From position 1000, reading "x\ny"
        // scans "x\n", moves new_position to 1002 and keeps "y" waiting. A final line with no line
        // feed is never scanned.
        const std::size_t last_line_feed = pending_bytes.rfind('\n');
        if (last_line_feed == std::string::npos) continue;
        scan_lines(std::string_view(pending_bytes).substr(0, last_line_feed + 1), pending, findings.cited_paths);
        findings.new_position += last_line_feed + 1;
        pending_bytes.erase(0, last_line_feed + 1);
    }
    return findings;
}

}  // namespace

// The key of each entry is its file path. An entry needs a truthy warning_id and a truthy shown,
// and a cited member that is absent or falsy.
std::vector<PendingWarning> uncited_shown_warnings(const JsonObject& files) {
    std::vector<PendingWarning> pending;
    for (const JsonEntry& entry : files) {
        if (!entry.value.is_object()) continue;
        const JsonObject& record = entry.value.as_object();
        const JsonValue* warning_id = json_object_get(record, "warning_id");
        const JsonValue* shown = json_object_get(record, "shown");
        const JsonValue* cited = json_object_get(record, "cited");
        if (warning_id == nullptr || !json_truthy(*warning_id)) continue;
        if (shown == nullptr || !json_truthy(*shown)) continue;
        if (cited != nullptr && json_truthy(*cited)) continue;
        pending.push_back(PendingWarning{entry.key, record});
    }
    return pending;
}

// Both "text" and "Text" block types are accepted, but empty strings are skipped.
std::vector<std::string> transcript_text_blocks(const JsonArray& blocks) {
    std::vector<std::string> texts;
    for (const JsonValue& block : blocks) {
        const JsonValue* type = object_member(block, "type");
        if (!is_string_equal(type, "text") && !is_string_equal(type, "Text")) continue;
        const JsonValue* text = object_member(block, "text");
        if (text == nullptr || !text->is_string() || text->as_string().empty()) continue;
        texts.push_back(text->as_string());
    }
    return texts;
}

// Works on decoded code points, so the word check also covers non-ASCII letters. For "D-42, xD-7,
// D-12345678, D-3b, D-05" the result is [42, 5]. A failed match moves on by a single code point
// only, so "D-D-5" still yields 5.
std::vector<std::int64_t> cited_decision_numbers(std::string_view text) {
    const std::u32string points = utf8_decode(text);
    const std::size_t size = points.size();
    std::vector<std::int64_t> numbers;
    std::size_t i = 0;
    while (i < size) {
        if (points[i] != U'D' || i + 2 >= size || points[i + 1] != U'-') {
            ++i;
            continue;
        }
        if (i > 0 && is_word_char(points[i - 1])) {
            ++i;
            continue;
        }
        std::size_t digits = 0;
        while (i + 2 + digits < size && is_ascii_digit(points[i + 2 + digits])) ++digits;
        const std::size_t after = i + 2 + digits;
        if (digits == 0 || digits > max_citation_digits || (after < size && is_word_char(points[after]))) {
            ++i;
            continue;
        }
        std::int64_t number = 0;
        for (std::size_t k = i + 2; k < after; ++k) number = number * 10 + static_cast<std::int64_t>(points[k] - U'0');
        numbers.push_back(number);
        // Scanning resumes right after the digits, so they are never matched again.
        i = after;
    }
    return numbers;
}

bool reply_not_older_than_warning(std::optional<double> reply_time, const JsonObject& record) {
    // Without a reply time the reply cannot be shown to be older, so it may cite.
    if (!reply_time) return true;
    return *reply_time >= json_as_float(json_object_get(record, "at"));
}

std::vector<std::string> transcript_line_replies(std::string_view line, std::optional<double>& time) {
    // Reset first, so a line without a usable timestamp never inherits the previous line's time.
    time.reset();
    if (!is_valid_utf8(line)) return {};
    auto value = json_loads(line);
    if (!value || !value->is_object()) return {};
    const JsonValue* timestamp = object_member(*value, "timestamp");
    // The timestamp is parsed before the reply type is known; it matters only when the line turns
    // out to be a reply.
    if (timestamp != nullptr && timestamp->is_string()) time = parse_iso8601(timestamp->as_string());
    const JsonArray* blocks = reply_blocks(*value);
    if (blocks == nullptr) return {};
    return transcript_text_blocks(*blocks);
}

Expected<void, CommandError> scan_transcript_citations(SystemContext& context, std::string_view transcript_path,
                                                       const LedgerSession& session, std::string_view repository,
                                                       const ServiceClock& clock) {
    // Without a session record the ledger reads as empty: nothing could be
    // cited and nothing would be written.
    if (!session) return {};
    EditWarningsLedger ledger = load_edit_warnings_ledger(context, session);
    const std::int64_t stored = json_as_int(json_object_get(ledger, "scanned_bytes"));
    // A stored position of zero or below means reading from the beginning.
    const std::uint64_t start = stored > 0 ? static_cast<std::uint64_t>(stored) : 0;
    const JsonValue* files = json_object_get(ledger, "files");
    const std::vector<PendingWarning> pending =
        uncited_shown_warnings(files != nullptr && files->is_object() ? files->as_object() : JsonObject());

    auto findings = scan_transcript_file(transcript_path, start, pending);
    // When the transcript cannot be read, the run succeeds without changing the ledger or the
    // counters.
    if (!findings) return {};

    // The changes are made on `current`, not on the copy loaded above, so cited flags land only on
    // records that are still present there.
    auto written = change_edit_warnings_ledger(
        context, session,
        [&](EditWarningsLedger& current) {
            // Clamped to fit a JSON integer. The position is written even when nothing was cited,
            // so the same bytes are not scanned again.
            json_object_insert(current, "scanned_bytes",
                               JsonValue(static_cast<std::int64_t>(std::min<std::uint64_t>(
                                   findings->new_position, static_cast<std::uint64_t>(INT64_MAX)))));
            if (findings->cited_paths.empty()) return;
            JsonObject& current_files = ledger_files_object(current);
            for (const std::string& path : findings->cited_paths) {
                JsonValue* record = json_object_get_mut(current_files, path);
                // A path whose record has gone or is no longer an object is skipped.
                if (record != nullptr && record->is_object()) json_object_insert(record->as_object(), "cited", JsonValue(true));
            }
        },
        clock);
    // The counters are touched only after the ledger write succeeded.
    if (!written) return written;

    // The loop runs over the pending list so that each warning_id comes from the record that was
    // matched.
    for (const PendingWarning& warning : pending) {
        if (std::find(findings->cited_paths.begin(), findings->cited_paths.end(), warning.path) ==
            findings->cited_paths.end()) {
            continue;
        }
        const JsonValue* warning_id = json_object_get(warning.record, "warning_id");
        auto counted = update_edit_check_counters(
            context, repository, {CounterDelta::append("cited", warning_id != nullptr ? *warning_id : JsonValue())});
        // A failure returns at once. The ledger already holds the cited flags, so a later run does
        // not count these warnings again.
        if (!counted) return counted;
    }
    return {};
}

}  // namespace quorvanel
