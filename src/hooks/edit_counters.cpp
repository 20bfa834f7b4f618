/*
 * Keeps two JSON state files: per-repository edit-check records that gather named counts, bounded
 * sample lists and a merged number set, and a breaker that counts failed warnings requests in a
 * row. Every update takes the file's named lock in Wait mode, reads the whole object, changes one
 * entry and replaces the file atomically without a flush. The two queries,
 * anchors_refresh_held_back and edit_breaker_open, read without the lock and ignore stored times
 * too far from `now` in either direction. A record kept only for a failed refresh is rebuilt fresh
 * when counts first arrive, carrying its failure time over.
 */
#include "hooks/edit_counters.hpp"

#include <algorithm>
#include <utility>

#include "base/json_numbers.hpp"
#include "base/locations.hpp"
#include "base/locks.hpp"
#include "base/saturating.hpp"
#include "base/state_files.hpp"
#include "base/version.hpp"
#include "hooks/session_context.hpp"

namespace quorvanel {

namespace {

// The starting shape of a record: an empty counters object, empty sample lists and marks naming
// this client version and the agent. apply_marks sets a mark to null once it stops matching.
JsonObject new_record(std::string_view agent) {
    return json_object_from_entries({
        {"counters", JsonValue(JsonObject{})},
        {"fetch_ms", JsonValue(JsonArray{})},
        {"cited", JsonValue(JsonArray{})},
        {"reedited", JsonValue(JsonArray{})},
        {"broad", JsonValue(JsonArray{})},
        {"client_version", json_string(client_version)},
        {"agent", json_string(agent)},
    });
}

// Only a string with exactly this text matches. A missing member, null or a number never does, so
// a mark set to null stays null on every later update.
bool is_string_equal(const JsonValue* value, std::string_view text) {
    return value != nullptr && value->is_string() && value->as_string() == text;
}

// A record written by another version or for another agent mixes its counts
// with ours; the service must not attribute them to either.
void apply_marks(JsonObject& record, std::string_view agent) {
    if (!is_string_equal(json_object_get(record, "client_version"), client_version)) {
        json_object_insert(record, "client_version", JsonValue());
    }
    if (!is_string_equal(json_object_get(record, "agent"), agent)) json_object_insert(record, "agent", JsonValue());
}

// Changes one member of the record in place. Add works inside the nested counters object, Append
// on the top-level list named by the delta, and Merge always on `broad`.
void apply_delta(JsonObject& record, const CounterDelta& delta) {
    switch (delta.kind) {
        case CounterDelta::Kind::Add: {
            JsonValue& counters = json_object_setdefault(record, "counters", JsonValue(JsonObject{}));
            JsonObject* object = counters.if_object();
            // A counters member that is not an object drops the Add rather than replacing what is
            // stored there.
            if (object == nullptr) return;
            // A stored count may already sit at the limit (json_as_int holds
            // larger texts there), so the sum must not overflow.
            const std::int64_t sum = saturating_add(json_as_int(json_object_get(*object, delta.name)), delta.amount);
            json_object_insert(*object, delta.name, JsonValue(sum));
            return;
        }
        case CounterDelta::Kind::Append: {
            JsonArray items;
            // A missing member or one of another kind starts a new list, so a damaged list is
            // replaced instead of extended.
            if (const JsonValue* stored = json_object_get(record, delta.name); stored != nullptr && stored->is_array()) {
                items = stored->as_array();
            }
            items.push_back(delta.value);
            // The oldest samples go first. With 500 stored, appending a 501st erases the first,
            // which keeps items 2 to 501.
            if (items.size() > edit_check_samples_limit) {
                items.erase(items.begin(), items.end() - static_cast<std::ptrdiff_t>(edit_check_samples_limit));
            }
            json_object_insert(record, delta.name, JsonValue(std::move(items)));
            return;
        }
        case CounterDelta::Kind::Merge: {
            // Stored and new numbers are united, sorted and made unique. Merging {5, 3} into a
            // stored [3, 9] gives [3, 5, 9].
            std::vector<std::int64_t> numbers = json_int_set(json_object_get(record, "broad"));
            numbers.insert(numbers.end(), delta.numbers.begin(), delta.numbers.end());
            std::sort(numbers.begin(), numbers.end());
            numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
            json_object_insert(record, "broad", JsonValue(json_int_values(numbers)));
            return;
        }
    }
}

}  // namespace

// Each factory fills only the fields its kind reads. merge fixes the name to "broad", the only
// member apply_delta merges into.
CounterDelta CounterDelta::add(std::string name, std::int64_t amount) {
    CounterDelta delta;
    delta.name = std::move(name);
    delta.kind = Kind::Add;
    delta.amount = amount;
    return delta;
}

CounterDelta CounterDelta::append(std::string name, JsonValue value) {
    CounterDelta delta;
    delta.name = std::move(name);
    delta.kind = Kind::Append;
    delta.value = std::move(value);
    return delta;
}

CounterDelta CounterDelta::merge(std::vector<std::int64_t> numbers) {
    CounterDelta delta;
    delta.name = "broad";
    delta.kind = Kind::Merge;
    delta.numbers = std::move(numbers);
    return delta;
}

Expected<void, CommandError> update_edit_check_counters(SystemContext& context, std::string_view repository,
                                                        const std::vector<CounterDelta>& deltas) {
    // The lock must be held before the read. Without it, two hooks could both read the old counts,
    // and the later write would drop the earlier one's deltas.
    auto lock = state_lock(context, edit_checks_file_name, LockMode::Wait);
    if (!lock) return unexpected(lock.error());
    const std::string path = state_file_path(context, edit_checks_file_name);
    EditCheckCounters file = read_json_object_file(path);

    const std::string_view agent = context_agent_word(context);
    // The record is created here even when `deltas` is empty, so such a call still adds an entry
    // and rewrites the file.
    JsonValue& record = json_object_setdefault(file, repository, JsonValue(new_record(agent)));
    if (only_refresh_failure(record)) {
        // Kept by a failed refresh before any count: a new record, not one
        // whose marks another version or agent left.
        JsonObject fresh = new_record(agent);
        // only_refresh_failure has just checked that this member exists, so the dereference finds
        // it.
        json_object_insert(fresh, refresh_failed_key, *json_object_get(record.as_object(), refresh_failed_key));
        record = JsonValue(std::move(fresh));
    }
    // A record that is not an object takes no deltas, but the file is still written back with it
    // unchanged.
    if (JsonObject* object = record.if_object()) {
        apply_marks(*object, agent);
        for (const CounterDelta& delta : deltas) apply_delta(*object, delta);
    }
    // Every tool call writes here: a power failure may cost the latest
    // counts, which is cheaper than a disk flush on each call.
    return write_json_file_atomic(path, JsonValue(std::move(file)), WriteDurability::Unflushed);
}

Expected<void, CommandError> note_anchors_refresh(SystemContext& context, std::string_view repository,
                                                  std::optional<double> failed_at) {
    const std::string path = state_file_path(context, edit_checks_file_name);
    // True only when the repository's entry is an object that holds the failure time.
    auto held = [&](const JsonObject& file) {
        const JsonValue* record = json_object_get(file, repository);
        return record != nullptr && record->is_object() && json_object_get(record->as_object(), refresh_failed_key);
    };
    // Most successful refreshes find nothing to forget.
    if (!failed_at && !held(read_json_object_file(path))) return {};

    // The file is read again under the lock because it may have changed since the unlocked look.
    // For the same reason the forgetting branch asks `held` again.
    auto lock = state_lock(context, edit_checks_file_name, LockMode::Wait);
    if (!lock) return unexpected(lock.error());
    EditCheckCounters file = read_json_object_file(path);
    if (failed_at) {
        JsonValue& record = json_object_setdefault(file, repository, JsonValue(JsonObject{}));
        JsonObject* object = record.if_object();
        if (object == nullptr) return {};
        // A time that is zero, negative or NaN is stored as 0.0, because NaN also fails the
        // comparison.
        json_object_insert(*object, refresh_failed_key, JsonValue(*failed_at > 0.0 ? *failed_at : 0.0));
    } else {
        if (!held(file)) return {};
        JsonValue* record = json_object_get_mut(file, repository);
        // `held` has just confirmed that the record exists and is an object.
        json_object_remove(record->as_object(), refresh_failed_key);
        // A record that held only the failure time disappears, so no empty records pile up for
        // repositories.
        if (record->as_object().empty()) json_object_remove(file, repository);
    }
    return write_json_file_atomic(path, JsonValue(std::move(file)), WriteDurability::Unflushed);
}

bool anchors_refresh_held_back(const SystemContext& context, std::string_view repository, double now) {
    const JsonObject file = read_json_object_file(state_file_path(context, edit_checks_file_name));
    const JsonValue* record = json_object_get(file, repository);
    if (record == nullptr || !record->is_object()) return false;
    const JsonValue* failed = json_object_get(record->as_object(), refresh_failed_key);
    if (failed == nullptr) return false;
    // For example, a failure stored at 1000 with now 1030 gives age 30, which holds back. Now 1070
    // gives 70, which does not. A stored 1100 with now 1030 gives -70 and does not count either.
    const double age = (now > 0.0 ? now : 0.0) - json_as_float(failed);
    // NaN fails both tests and holds nothing back.
    return age < anchors_refresh_retry_seconds && age > -anchors_refresh_retry_seconds;
}

bool only_refresh_failure(const JsonValue& record) {
    const JsonObject* object = record.if_object();
    // Exactly one member, and it must be the failure time. An object that also has counters is a
    // normal record.
    return object != nullptr && object->size() == 1 && json_object_get(*object, refresh_failed_key) != nullptr;
}

Expected<void, CommandError> update_edit_breaker(SystemContext& context, BreakerOutcome outcome,
                                                 const ServiceClock& clock) {
    auto lock = state_lock(context, edit_breaker_file_name, LockMode::Wait);
    if (!lock) return unexpected(lock.error());
    const std::string path = state_file_path(context, edit_breaker_file_name);
    EditBreaker breaker = read_json_object_file(path);

    if (outcome == BreakerOutcome::Success) {
        // Most calls find it closed already; nothing changes then.
        if (breaker.empty()) return {};
        // Any success clears both the count and a running `until`.
        breaker = EditBreaker{};
    } else {
        // The count of failures in a row, kept from stopping at the 64-bit limit by
        // saturating_add.
        const std::int64_t failures = saturating_add(json_as_int(json_object_get(breaker, "failures")), 1);
        json_object_insert(breaker, "failures", JsonValue(failures));
        // The third failure in a row opens the breaker. A stored count of 2 becomes 3, `until`
        // becomes now + 60 and the count starts again from 0.
        if (failures > 2) {
            const double now = clock.epoch_seconds();
            // A negative clock reading counts as 0 so that `until` never lands before the epoch.
            json_object_insert(breaker, "until", JsonValue((now > 0.0 ? now : 0.0) + edit_breaker_open_seconds));
            json_object_insert(breaker, "failures", JsonValue(0));
        }
    }
    return write_json_file_atomic(path, JsonValue(std::move(breaker)), WriteDurability::Unflushed);
}

bool edit_breaker_open(const SystemContext& context, double now) {
    const JsonObject breaker = read_json_object_file(state_file_path(context, edit_breaker_file_name));
    // For example, with now 1000, an `until` of 1050 is 50 ahead and open. An `until` of 1100 is
    // 100 ahead, beyond the 60 s an opening sets, so it counts as closed.
    const double until = json_as_float(json_object_get(breaker, "until"));
    if (now < 0.0) now = 0.0;
    return until > now && until - now <= edit_breaker_open_seconds;
}

}  // namespace quorvanel
