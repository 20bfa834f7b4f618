/*
 * Keeps extraction failure records in two JSON state files and turns them into a verdict for the
 * next automatic capture. write_failure_record counts a failure under the primary alias key and
 * sets an `until` time from a 5, 15 or 60 minute ladder. check_capture_backoff reads both files
 * without a lock and reports either the latest pending `until` or a stop once the agent record's
 * count reaches three. clear_capture_failures removes the records after a success, along with the
 * agent-kind issues. Every key comes from alias_keys, so a record kept under an older alias is
 * still read, is folded into the primary key on the next write, and is removed on clear.
 */
#include "capture/capture_backoff.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "base/locations.hpp"
#include "base/locks.hpp"
#include "base/pyjson.hpp"
#include "base/saturating.hpp"
#include "base/state_files.hpp"
#include "service/origins.hpp"

namespace quorvanel {

namespace {

// The agent-record count at which automatic capture stops: from it on, write_failure_record
// reports manual_recovery and check_capture_backoff returns RecoveryRequired.
constexpr std::int64_t recovery_count = 3;

// Failures of the agent program go to the agent file and failures of a session block go to the
// session file; a kind in neither list is not recorded at all.
bool is_agent_kind(std::string_view kind) { return kind == "cli_missing" || kind == "not_logged_in"; }
bool is_session_kind(std::string_view kind) {
    return kind == "timeout" || kind == "cli_error" || kind == "invalid_output";
}

// The record keys for every alias of the first part, the primary one first.
std::vector<std::string> alias_keys(std::string_view first_part, std::string_view agent_word,
                                    std::string_view session_part) {
    // Example: alias "a", agent word "codex" and session "s1" give "a|codex|s1"; an agent-file key
    // has an empty session part and ends in "a|codex|".
    std::vector<std::string> keys;
    for (const std::string& alias : server_origin_aliases(first_part)) {
        keys.push_back(alias + "|" + std::string(agent_word) + "|" + std::string(session_part));
    }
    return keys;
}

// Reads `until` leniently: an integer becomes a double, a boolean counts as 0 or 1, and anything
// else or a missing member counts as no time.
std::optional<double> number_value(const JsonValue* value) {
    if (value == nullptr) return std::nullopt;
    if (const double* f = value->if_float()) return *f;
    if (const std::int64_t* i = value->if_int()) return static_cast<double>(*i);
    if (const bool* b = value->if_bool()) return *b ? 1.0 : 0.0;
    return std::nullopt;
}

// The wait by failure count: the first failure (or any lower count) waits 5 minutes, the second
// 15, and the third and every later one 60.
std::int64_t wait_minutes(std::int64_t count) {
    if (count <= 1) return 5;
    if (count == 2) return 15;
    return 60;
}

// Whole minutes until `latest`, rounded up; a time too far ahead (or
// infinite) holds at the largest count instead of overflowing.
std::int64_t minutes_until(double latest, double now) {
    // Example: `latest` 61 s ahead gives ceil(1.02) = 2 minutes. The negated comparison also sends
    // NaN to the largest count.
    const double minutes = std::ceil((latest - now) / 60.0);
    if (!(minutes < 9.2e18)) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(minutes);
}

// Removes every key, keeping the order of the rest; whether one was there.
bool remove_keys(JsonObject& object, const std::vector<std::string>& keys) {
    bool removed = false;
    // The removal is called before `|| removed`, so later keys are still removed after an earlier
    // one matched.
    for (const std::string& key : keys) removed = json_object_remove(object, key).has_value() || removed;
    return removed;
}

}  // namespace

std::string_view capture_agent_word(bool is_codex) { return is_codex ? "codex" : "claude_code"; }

CaptureBackoff check_capture_backoff(const SystemContext& context, bool is_codex, std::string_view first_part,
                                     std::string_view session_id, double now) {
    const std::string_view agent = capture_agent_word(is_codex);
    std::optional<double> latest;
    // The session file is read first, then the agent file; because an agent record at the recovery
    // count returns at once, it wins over any session wait.
    for (bool agent_file : {false, true}) {
        const JsonObject records = read_json_object_file(
            state_file_path(context, agent_file ? extractor_failures_file_name : session_failures_file_name));
        for (const std::string& key : alias_keys(first_part, agent, agent_file ? "" : session_id)) {
            const JsonValue* record = json_object_get(records, key);
            const JsonObject* fields = record != nullptr ? record->if_object() : nullptr;
            if (fields == nullptr) continue;
            // Only agent records stop automatic capture; a session record only ever gives a wait,
            // whatever its count.
            if (agent_file && json_as_int(json_object_get(*fields, "count")) >= recovery_count) {
                return {BackoffVerdict::RecoveryRequired, 0};
            }
            // The latest `until` over every alias key of both files decides. Example: a session
            // `until` of now+300 and an agent `until` of now+900 give Wait with 15 minutes.
            if (auto until = number_value(json_object_get(*fields, "until")); until && (!latest || *until > *latest)) {
                latest = until;
            }
        }
    }
    // A `until` at or before `now` gives the default Clear verdict; the record itself stays until
    // it is cleared or overwritten.
    if (latest && now < *latest) return {BackoffVerdict::Wait, minutes_until(*latest, now)};
    return {};
}

Expected<std::optional<FailureRecorded>, CommandError> write_failure_record(
    const SystemContext& context, std::string_view kind, std::string_view agent_word, std::string_view scope_key,
    std::string_view session_id, std::int64_t first_turn, double now) {
    const bool agent_file = is_agent_kind(kind);
    if (!agent_file && !is_session_kind(kind)) return std::optional<FailureRecorded>();
    const std::string_view file_name = agent_file ? extractor_failures_file_name : session_failures_file_name;
    const std::vector<std::string> keys = alias_keys(scope_key, agent_word, agent_file ? "" : session_id);
    const std::string path = state_file_path(context, file_name);

    // The lock is taken before the read, so no other writer of this file can run between reading
    // the old count and writing the new one.
    auto lock = state_lock(context, file_name, LockMode::Wait);
    if (!lock) return unexpected(lock.error());
    JsonObject records = read_json_object_file(path);

    std::optional<std::int64_t> previous;
    // Keys are tried primary alias first, and the first usable match ends the search.
    for (const std::string& key : keys) {
        const JsonValue* record = json_object_get(records, key);
        if (record == nullptr) continue;
        if (!agent_file) {
            // Only failures of this very block count up; another block
            // starts again at one.
            const JsonObject* fields = record->if_object();
            const JsonValue* stored_first = fields != nullptr ? json_object_get(*fields, "first_turn") : nullptr;
            if (stored_first == nullptr || !json_values_equal(*stored_first, JsonValue(first_turn))) continue;
        }
        // A record that is not an object still counts as found, with a previous count of 0, so the
        // new count is 1.
        previous = record->is_object() ? json_as_int(json_object_get(record->as_object(), "count")) : 0;
        break;
    }
    // A negative stored count is read as 0, and saturating_add keeps the largest count from
    // wrapping. Example: a stored count of 2 gives 3, a 60 minute wait and, for an agent record,
    // manual_recovery.
    const std::int64_t count = previous ? saturating_add(*previous < 0 ? 0 : *previous, 1) : 1;
    const std::int64_t minutes = wait_minutes(count);

    // Agent records are not tied to a block, so their `first_turn` is always 0.
    JsonObject record = json_object_from_entries({
        {"first_turn", JsonValue(agent_file ? 0 : first_turn)},
        {"count", JsonValue(count)},
        {"error", JsonValue(kind)},
        {"until", JsonValue(now + 60.0 * static_cast<double>(minutes))},
    });
    // Records under older aliases are dropped, so afterwards only the primary key holds this
    // scope's record.
    remove_keys(records, std::vector<std::string>(keys.begin() + 1, keys.end()));
    json_object_insert(records, keys.front(), JsonValue(std::move(record)));
    auto written = write_json_file_atomic(path, JsonValue(std::move(records)));
    if (!written) return unexpected(written.error());
    return std::optional<FailureRecorded>(FailureRecorded{minutes, agent_file && count >= recovery_count});
}

Expected<void, CommandError> clear_capture_failures(const SystemContext& context, bool is_codex,
                                                    std::string_view first_part, std::string_view session_id) {
    const std::string_view agent = capture_agent_word(is_codex);
    for (bool agent_file : {false, true}) {
        const std::string_view file_name = agent_file ? extractor_failures_file_name : session_failures_file_name;
        const std::string path = state_file_path(context, file_name);
        const std::vector<std::string> keys = alias_keys(first_part, agent, agent_file ? "" : session_id);
        // Most runs have nothing to clear: look before taking the lock.
        JsonObject unlocked = read_json_object_file(path);
        if (!remove_keys(unlocked, keys)) continue;

        auto lock = state_lock(context, file_name, LockMode::Wait);
        if (!lock) return unexpected(lock.error());
        // The file is read again under the lock: it may have changed since the unlocked look, and
        // writing that copy could drop records added in between.
        JsonObject records = read_json_object_file(path);
        remove_keys(records, keys);
        auto written = write_json_file_atomic(path, JsonValue(std::move(records)));
        if (!written) return unexpected(written.error());
    }

    // With an empty session part each prefix is "alias|agent|", so it matches the issue keys of
    // every session of this scope and agent.
    const std::vector<std::string> prefixes = alias_keys(first_part, agent, "");
    const std::string path = state_file_path(context, capture_issues_file_name);
    // Unlike the failure files, the issues file is locked and rewritten on every call, even when
    // no issue matches.
    auto lock = state_lock(context, capture_issues_file_name, LockMode::Wait);
    if (!lock) return unexpected(lock.error());
    JsonObject issues = read_json_object_file(path);
    std::vector<std::string> agent_issues;
    for (const JsonEntry& entry : issues) {
        bool of_agent = false;
        for (const std::string& prefix : prefixes) {
            if (entry.key.starts_with(prefix)) {
                of_agent = true;
                break;
            }
        }
        const JsonObject* issue = entry.value.if_object();
        const JsonValue* reason = issue != nullptr ? json_object_get(*issue, "reason") : nullptr;
        // An issue is removed only when both its key prefix and an agent-kind reason match;
        // session-kind and other reasons of the same sessions stay.
        if (of_agent && reason != nullptr && reason->is_string() && is_agent_kind(reason->as_string())) {
            agent_issues.push_back(entry.key);
        }
    }
    // Matching keys are collected first and removed after the loop, so the object is not changed
    // while it is iterated.
    remove_keys(issues, agent_issues);
    auto written = write_json_file_atomic(path, JsonValue(std::move(issues)));
    if (!written) return unexpected(written.error());
    return {};
}

std::optional<std::string> extractor_failure_kind(const std::optional<std::string>& kind) {
    // Returns a copy of the given kind unchanged, so the caller can pass the result straight to
    // write_failure_record.
    if (kind && (is_agent_kind(*kind) || is_session_kind(*kind))) return kind;
    return std::nullopt;
}

}  // namespace quorvanel
