/*
 * Turns a capture answer from the service into report text, and into the reduced pieces that
 * delivery receipts store. capture_report_text builds a headline from the "capture" summary. It
 * then appends recorded decision keys, the revisions sentence, the retained-candidate notice, a
 * progress line, confirmation lines and a replay note, each only when its data is there.
 * revision_receipt_items and retained_candidate_items build the reduced forms.
 * revisions_receipt_text and pending_candidates_notice read either the full answer or those
 * reduced forms, so a stored receipt gives the same sentences as the live answer.
 */
#include "delivery/capture_report.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/saturating.hpp"
#include "base/pystr.hpp"

namespace quorvanel {

namespace {

// At most this many candidate IDs are written into the notice; the count in its first sentence
// still covers every retained item.
constexpr std::size_t max_listed_candidate_ids = 5;

// The reasons the service gives for dropping a proposal that the receipts
// and `status` show on their own; every other reason is counted as "other".
constexpr std::array<std::string_view, 9> known_drop_categories = {
    "action",     "secret",      "invalid",       "superseded",     "incomplete",
    "not_decided", "no_criteria", "outside_block", "low_confidence",
};

// The receipt keeps only these members of each revision item.
constexpr std::array<std::string_view, 6> receipt_revision_members = {
    "id", "index", "number", "expected_version", "status", "version",
};

// Looks up an object member and gives null for a null pointer or a non-object alike, so calls can
// be chained as in member(member(answer, "progress"), "status").
const JsonValue* member(const JsonValue* value, std::string_view key) {
    if (value == nullptr) return nullptr;
    const JsonObject* object = value->if_object();
    return object != nullptr ? json_object_get(*object, key) : nullptr;
}

const JsonValue* member(const JsonValue& value, std::string_view key) { return member(&value, key); }

// Only an actual string can match; a number or null never does, even when its text form would.
bool is_text(const JsonValue* value, std::string_view text) {
    return value != nullptr && value->is_string() && value->as_string() == text;
}

// Makes a snake_case key readable, e.g. "not_decided" becomes "not decided".
std::string spaced(std::string text) {
    for (char& c : text) {
        if (c == '_') c = ' ';
    }
    return text;
}

// No separator after the last item; an empty list gives an empty string.
std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += separator;
        out += items[i];
    }
    return out;
}


// An integer member read as a count: an Int as it is, an integer too large
// for 64 bits as the nearest limit.
std::optional<std::int64_t> integer_count(const JsonValue& value) {
    if (const std::int64_t* i = value.if_int()) return *i;
    if (const std::string* digits = value.if_big_int()) {
        // Only the sign of a big integer matters: a leading '-' maps it to the minimum, anything
        // else to the maximum, so saturating sums stay bounded.
        return !digits->empty() && digits->front() == '-' ? std::numeric_limits<std::int64_t>::min()
                                                          : std::numeric_limits<std::int64_t>::max();
    }
    // Floats, booleans, strings and other kinds are not counts; each caller decides what they add.
    return std::nullopt;
}

// The sum of the integer values above 0 of an object's members; 0 when the
// value is not an object. Booleans, floats and texts add nothing.
std::int64_t sum_positive_integers(const JsonValue* counts) {
    const JsonObject* object = counts != nullptr ? counts->if_object() : nullptr;
    if (object == nullptr) return 0;
    std::int64_t total = 0;
    for (const JsonEntry& entry : *object) {
        const std::optional<std::int64_t> n = integer_count(entry.value);
        // Zero and negative counts are skipped, so a negative member never lowers the total;
        // saturation caps it at the 64-bit maximum.
        if (n && *n > 0) total = saturating_add(total, *n);
    }
    return total;
}

