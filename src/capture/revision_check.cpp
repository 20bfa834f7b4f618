/*
 * Validates proposals to revise existing decisions one at a time and keeps the ones that pass as
 * rebuilt objects. validated_revisions walks at most max_checked_revisions proposals and hands
 * each to check_proposal together with the list accepted so far, so a later proposal naming an
 * already accepted number is dropped as a duplicate. check_proposal checks in a fixed order: the
 * number and version against the snapshots, then the changes through kept_changes, then the note,
 * then each evidence item through check_revision_evidence. The first reason word that fails is
 * counted in dropped, and only a proposal that passes every step is written out.
 */
#include "capture/revision_check.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "base/pystr.hpp"
#include "capture/content_rules.hpp"
#include "capture/evidence_check.hpp"
#include "delivery/capture_cursor.hpp"

namespace quorvanel {

namespace {

// The value of a JSON integer of at least 1; booleans, floats and texts do
// not count.
std::optional<std::int64_t> positive_integer(const JsonValue* value) {
    if (value == nullptr) return std::nullopt;
    const std::int64_t* n = value->if_int();
    // Zero and negatives end here, so 0 gives none and 1 gives 1.
    if (n == nullptr || *n < 1) return std::nullopt;
    return *n;
}

// An exact, case-sensitive match against decision_content_fields; a key that does not match makes
// kept_changes reject the whole change set.
bool is_content_field(std::string_view name) {
    for (std::string_view field : decision_content_fields) {
        if (name == field) return true;
    }
    return false;
}

// The proposal's changed fields without the null ones, or none when the
// changes cannot be applied as they are.
std::optional<JsonObject> kept_changes(const JsonValue* changes) {
    if (changes == nullptr || !changes->is_object()) return std::nullopt;
    JsonObject kept;
    for (const JsonEntry& entry : changes->as_object()) {
        // An unknown key fails the whole set instead of being skipped.
        if (!is_content_field(entry.key)) return std::nullopt;
        // A null value is left out without being checked. With one null field and one valid field,
        // only the valid one is kept; changes that are all null end empty and fail the empty check
        // below.
        if (entry.value.is_null()) continue;
        if (!check_decision_field(entry.key, entry.value, ContentForm::Strict)) return std::nullopt;
        json_object_insert(kept, entry.key, entry.value);
    }
    if (kept.empty()) return std::nullopt;
    const JsonValue as_value(kept);
    // The size limit is measured on the kept fields in compact JSON after the nulls are dropped,
    // so null entries never count toward max_revision_changes_bytes.
    if (json_compact_size(as_value) > max_revision_changes_bytes) return std::nullopt;
    return kept;
}

// The records of the proposal's evidence items, or the reason word of the
// first item that fails.
struct EvidenceOutcome {
    // Records in item order; empty whenever rejection is set.
    std::vector<EvidenceRecord> records;
    // Empty on success; otherwise one of the string literals returned below.
    std::string_view rejection;
};

EvidenceOutcome check_revision_evidence(const JsonArray& items, const std::vector<TranscriptTurn>& turns,
                                        std::uint64_t first_turn, std::uint64_t last_turn) {
    EvidenceOutcome outcome;
    for (const JsonValue& item : items) {
        const JsonObject* object = item.if_object();
        const std::optional<std::uint64_t> number =
            object != nullptr ? json_turn_number(json_object_get(*object, "turn")) : std::nullopt;
        // A non-object item and an item whose turn number cannot be read both give
        // invalid_evidence.
        if (!number) return {{}, "invalid_evidence"};
        // Both bounds are inclusive: with a block of turns 5..8, turns 5 and 8 pass and turn 9
        // gives outside_block.
        if (*number < first_turn || *number > last_turn) return {{}, "outside_block"};

        const JsonValue* role = json_object_get(*object, "role");
        if (role == nullptr || !role->is_string() || !evidence_role(role->as_string())) return {{}, "invalid_role"};

        const JsonValue* quote_value = json_object_get(*object, "quote");
        if (quote_value == nullptr || !quote_value->is_string()) return {{}, "invalid_quote"};
        // The quote is trimmed before both its bound and the search, so whitespace around it in
        // the proposal does not stop a match.
        std::string quote = trim_unicode_whitespace(quote_value->as_string());
        if (!bounded_quote(quote)) return {{}, "invalid_quote"};

        // The range check does not prove the turn is present in turns; a missing number inside the
        // block gives turn_not_found.
        const TranscriptTurn* turn = find_turn(turns, *number);
        if (turn == nullptr) return {{}, "turn_not_found"};
        if (!role_message_contains(*turn, role->as_string(), quote)) return {{}, "quote_not_found"};

        // Each early return builds a fresh outcome, so records gathered from earlier items are
        // discarded as soon as a later item fails.
        append_distinct_record(outcome.records,
                               EvidenceRecord{*number, role->as_string(), std::move(quote), valid_turn_time(*turn)});
    }
    return outcome;
}

bool already_accepted(const JsonArray& accepted, std::int64_t number) {
    for (const JsonValue& proposal : accepted) {
        // The entries of accepted are built by check_proposal, so each holds an integer number.
        const JsonValue* accepted_number = json_object_get(proposal.as_object(), "number");
        if (accepted_number != nullptr && accepted_number->as_int() == number) return true;
    }
    return false;
}

// The accepted proposal, or the reason word it is rejected for.
std::string_view check_proposal(const JsonValue& item, const std::vector<RevisionSnapshot>& snapshots,
                                const std::vector<TranscriptTurn>& turns, std::uint64_t first_turn,
                                std::uint64_t last_turn, const JsonArray& accepted, JsonObject& proposal) {
    const JsonObject* object = item.if_object();
    if (object == nullptr) return "invalid";
    const std::optional<std::int64_t> number = positive_integer(json_object_get(*object, "number"));
    // The duplicate test runs before expected_version is read, so a repeat of an accepted number
    // reports duplicate_revision even when its version is missing.
    if (number && already_accepted(accepted, *number)) return "duplicate_revision";
    const std::optional<std::int64_t> expected_version =
        positive_integer(json_object_get(*object, "expected_version"));
    if (!number || !expected_version) return "invalid";

    const RevisionSnapshot* snapshot = find_snapshot(snapshots, *number);
    if (snapshot == nullptr) return "snapshot_unavailable";
    // An expected_version of 3 against a snapshot at version 4 gives snapshot_version_mismatch.
    if (snapshot->version != *expected_version) return "snapshot_version_mismatch";

    std::optional<JsonObject> changes = kept_changes(json_object_get(*object, "changes"));
    if (!changes) return "invalid_changes";

    const JsonValue* note_value = json_object_get(*object, "change_note");
    if (note_value == nullptr || !note_value->is_string()) return "invalid_reason";
    std::string note = trim_unicode_whitespace(note_value->as_string());
    if (!bounded_note(note)) return "invalid_reason";

    const JsonValue* evidence = json_object_get(*object, "evidence");
    // At least one item and at most max_revision_evidence_items; eleven items fail here before any
    // item is looked at.
    if (evidence == nullptr || !evidence->is_array() || evidence->as_array().empty() ||
        evidence->as_array().size() > max_revision_evidence_items) {
        return "invalid_evidence";
    }
    EvidenceOutcome checked = check_revision_evidence(evidence->as_array(), turns, first_turn, last_turn);
    if (!checked.rejection.empty()) return checked.rejection;

    // The output object is filled only after every check passes, so a rejected proposal leaves it
    // empty. The evidence written is the checked records with trimmed quotes, not the raw items.
    json_object_insert(proposal, "number", JsonValue(*number));
    json_object_insert(proposal, "expected_version", JsonValue(*expected_version));
    json_object_insert(proposal, "changes", JsonValue(std::move(*changes)));
    json_object_insert(proposal, "change_note", JsonValue(std::move(note)));
    json_object_insert(proposal, "evidence", JsonValue(evidence_records_json(checked.records)));
    return {};
}

}  // namespace

const RevisionSnapshot* find_snapshot(const std::vector<RevisionSnapshot>& snapshots, std::int64_t number) {
    for (const RevisionSnapshot& snapshot : snapshots) {
        if (snapshot.number == number) return &snapshot;
    }
    return nullptr;
}

bool bounded_note(std::string_view trimmed_note) {
    // The limit is compared with char_count of the trimmed note, not with its byte size.
    return !trimmed_note.empty() && char_count(trimmed_note) <= max_change_note_chars;
}

bool evidence_role(std::string_view role) { return role == "USER" || role == "ASSISTANT" || role == "IMPORTED"; }

bool role_message_contains(const TranscriptTurn& turn, std::string_view role, std::string_view quote) {
    for (const TranscriptMessage& message : turn.messages) {
        // The quote must appear as one contiguous substring of a single message with the matching
        // role label, with case and inner whitespace exactly as written.
        if (message_role_label(message.role) == role && message.text.find(quote) != std::string::npos) return true;
    }
    return false;
}

RevisionCheckResult validated_revisions(const std::vector<JsonValue>& revisions,
                                        const std::vector<RevisionSnapshot>& snapshots,
                                        const std::vector<TranscriptTurn>& turns, std::uint64_t first_turn,
                                        std::uint64_t last_turn) {
    RevisionCheckResult result;
    // Proposals past the limit are never examined, so they cannot be accepted even when valid.
    const std::size_t examined = std::min(revisions.size(), max_checked_revisions);
    for (std::size_t i = 0; i < examined; ++i) {
        JsonObject proposal;
        const std::string_view rejection =
            check_proposal(revisions[i], snapshots, turns, first_turn, last_turn, result.accepted, proposal);
        if (rejection.empty()) {
            result.accepted.emplace_back(std::move(proposal));
        } else {
            count_rejection(result.dropped, rejection);
        }
    }
    // With 25 proposals, 20 are examined and too_many is set to 5, added after the reason words
    // counted in the loop.
    if (revisions.size() > max_checked_revisions) {
        json_object_insert(result.dropped, "too_many",
                           JsonValue(static_cast<std::uint64_t>(revisions.size() - max_checked_revisions)));
    }
    return result;
}

}  // namespace quorvanel
