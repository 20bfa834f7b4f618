/*
 * Finishes, on this device, an outbox capture the service has acknowledged.
 * complete_acknowledged_capture validates the entry and checks that the cursor, handoff and
 * receipt files read as JSON objects. It returns false, without writing anything, until the entry
 * is the earliest pending range of its session. It then moves the handoff record, then the capture
 * cursor, then writes the receipt, flushing each, and removes the outbox entry last. A repeated
 * run after an interruption skips the handoff step once the cursor has advanced and keeps an
 * already stored receipt, so the entry can simply be completed again.
 */
#include "delivery/local_completion.hpp"

#include <charconv>
#include <limits>

#include "base/locations.hpp"
#include "base/locks.hpp"
#include "base/pypath.hpp"
#include "base/pystr.hpp"
#include "base/saturating.hpp"
#include "base/state_files.hpp"
#include "delivery/capture_cursor.hpp"
#include "delivery/capture_report.hpp"
#include "delivery/handoff_records.hpp"

namespace quorvanel {

namespace {

// A lookup that tolerates a null object, returning null for it.
const JsonValue* member(const JsonObject* object, std::string_view key) {
    return object != nullptr ? json_object_get(*object, key) : nullptr;
}

// "codex" for Codex; "claude_code" for either spelling of Claude Code; none
// for anything else.
std::optional<std::string> agent_key_of(const JsonObject& capture) {
    // Both Claude Code spellings map to "claude_code", the word that handoff records and receipts
    // store.
    const std::string agent = json_text_member(&capture, "agent");
    if (agent == "codex") return agent;
    if (agent == "claude_code" || agent == "claude-code") return std::string("claude_code");
    return std::nullopt;
}

// Trims surrounding Unicode whitespace and strips one leading '+', which std::from_chars does not
// accept. An empty text, "+-1", or any trailing character gives none. For example, " +12.5 " gives
// 12.5 and "12s" gives none.
std::optional<double> numeric_text(std::string_view text) {
    std::string trimmed = trim_unicode_whitespace(text);
    std::string_view digits = trimmed;
    const bool plus = !digits.empty() && digits.front() == '+';
    if (plus) digits.remove_prefix(1);
    if (digits.empty() || (plus && digits.front() == '-')) return std::nullopt;
    double value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// Accepts a float, integer, boolean or numeric text. Anything else, or a receipt that is not an
// object, gives 0.0; expired_entry_keys then drops that receipt once the clock exceeds
// receipt_max_age_seconds.
double receipt_time(const JsonValue& value) {
    const JsonObject* object = value.if_object();
    const JsonValue* at = member(object, "at");
    if (at == nullptr) return 0.0;
    if (const double* f = at->if_float()) return *f;
    if (const std::int64_t* i = at->if_int()) return static_cast<double>(*i);
    if (const bool* b = at->if_bool()) return *b ? 1.0 : 0.0;
    if (const std::string* s = at->if_string()) return numeric_text(*s).value_or(0.0);
    return 0.0;
}

}  // namespace

// Returns the payload's capture member when it is an object, and null otherwise.
const JsonObject* outbox_capture_object(const JsonValue& payload) {
    const JsonValue* capture = payload.is_object() ? json_object_get(payload.as_object(), "capture") : nullptr;
    return capture != nullptr ? capture->if_object() : nullptr;
}

// Returns an empty string for a null object, a missing key or a non-string value, so callers
// cannot tell these cases apart from empty text.
std::string json_text_member(const JsonObject* object, std::string_view key) {
    const JsonValue* value = object != nullptr ? json_object_get(*object, key) : nullptr;
    return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

std::string capture_trigger(const JsonValue& capture) { return json_text_member(capture.if_object(), "trigger"); }

// A missing file passes. A file that is present but unreadable, or not a JSON object, stops
// completion with local_state_unreadable_text before anything is written.
Expected<void, CommandError> check_local_capture_state(const SystemContext& context) {
    for (const std::string& path : {cursors_file_path(context), state_file_path(context, handoffs_file_name),
                                    state_file_path(context, capture_receipts_file_name)}) {
        if (!is_file(path)) continue;
        auto value = read_json_file(path);
        if (!value || !value->is_object()) return client_error(std::string(local_state_unreadable_text));
    }
    return {};
}

Expected<bool, CommandError> is_earliest_pending_range(const SystemContext& context, const CaptureOutboxEntry& entry) {
    const JsonValue* capture_value =
        entry.payload.is_object() ? json_object_get(entry.payload.as_object(), "capture") : nullptr;
    // An entry without a capture is never the earliest. A paste capture always is, since
    // completion never moves the cursor for it.
    if (capture_value == nullptr) return false;
    if (capture_trigger(*capture_value) == "paste") return true;
    const JsonObject* capture = capture_value->if_object();
    const std::int64_t first_turn = json_as_int(member(capture, "first_turn"));
    const std::string scope = json_text_member(entry.local.if_object(), "scope");
    const std::string agent = json_text_member(capture, "agent");
    const std::string session_id = json_text_member(capture, "session_id");

    // Any other entry with the same scope, agent and session and a lower first turn must complete
    // first, so cursor and receipts follow turn order.
    auto entries = list_outbox_entries(context);
    if (!entries) return unexpected(entries.error());
    for (const CaptureOutboxEntry& other : *entries) {
        const JsonValue* other_value =
            other.payload.is_object() ? json_object_get(other.payload.as_object(), "capture") : nullptr;
        if (other_value == nullptr || other.key == entry.key) continue;
        // A range the service will never take (past its capture boundary)
        // holds nothing back, unless the service took it after all.
        if (!other.ack && other.error == "capture_boundary") continue;
        const JsonObject* other_capture = other_value->if_object();
        if (json_text_member(other.local.if_object(), "scope") != scope || json_text_member(other_capture, "agent") != agent ||
            json_text_member(other_capture, "session_id") != session_id) {
            continue;
        }
        if (json_as_int(member(other_capture, "first_turn")) < first_turn) return false;
    }

    // The range must start right after the cursor. With first_turn 11, a cursor of 10 or more
    // passes; a cursor of 7 passes only if the entry's covered_through is exactly 10. The
    // subtraction is guarded at the smallest int64.
    const std::int64_t before = first_turn == std::numeric_limits<std::int64_t>::min() ? first_turn : first_turn - 1;
    if (read_capture_cursor(context, scope, agent, session_id) >= before) return true;
    const JsonValue* covered = member(entry.local.if_object(), "covered_through");
    return covered != nullptr && (covered->is_int() || covered->is_bool()) && json_as_int(covered) == before;
}

// progress is the status inside the acknowledgement's progress object, or null without one. last
// is normalised to an integer while first is copied as stored; recorded and duplicates default to
// 0.
CaptureReceipt build_capture_receipt(const CaptureOutboxEntry& entry, double now) {
    const JsonObject* capture = outbox_capture_object(entry.payload);
    const JsonObject* ack = entry.ack ? entry.ack->if_object() : nullptr;
    const JsonValue* ack_capture_value = member(ack, "capture");
    const JsonObject* ack_capture = ack_capture_value != nullptr ? ack_capture_value->if_object() : nullptr;
    const std::string trigger = json_text_member(capture, "trigger");
    auto copy_or = [](const JsonValue* value, JsonValue fallback) { return value != nullptr ? *value : fallback; };

    JsonValue progress;
    if (const JsonValue* ack_progress = member(ack, "progress"); ack_progress != nullptr && ack_progress->is_object()) {
        progress = copy_or(json_object_get(ack_progress->as_object(), "status"), JsonValue());
    }
    const std::optional<std::string> agent = capture != nullptr ? agent_key_of(*capture) : std::nullopt;
    // Paste and manual captures are stored with notified set to true, so they count as already
    // told.
    return json_object_from_entries({
        {"agent", JsonValue(agent.value_or(""))},
        {"session", JsonValue(json_text_member(capture, "session_id"))},
        {"workspace", entry.workspace ? JsonValue(*entry.workspace) : JsonValue()},
        {"first", copy_or(member(capture, "first_turn"), JsonValue())},
        {"last", JsonValue(json_as_int(member(capture, "last_turn")))},
        {"recorded", copy_or(member(ack_capture, "recorded"), JsonValue(0))},
        {"duplicates", copy_or(member(ack_capture, "duplicates"), JsonValue(0))},
        {"dropped", JsonValue(count_dropped_proposals(ack_capture_value != nullptr ? *ack_capture_value : JsonValue()))},
        {"revisions", revision_receipt_items(member(ack, "revisions"), member(capture, "revisions_dropped"))},
        {"candidates", retained_candidate_items(member(ack, "decision_outcomes"))},
        {"progress", progress},
        {"at", JsonValue(now)},
        {"notified", JsonValue(trigger == "paste" || trigger == "manual")},
    });
}

// Collects keys instead of erasing, because the caller removes them after the loop. clock is read
// once per entry.
std::vector<std::string> expired_entry_keys(const JsonObject& object, const EpochClock& clock) {
    std::vector<std::string> keys;
    for (const JsonEntry& entry : object) {
        if (clock() - receipt_time(entry.value) > receipt_max_age_seconds) keys.push_back(entry.key);
    }
    return keys;
}

Expected<void, CommandError> update_capture_receipts(const SystemContext& context, std::string_view path,
                                                     const CaptureReceipt& receipt, std::string_view key,
                                                     const EpochClock& clock) {
    // Locks by the file's basename; flushing is left to the caller.
    auto lock = state_lock(context, path_basename(path), LockMode::Wait);
    if (!lock) return unexpected(lock.error());
    JsonObject receipts = read_json_object_file(path);
    // Old receipts are pruned on every update, before the new one is added.
    for (const std::string& expired : expired_entry_keys(receipts, clock)) json_object_remove(receipts, expired);
    // A receipt written by an earlier, interrupted completion stays as it
    // was, `notified` included.
    if (json_object_get(receipts, key) == nullptr) json_object_insert(receipts, key, JsonValue(receipt));
    auto written = write_json_file_atomic(path, JsonValue(std::move(receipts)));
    if (!written) return unexpected(written.error());
    return {};
}

Expected<bool, CommandError> complete_acknowledged_capture(SystemContext& context, const CaptureOutboxEntry& entry,
                                                           const EpochClock& clock) {
    // Errors for a missing acknowledgement, capture or agent are returned before any state is
    // touched.
    if (!entry.ack) return command_error(CommandErrorKind::Error, "Capture delivery has not been acknowledged.");
    if (!entry.ack->is_object() || json_object_get(entry.ack->as_object(), "capture") == nullptr) {
        return command_error(CommandErrorKind::Error, "Capture acknowledgement is missing.");
    }
    const JsonValue* capture_value =
        entry.payload.is_object() ? json_object_get(entry.payload.as_object(), "capture") : nullptr;
    if (capture_value == nullptr) return command_error(CommandErrorKind::Error, "Pending capture is invalid.");
    const JsonObject* capture = capture_value->if_object();
    const std::optional<std::string> agent = capture != nullptr ? agent_key_of(*capture) : std::nullopt;
    if (!agent) return command_error(CommandErrorKind::Error, "Pending capture agent is invalid.");
    const std::int64_t last_turn = json_as_int(json_object_get(*capture, "last_turn"));
    const JsonObject* local = entry.local.if_object();
    const std::string scope = json_text_member(local, "scope");
    // local is checked for null only here, because json_text_member above already returns empty
    // for a null object.
    if (local == nullptr || scope.empty()) {
        return client_error("Pending capture destination is missing; its result has been retained.");
    }
    const bool is_codex = *agent == "codex";
    const std::string session_id = json_text_member(capture, "session_id");
    const std::string path = json_text_member(local, "path");

    // Both checks run before any write, so an unreadable file or a later pending range leaves all
    // state as it was.
    auto state = check_local_capture_state(context);
    if (!state) return unexpected(state.error());
    auto earliest = is_earliest_pending_range(context, entry);
    if (!earliest) return unexpected(earliest.error());
    if (!*earliest) return false;

    // Paste captures skip the cursor and the handoff record. A cursor already at last_turn means
    // an earlier run got this far, so only the receipt and the removal remain.
    if (capture_trigger(*capture_value) != "paste" &&
        read_capture_cursor(context, scope, *agent, session_id) < last_turn) {
        // The handoff state moves first: once the cursor has advanced, a
        // repeated completion skips this step.
        std::vector<JsonValue> actions;
        if (const JsonValue* stored = json_object_get(*local, "actions"); stored != nullptr && stored->is_array()) {
            actions = stored->as_array();
        }
        Expected<void, CommandError> handoff;
        // A capture carrying saved progress rewinds the record so its range is handed off again.
        // Otherwise the record advances, with recorded plus duplicates counted as decisions; the
        // sum saturates instead of overflowing.
        if (json_object_get(*capture, "progress") != nullptr) {
            handoff = record_handoff_progress(context, scope, is_codex, session_id,
                                              json_as_int(json_object_get(*capture, "first_turn")), last_turn);
        } else {
            // The check at the top ensures the capture member exists; only its object form is read
            // here.
            const JsonObject* ack_capture = json_object_get(entry.ack->as_object(), "capture")->if_object();
            const std::int64_t decisions = saturating_add(json_as_int(member(ack_capture, "recorded")),
                                                          json_as_int(member(ack_capture, "duplicates")));
            handoff = record_handoff_capture(context, scope, entry.url, is_codex, HandoffSession{session_id, path},
                                             last_turn, decisions, std::move(actions));
        }
        if (!handoff) return unexpected(handoff.error());

        // The cursor is read again after the handoff step, so it only ever moves forward.
        if (read_capture_cursor(context, scope, *agent, session_id) < last_turn) {
            auto written = write_capture_cursor(context, scope, *agent, session_id, last_turn);
            if (!written) return unexpected(written.error());
        }
        // The file is flushed even when nothing was written, so a cursor written by an interrupted
        // run also becomes durable.
        auto flushed = persist_state_file(cursors_file_path(context));
        if (!flushed) return unexpected(flushed.error());
    }

    const std::string receipts_path = state_file_path(context, capture_receipts_file_name);
    // The receipt is keyed by the outbox entry's key and stamped with the clock's current time.
    auto receipt = update_capture_receipts(context, receipts_path, build_capture_receipt(entry, clock()), entry.key, clock);
    if (!receipt) return unexpected(receipt.error());
    auto flushed = persist_state_file(receipts_path);
    if (!flushed) return unexpected(flushed.error());

    // Removal comes last. If it fails, the entry remains, and a later run finds the cursor
    // advanced and the receipt already stored.
    auto removed = remove_outbox_entry(context, entry);
    if (!removed) return unexpected(removed.error());
    return true;
}

}  // namespace quorvanel