// Picks the destination for the headline. A truthy task wins as "#<task>", then a truthy project
// marked as captured without a task, then the caller's label.
std::string target_text(const JsonValue* summary, std::string_view label) {
    const JsonValue* task = member(summary, "task");
    if (task != nullptr && json_truthy(*task)) {
        const JsonValue* linked_by = member(summary, "linked_by");
        std::string suffix;
        // The linked_by note is left out when the member is absent, null or exactly "handle"; a
        // value such as "branch_name" shows as " (linked by branch name)".
        if (linked_by != nullptr && !linked_by->is_null() && !is_text(linked_by, "handle")) {
            suffix = " (linked by " + spaced(json_py_str(*linked_by)) + ")";
        }
        return "#" + json_py_str(*task) + suffix;
    }
    const JsonValue* project = member(summary, "project");
    if (project != nullptr && json_truthy(*project)) return json_py_str(*project) + " (captured without a task)";
    return std::string(label);
}

// Builds the headline, e.g. recorded 2, duplicates 1 and dropped {secret: 1}: total 3 gives "3
// decisions", then the target, then "(2 new, 1 already recorded, 1 not recorded: secret 1)".
std::string first_line(const JsonValue* summary, std::string_view label) {
    const std::int64_t recorded = json_as_int(member(summary, "recorded"));
    const std::int64_t duplicates = json_as_int(member(summary, "duplicates"));

    std::int64_t dropped_total = 0;
    std::vector<std::string> dropped_entries;
    const JsonValue* dropped = member(summary, "dropped");
    // Every dropped entry is listed with its count, even a zero one, but the "not recorded" part
    // is added only when the summed total is nonzero.
    if (dropped != nullptr && json_truthy(*dropped) && dropped->is_object()) {
        for (const JsonEntry& entry : dropped->as_object()) {
            const std::int64_t n = json_as_int(entry.value);
            dropped_total = saturating_add(dropped_total, n);
            dropped_entries.push_back(spaced(entry.key) + " " + std::to_string(n));
        }
    }

    std::vector<std::string> parts{std::to_string(recorded) + " new"};
    if (duplicates != 0) parts.push_back(std::to_string(duplicates) + " already recorded");
    if (dropped_total != 0) {
        parts.push_back(std::to_string(dropped_total) + " not recorded: " + join(dropped_entries, ", "));
    }

    // The headline number counts recorded plus duplicates; dropped proposals are not part of it,
    // and the noun is singular only for exactly 1.
    const std::int64_t total = saturating_add(recorded, duplicates);
    const char* noun = total == 1 ? "decision" : "decisions";
    return "  " + std::to_string(total) + " " + noun + " \xE2\x86\x92 " + target_text(summary, label) + " (" +
           join(parts, ", ") + ")";
}

// Keys of the decisions whose status is exactly "recorded", in answer order; other statuses and
// non-object items are left out.
std::vector<std::string> recorded_decision_keys(const JsonValue* decisions) {
    std::vector<std::string> keys;
    if (decisions == nullptr || !decisions->is_array()) return keys;
    for (const JsonValue& item : decisions->as_array()) {
        if (item.is_object() && is_text(member(item, "status"), "recorded")) {
            // An entry is pushed even when the key member is missing, keeping one entry per
            // recorded decision.
            keys.push_back(json_py_str_opt(member(item, "key")));
        }
    }
    return keys;
}

// Appends up to two lines: applied confirmations as "<verdict> <key>" and refused ones as "<key>
// (<reason>)". Any other status is ignored.
void add_confirmation_lines(std::string& out, const JsonValue* confirmations) {
    if (confirmations == nullptr || !confirmations->is_array()) return;
    std::vector<std::string> applied;
    std::vector<std::string> refused;
    for (const JsonValue& item : confirmations->as_array()) {
        if (!item.is_object()) continue;
        const JsonValue* status = member(item, "status");
        if (is_text(status, "applied")) {
            applied.push_back(json_py_str_opt(member(item, "verdict")) + " " + json_py_str_opt(member(item, "key")));
        } else if (is_text(status, "refused")) {
            refused.push_back(json_py_str_opt(member(item, "key")) + " (" +
                              spaced(json_py_str_opt(member(item, "reason"))) + ")");
        }
    }
    if (!applied.empty()) out += "\n  your words: " + join(applied, ", ");
    if (!refused.empty()) out += "\n  not applied: " + join(refused, ", ");
}

}  // namespace

