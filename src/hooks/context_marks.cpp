/*
 * Keeps per-session marks in the session context file that record which context text was last
 * delivered, so a hook can avoid sending the same text twice. A check is built from the composed
 * context: its text, an origin key and the text's SHA-256 digest. The check is compared with the
 * stored mark, and recording writes a fresh mark under the file lock. Both paths act only while
 * the session's record is still current. A delivered instruction's receipt is stored per profile
 * under the session's entry, and a change of scope removes that entry instead.
 */
#include "hooks/context_marks.hpp"

#include <utility>

#include "base/crypto.hpp"
#include "base/json_numbers.hpp"

namespace quorvanel {

namespace {

// A missing member, a non-string value and a different string all count as unequal.
bool is_text_equal(const JsonObject& object, std::string_view key, std::string_view expected) {
    const JsonValue* value = json_object_get(object, key);
    return value != nullptr && value->is_string() && value->as_string() == expected;
}

// Both readings agree on the member: absent in both, or equal in both.
bool same_member(const JsonObject& first, const JsonObject& second, std::string_view key) {
    const JsonValue* a = json_object_get(first, key);
    const JsonValue* b = json_object_get(second, key);
    // When either side is absent, the two agree only if both are absent.
    if (a == nullptr || b == nullptr) return a == nullptr && b == nullptr;
    return json_values_equal(*a, *b);
}

// Removes the mark of a composition text that has become empty, unless
// another process changed the mark between the two readings.
void remove_stale_mark(SystemContext& context, const DeliveryCheck& check, const JsonObject& first,
                       const ServiceClock& clock) {
    // This first reading is done without the lock, so a record that is not current, or a missing
    // mark, ends the work before any lock is taken.
    if (!session_context_still_current(check.record, first, clock)) return;
    if (json_object_get(first, check.mark_key) == nullptr) return;
    auto lock = lock_session_context_file(context);
    if (!lock) return;
    JsonObject second = read_session_context_file(context);
    // The file is read again under the lock, and the mark is removed only if it is the same as in
    // the unlocked reading. The file is written back either way, unchanged when the mark had
    // moved.
    if (session_context_still_current(check.record, second, clock) && same_member(first, second, check.mark_key)) {
        (void)json_object_remove(second, check.mark_key);
    }
    (void)write_session_context_file(context, std::move(second));
}

}  // namespace

// The scope is serialised as a compact JSON array of member, workspace and project, with an empty
// value standing in for a missing project. Two scopes that differ only in the project therefore
// give different keys.
std::optional<std::string> context_delivery_key(const ComposedContext& composed) {
    if (!composed.composition) return std::nullopt;
    const ContextScope& scope = composed.composition->scope;
    const JsonValue triple(JsonArray{json_string(scope.member), json_string(scope.workspace),
                                     scope.project ? json_string(*scope.project) : JsonValue()});
    return "composition-v1:" + composed.origin + "|" + json_dumps_compact(triple);
}

std::optional<DeliveryCheck> context_already_delivered(SystemContext& context, const ComposedContext& composed,
                                                       std::string_view mark_key, ContextMarkMode mode,
                                                       const ServiceClock& clock) {
    // Without a profile there is no session record to hold a mark, so no check is made.
    if (!composed.request.profile) return std::nullopt;
    DeliveryCheck check;
    check.record = composed.request.profile->record;
    check.mark_key = std::string(mark_key);
    // Composition mode needs a composition key. Legacy mode checks the whole markdown, and its
    // origin is "legacy:" plus the key, or plain "legacy" when there is none, so legacy marks
    // never match composition marks.
    if (mode == ContextMarkMode::Composition) {
        auto key = context_delivery_key(composed);
        if (!key) return std::nullopt;
        check.text = composed.composition->context_markdown;
        check.origin = std::move(*key);
    } else {
        check.text = composed.markdown;
        auto key = context_delivery_key(composed);
        check.origin = key ? "legacy:" + *key : std::string("legacy");
    }
    // The digest ties the mark to the exact text: the same origin with changed text does not count
    // as delivered.
    check.digest = sha256_hex(check.text);

    const JsonObject file = read_session_context_file(context);
    // The mark examined below comes from the reading above, so removing the stale mark here does
    // not change this check's answer.
    if (mode == ContextMarkMode::Composition && check.text.empty()) remove_stale_mark(context, check, file, clock);

    const JsonValue* mark = json_object_get(file, check.mark_key);
    if (session_context_still_current(check.record, file, clock) && mark != nullptr && mark->is_object()) {
        const JsonObject& fields = mark->as_object();
        // With "at" = 1000 and now = 1060, age = 60, which is delivered if within the maximum age.
        // A future "at" gives a negative age and counts as not delivered.
        const double age = clock.epoch_seconds() - json_as_float(json_object_get(fields, "at"));
        // Epoch, origin and digest must all match. A new epoch or a different text makes the
        // context due again.
        check.already_delivered = age >= 0.0 && age <= session_context_max_age_seconds &&
                                  is_text_equal(fields, "epoch", check.record.epoch) &&
                                  is_text_equal(fields, "origin", check.origin) &&
                                  is_text_equal(fields, "digest", check.digest);
    }
    return check;
}

void record_context_delivery(const DeliveryCheck& check, SystemContext& context, ForceMark force,
                             const ServiceClock& clock) {
    // Empty text is never marked, which keeps the stale-mark removal in
    // `context_already_delivered` meaningful.
    if (check.text.empty()) return;
    // A forced mark is written even when the text was already delivered, which refreshes its "at".
    if (force == ForceMark::No && check.already_delivered) return;
    auto lock = lock_session_context_file(context);
    if (!lock) return;
    JsonObject file = read_session_context_file(context);
    // The record is checked again under the lock; if it is no longer current, the file is written
    // back without a new mark.
    if (session_context_still_current(check.record, file, clock)) {
        json_object_insert(file, check.mark_key,
                           JsonValue(json_object_from_entries({
                               {"digest", json_string(check.digest)},
                               {"origin", json_string(check.origin)},
                               {"epoch", json_string(check.record.epoch)},
                               {"at", JsonValue(clock.epoch_seconds())},
                           })));
    }
    (void)write_session_context_file(context, std::move(file));
}

void record_instruction_receipt(const ComposedContext& composed, SystemContext& context, const ServiceClock& clock) {
    // Only an instruction with Delivered status and a receipt is stored.
    if (!composed.request.profile || !composed.instruction) return;
    const InstructionAnswer& instruction = *composed.instruction;
    if (instruction.status != InstructionStatus::Delivered || !instruction.receipt) return;
    const SessionProfile& profile = *composed.request.profile;

    auto lock = lock_session_context_file(context);
    if (!lock) return;
    const double now = clock.epoch_seconds();
    JsonObject file = read_session_context_file(context);
    // The stored entry is validated at `now`; if it is invalid or from another epoch, nothing is
    // changed before the write.
    auto stored = validate_session_context(profile.record.key, json_object_get(file, profile.record.key), now);
    if (stored && stored->epoch == profile.record.epoch) {
        bool scope_changed = false;
        for (const JsonEntry& entry : stored->profiles) {
            auto scope = parse_context_scope(json_object_get(entry.value.as_object(), "scope"));
            // A stored profile whose scope cannot be parsed, or differs from the instruction's
            // scope, marks a change. The loop keeps going, but the result is the same once one
            // profile has marked it.
            scope_changed = scope_changed || !scope || !context_scope_equal(*scope, instruction.scope);
        }
        if (scope_changed) {
            // The service now speaks for another member, workspace or
            // project: what the session held under the old scope is void,
            // and the next lookup starts a new epoch.
            (void)json_object_remove(file, profile.record.key);
        } else {
            // This profile's entry is replaced outright with the instruction's scope, its receipt
            // and the current time.
            json_object_insert(stored->profiles, profile.profile_name,
                               JsonValue(json_object_from_entries({
                                   {"scope", context_scope_to_json(instruction.scope)},
                                   {"receipt", json_string(*instruction.receipt)},
                                   {"at", JsonValue(now)},
                               })));
            // The whole session entry is serialised again at `now` and put back under the record
            // key.
            json_object_insert(file, profile.record.key, session_context_to_json(*stored, now));
        }
    }
    (void)write_session_context_file(context, std::move(file));
}

}  // namespace quorvanel
