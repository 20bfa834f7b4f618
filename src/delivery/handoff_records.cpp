/*
 * Keeps the per-session handoff records in handoffs.json. Every public update goes through
 * update_handoffs_file, which takes the file's lock, reads the top-level object (a damaged file
 * reads as empty), applies a change callback, rewrites the file atomically, and releases the lock
 * before any flush. record_handoff_capture advances a record, record_handoff_progress rewinds its
 * captured turn, and update_handoffs_entry replaces a record only while it still equals what the
 * caller read. All three find records by the key handoff_key builds, so they must be given the
 * same scope, agent and session id.
 */
#include "delivery/handoff_records.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>

#include "base/json_numbers.hpp"
#include "base/locations.hpp"
#include "base/locks.hpp"
#include "base/saturating.hpp"
#include "base/state_files.hpp"
#include "service/sign_in.hpp"

namespace quorvanel {

namespace {

// The actions list of a record is trimmed to this many, keeping the newest.
constexpr std::size_t kept_actions = 10;

// Joins the parts with '|': scope "s1", Codex and session "abc" give "s1|codex|abc". The agent
// word is the same one stored in the record's agent field.
std::string handoff_key(std::string_view scope, bool is_codex, std::string_view session_id) {
    std::string key(scope);
    key += '|';
    key += is_codex ? "codex" : "claude_code";
    key += '|';
    key += session_id;
    return key;
}

enum class Flush { After, No };

// The read-modify-write of the file under its lock, then the flush when
// asked for. The change sees the whole top-level object.
Expected<void, CommandError> update_handoffs_file(SystemContext& context, Flush flush,
                                                  const std::function<void(JsonObject&)>& change) {
    const std::string path = state_file_path(context, handoffs_file_name);
    {
        // The lock lives only in this block, so it is released before the flush below. The file is
        // rewritten even when change leaves it untouched.
        auto lock = state_lock(context, handoffs_file_name, LockMode::Wait);
        if (!lock) return unexpected(lock.error());
        // A damaged file counts as empty: delivery checked beforehand that it
        // reads, so this only meets a file damaged in between.
        JsonObject handoffs = read_json_object_file(path);
        change(handoffs);
        auto written = write_json_file_atomic(path, JsonValue(std::move(handoffs)));
        if (!written) return unexpected(written.error());
    }
    if (flush == Flush::No) return {};
    return persist_state_file(path);
}

}  // namespace

Expected<void, CommandError> record_handoff_capture(SystemContext& context, std::string_view scope,
                                                    std::string_view url, bool is_codex, const HandoffSession& session,
                                                    std::int64_t captured_turn, std::int64_t decisions_added,
                                                    std::vector<JsonValue> actions) {
    // The generation comes from the first saved sign-in whose scope key equals scope. It is looked
    // up before the lock is taken; with no match, the record keeps any generation it already had.
    std::optional<std::string> generation;
    for (const SignIn& sign_in : load_sign_ins(context)) {
        if (sign_in_scope_key(sign_in) == scope) {
            generation = sign_in_generation_key(sign_in);
            break;
        }
    }
    const std::string key = handoff_key(scope, is_codex, session.session_id);
    // This reads the system clock, not an injectable one; a negative reading is stored as 0.
    const double now = system_service_clock().epoch_seconds();

    return update_handoffs_file(context, Flush::After, [&](JsonObject& handoffs) {
        // A missing key gets an empty object, which the turn check below then tests. A stored
        // value that is not an object leaves the file's content unchanged.
        JsonValue& stored = json_object_setdefault(handoffs, key, JsonValue(new_json_object()));
        JsonObject* record = stored.if_object();
        if (record == nullptr) return;
        // Turns only move forward: a capture at or before the stored turn, such as a repeat of one
        // already recorded, changes nothing more.
        if (json_as_int(json_object_get(*record, "captured_turn")) >= captured_turn) return;

        const std::int64_t decisions = json_as_int(json_object_get(*record, "decisions"));
        json_object_insert(*record, "decisions", JsonValue(saturating_add(decisions, decisions_added)));
        JsonArray kept;
        if (const JsonValue* old = json_object_get(*record, "actions"); old != nullptr && old->is_array()) {
            kept = old->as_array();
        }
        for (JsonValue& action : actions) kept.push_back(std::move(action));
        // Drops from the front so the newest survive. For example, 8 stored plus 5 new actions
        // makes 13; the 3 oldest are dropped and the last 10 are kept.
        if (kept.size() > kept_actions) kept.erase(kept.begin(), kept.end() - kept_actions);
        json_object_insert(*record, "actions", JsonValue(std::move(kept)));
        json_object_insert(*record, "captured_turn", JsonValue(captured_turn));
        json_object_insert(*record, "captured_at", JsonValue(now < 0 ? 0.0 : now));
        json_object_insert(*record, "path", JsonValue(session.path));
        json_object_insert(*record, "agent", JsonValue(is_codex ? "codex" : "claude_code"));
        json_object_insert(*record, "url", JsonValue(url));
        json_object_insert(*record, "capture_scope", JsonValue(scope));
        if (generation) json_object_insert(*record, "credential_generation", JsonValue(*generation));
        json_object_insert(*record, "session_id", JsonValue(session.session_id));
    });
}

Expected<void, CommandError> record_handoff_progress(SystemContext& context, std::string_view scope, bool is_codex,
                                                     std::string_view session_id, std::int64_t first_turn,
                                                     std::int64_t last_turn) {
    const std::string key = handoff_key(scope, is_codex, session_id);
    return update_handoffs_file(context, Flush::After, [&](JsonObject& handoffs) {
        JsonValue* stored = json_object_get_mut(handoffs, key);
        JsonObject* record = stored != nullptr ? stored->if_object() : nullptr;
        if (record == nullptr) return;

        // Only a stored integer (or boolean) is compared; any other value
        // is a damaged one and gives way to the capture's own first turn.
        std::int64_t incremental_from = first_turn;
        if (const JsonValue* old = json_object_get(*record, "incremental_from");
            old != nullptr && (old->is_int() || old->is_bool())) {
            incremental_from = std::min(json_as_int(old), first_turn);
        }
        const std::int64_t progress_turn =
            std::max(json_as_int(json_object_get(*record, "progress_turn")), last_turn);
        // Guards the subtraction against overflow at the smallest int64.
        const std::int64_t lowered = incremental_from == std::numeric_limits<std::int64_t>::min() ? incremental_from : incremental_from - 1;
        // Pulls captured_turn to just before the range. A stored 20 with incremental_from 12 gives
        // 11, so turns from 12 on count as not yet handed off; a stored turn already lower stays.
        const std::int64_t captured_turn = std::min(json_as_int(json_object_get(*record, "captured_turn")), lowered);
        json_object_insert(*record, "incremental_from", JsonValue(incremental_from));
        json_object_insert(*record, "progress_turn", JsonValue(progress_turn));
        json_object_insert(*record, "captured_turn", JsonValue(captured_turn));

        JsonValue* actions = json_object_get_mut(*record, "actions");
        if (actions != nullptr && actions->is_array() && !actions->as_array().empty()) {
            JsonArray kept;
            for (JsonValue& action : actions->as_array()) {
                const JsonObject* item = action.if_object();
                // An action that is not an object counts as turn 0, so it stays whenever
                // captured_turn is 0 or more. Actions after the new captured turn are dropped
                // because their turns will be handed off again.
                const std::int64_t turn = item != nullptr ? json_as_int(json_object_get(*item, "turn")) : 0;
                if (turn <= captured_turn) kept.push_back(std::move(action));
            }
            *actions = JsonValue(std::move(kept));
        }
    });
}

// Compare-and-set with no flush: a record that a capture changed since the caller read it no
// longer equals expected and is left as it is.
Expected<void, CommandError> update_handoffs_entry(SystemContext& context, std::string_view key,
                                                   const JsonObject& expected, JsonObject new_record) {
    return update_handoffs_file(context, Flush::No, [&](JsonObject& handoffs) {
        JsonValue* stored = json_object_get_mut(handoffs, key);
        const JsonObject* record = stored != nullptr ? stored->if_object() : nullptr;
        if (record == nullptr || !json_object_entries_equal(record->entries(), expected)) return;
        *stored = JsonValue(std::move(new_record));
    });
}

bool captured_at_sort_key(const JsonEntry& a, const JsonEntry& b) {
    auto captured_at = [](const JsonValue& value) {
        const JsonObject* record = value.if_object();
        return record != nullptr ? json_as_float(json_object_get(*record, "captured_at")) : 0.0;
    };
    // Uses > so newer times sort first. Equal times compare false both ways, which keeps this a
    // strict weak ordering.
    return captured_at(a.value) > captured_at(b.value);
}

}  // namespace quorvanel