std::string capture_report_text(const JsonValue& answer, std::string_view label) {
    const JsonValue* summary = member(answer, "capture");
    // A "capture" member of another kind is dropped here, so every later read of summary sees null
    // and the target falls back to label.
    if (summary != nullptr && !summary->is_object()) summary = nullptr;

    std::string out = first_line(summary, label);

    const std::vector<std::string> keys = recorded_decision_keys(member(answer, "decisions"));
    if (!keys.empty()) out += "\n  " + join(keys, " ");

    // Each following section is added only when it has something to say, on its own line indented
    // by two spaces.
    if (auto revisions = revisions_receipt_text(member(answer, "revisions"))) out += "\n  " + *revisions;

    // The answer's outcomes are first reduced to the receipt's candidate form, so this notice
    // reads the same as the one built from a stored receipt.
    if (auto notice = pending_candidates_notice(retained_candidate_items(member(answer, "decision_outcomes")))) {
        out += "\n  " + *notice;
    }

    const JsonValue* progress_status = member(member(answer, "progress"), "status");
    if (is_text(progress_status, "empty")) {
        out += "\n  No new progress in this block.";
    } else if (is_text(progress_status, "recorded")) {
        out += "\n  Progress saved.";
    }

    add_confirmation_lines(out, member(answer, "confirmations"));

    // summary may be null here; member then returns null and no replay note is added.
    const JsonValue* replayed = member(summary, "replayed");
    if (replayed != nullptr && json_truthy(*replayed)) out += "\n  replayed: this block was already recorded";
    return out;
}

// Checks only the shape: length 36, hyphens at positions 8, 13, 18 and 23, and a hex digit
// everywhere else.
bool is_valid_candidate_id(const JsonValue& value) {
    const std::string* text = value.if_string();
    if (text == nullptr || text->size() != 36) return false;
    for (std::size_t i = 0; i < text->size(); ++i) {
        const bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash_position ? (*text)[i] != '-' : !is_hex_digit((*text)[i])) return false;
    }
    return true;
}

// The count sentence covers every item, while the ID list is built from items in order. For 7
// items with the second malformed, it says 7 and lists the IDs of items 1, 3, 4, 5 and 6.
std::optional<std::string> pending_candidates_notice(const JsonValue& candidates) {
    const JsonArray* items = candidates.if_array();
    if (items == nullptr || items->empty()) return std::nullopt;

    const std::size_t n = items->size();
    std::string out = std::to_string(n) + " ambiguous decision candidate" + (n == 1 ? "" : "s") +
                      " retained privately for resolution. Retention does not create a new decision or apply a "
                      "revision.";
    std::vector<std::string> ids;
    for (const JsonValue& item : *items) {
        if (ids.size() == max_listed_candidate_ids) break;
        const JsonValue* id = member(item, "candidate_id");
        // Missing or malformed IDs are skipped rather than printed; the loop goes on looking for
        // valid ones.
        if (id != nullptr && is_valid_candidate_id(*id)) ids.push_back(id->as_string());
    }
    if (!ids.empty()) out += " Candidate IDs: " + join(ids, ", ") + ".";
    out +=
        " Use Quorvanel's list_decision_candidates for all pending candidates, get_decision_candidate to inspect "
        "one, and resolve_decision_candidate when the evidence supports a resolution.";
    return out;
}

// Keeps only index and candidate_id of each retained item, copying a member only when it is
// present. A non-array "items" gives a null value, for which pending_candidates_notice gives no
// notice.
JsonValue retained_candidate_items(const JsonValue* decision_outcomes) {
    const JsonValue* items = member(decision_outcomes, "items");
    if (items == nullptr || !items->is_array()) return JsonValue();
    JsonArray retained;
    for (const JsonValue& item : items->as_array()) {
        if (!item.is_object() || !is_text(member(item, "status"), "retained")) continue;
        JsonObject candidate;
        for (std::string_view key : {std::string_view("index"), std::string_view("candidate_id")}) {
            if (const JsonValue* value = member(item, key)) json_object_insert(candidate, key, *value);
        }
        retained.emplace_back(std::move(candidate));
    }
    return JsonValue(std::move(retained));
}

std::optional<std::string> revisions_receipt_text(const JsonValue* revisions) {
    const JsonValue* items = member(revisions, "items");
    if (items == nullptr || !items->is_array()) return std::nullopt;

    // When a "discarded" member exists, as in the receipt form, it is read as it is. Otherwise the
    // positive integer counts of "dropped" are summed.
    const JsonValue* discarded_member = member(revisions, "discarded");
    const std::int64_t discarded =
        discarded_member != nullptr ? json_as_int(discarded_member) : sum_positive_integers(member(revisions, "dropped"));
    // The short sentence comes only from an empty items list with a discarded count of 0; any
    // nonzero discarded count gives the full counts sentence.
    if (discarded == 0 && items->as_array().empty()) return std::string("No decision revisions in this block.");

    std::int64_t applied = 0, unchanged = 0, conflicts = 0, refused = 0;
    for (const JsonValue& item : items->as_array()) {
        // Non-object items and statuses other than the four counted ones add to no count.
        if (!item.is_object()) continue;
        const JsonValue* status = member(item, "status");
        if (is_text(status, "applied")) ++applied;
        else if (is_text(status, "unchanged")) ++unchanged;
        else if (is_text(status, "conflict")) ++conflicts;
        else if (is_text(status, "refused")) ++refused;
    }
    std::string out = "Decision revisions: " + std::to_string(applied) + " applied, " + std::to_string(unchanged) +
                      " unchanged, " + std::to_string(conflicts) + " conflicts saved for resolution, " +
                      std::to_string(refused) +
                      " refused proposals saved for inspection. Revisions do not confirm a decision.";
    if (discarded > 0) out += " " + std::to_string(discarded) + " invalid revision proposals were discarded locally.";
    // The pointer to list_revision_conflicts is given only when saved proposals, conflicts or
    // refused, exist.
    if (conflicts + refused > 0) out += " Use Quorvanel's list_revision_conflicts to inspect saved proposals.";
    return out;
}

// Folds each dropped reason into its known category or "other" and sums per category, e.g.
// {secret: 2, foo: 1, bar: true} becomes {secret: 2, other: 2}.
JsonObject count_dropped_proposals(const JsonValue& summary) {
    JsonObject counts;
    const JsonValue* dropped = member(summary, "dropped");
    if (dropped == nullptr || !dropped->is_object()) return counts;
    for (const JsonEntry& entry : dropped->as_object()) {
        std::string_view category = "other";
        // The scan keeps the last match; the category names are distinct, so at most one matches.
        for (std::string_view known : known_drop_categories) {
            if (entry.key == known) category = known;
        }
        // Starts from the count already stored for the category, so several unknown reasons add up
        // under "other".
        std::int64_t count = json_as_int(json_object_get(counts, category));
        // Integers, including clamped big integers and negative ones, add their value; true adds
        // 1. False and other kinds add nothing but still create the category entry.
        if (const std::optional<std::int64_t> n = integer_count(entry.value)) {
            count = saturating_add(count, *n);
        } else if (const bool* flag = entry.value.if_bool()) {
            count = saturating_add(count, *flag ? 1 : 0);
        }
        json_object_insert(counts, category, JsonValue(count));
    }
    return counts;
}

// Non-object items are not skipped here: each becomes an empty object, since member returns null
// for it, so the receipt keeps one entry per answer item.
JsonValue revision_receipt_items(const JsonValue* revisions, const JsonValue* revisions_dropped) {
    const JsonValue* items = member(revisions, "items");
    if (items == nullptr || !items->is_array()) return JsonValue();
    JsonArray reduced;
    for (const JsonValue& item : items->as_array()) {
        JsonObject kept;
        for (std::string_view key : receipt_revision_members) {
            if (const JsonValue* value = member(item, key)) json_object_insert(kept, key, *value);
        }
        reduced.emplace_back(std::move(kept));
    }
    JsonObject receipt;
    json_object_insert(receipt, "items", JsonValue(std::move(reduced)));
    // Only the positive integer members of revisions_dropped are counted; a null or non-object
    // argument gives 0.
    json_object_insert(receipt, "discarded", JsonValue(sum_positive_integers(revisions_dropped)));
    return JsonValue(std::move(receipt));
}

}  // namespace quorvanel
