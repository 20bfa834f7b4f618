/*
 * Checks a decision's quote against the transcript turns it cites and turns the found evidence
 * into JSON. check_decision_evidence validates the quote and evidence list in a fixed order, where
 * each early failure returns a status with no records. It then searches the cited in-block turns
 * for user, assistant or imported messages that contain the quote, collecting distinct records up
 * to max_evidence_records. Helpers find turns by number, keep only timestamps that parse, and
 * count rejection reasons for other checks.
 */
#include "capture/evidence_check.hpp"

#include <utility>

#include "base/pystr.hpp"
#include "base/timestamps.hpp"
#include "delivery/capture_cursor.hpp"

namespace quorvanel {

namespace {

bool counts_as_evidence(MessageRole role) {
    // Messages of any other role never supply evidence.
    return role == MessageRole::User || role == MessageRole::Assistant || role == MessageRole::Imported;
}

// Builds a result that has only a status and no records.
DecisionEvidence verdict(std::string_view status) { return DecisionEvidence{{}, status}; }

}  // namespace

JsonValue evidence_record_json(const EvidenceRecord& record) {
    JsonObject object;
    json_object_insert(object, "turn", JsonValue(record.turn));
    json_object_insert(object, "role", JsonValue(record.role));
    json_object_insert(object, "quote", JsonValue(record.quote));
    json_object_insert(object, "turn_at", json_string_or_null(record.turn_at));
    return JsonValue(std::move(object));
}

JsonArray evidence_records_json(const std::vector<EvidenceRecord>& records) {
    JsonArray out;
    out.reserve(records.size());
    for (const EvidenceRecord& record : records) out.push_back(evidence_record_json(record));
    return out;
}

// Expects an already trimmed quote. Length counts characters, not bytes, and words are split on
// Unicode white space.
bool bounded_quote(std::string_view trimmed_quote) {
    return !trimmed_quote.empty() && char_count(trimmed_quote) <= max_quote_chars &&
           split_unicode_whitespace(trimmed_quote).size() <= max_quote_words;
}

std::optional<std::string> valid_turn_time(const TranscriptTurn& turn) {
    // A timestamp is kept only if it parses as UTC; otherwise turn_at becomes null in the JSON.
    if (turn.timestamp && parse_utc_timestamp(*turn.timestamp)) return turn.timestamp;
    return std::nullopt;
}

// Linear search; with repeated numbers the first turn wins.
const TranscriptTurn* find_turn(const std::vector<TranscriptTurn>& turns, std::uint64_t number) {
    for (const TranscriptTurn& turn : turns) {
        if (turn.number == number) return &turn;
    }
    return nullptr;
}

// Duplicates are detected with ==, and the first occurrence keeps its place.
void append_distinct_record(std::vector<EvidenceRecord>& records, EvidenceRecord record) {
    for (const EvidenceRecord& listed : records) {
        if (listed == record) return;
    }
    records.push_back(std::move(record));
}

// Raises reason's count by one; the counts keep the order of first use that the result header
// describes.
void count_rejection(JsonObject& counts, std::string_view reason) {
    const JsonValue* current = json_object_get(counts, reason);
    json_object_insert(counts, reason, JsonValue(json_as_int(current) + 1));
}

DecisionEvidence check_decision_evidence(const JsonObject& decision, const std::vector<TranscriptTurn>& turns,
                                         std::uint64_t first_turn, std::uint64_t last_turn) {
    const JsonValue* quote_value = json_object_get(decision, "quote");
    // A missing, null or whitespace-only quote is reported as missing; a non-string or over-long
    // quote is reported as invalid.
    if (quote_value == nullptr || quote_value->is_null()) return verdict(evidence_missing_quote);
    if (!quote_value->is_string()) return verdict(evidence_invalid_quote);
    const std::string quote = trim_unicode_whitespace(quote_value->as_string());
    if (quote.empty()) return verdict(evidence_missing_quote);
    if (!bounded_quote(quote)) return verdict(evidence_invalid_quote);

    const JsonValue* evidence = json_object_get(decision, "evidence");
    if (evidence == nullptr || evidence->is_null()) return verdict(evidence_missing_evidence);
    if (!evidence->is_array()) return verdict(evidence_invalid_evidence);
    if (evidence->as_array().empty()) return verdict(evidence_missing_evidence);
    std::vector<std::uint64_t> cited;
    // Any item that is not a turn number invalidates the whole list, even an out-of-block one.
    // Valid numbers outside the block are dropped silently.
    for (const JsonValue& item : evidence->as_array()) {
        const std::optional<std::uint64_t> number = json_turn_number(&item);
        if (!number) return verdict(evidence_invalid_evidence);
        if (*number >= first_turn && *number <= last_turn) cited.push_back(*number);
    }
    if (cited.empty()) return verdict(evidence_outside_block);

    DecisionEvidence result;
    bool found_cited_turn = false;
    for (std::uint64_t number : cited) {
        const TranscriptTurn* turn = find_turn(turns, number);
        // Cited turns missing from the transcript are skipped; turn_not_found results only when
        // none of them is found.
        if (turn == nullptr) continue;
        found_cited_turn = true;
        for (const TranscriptMessage& message : turn->messages) {
            // The trimmed quote must occur byte for byte in the raw message text. Case and spacing
            // are not normalized here, and USER text is not reduced to own words.
            if (!counts_as_evidence(message.role) || message.text.find(quote) == std::string::npos) continue;
            append_distinct_record(result.records, EvidenceRecord{number, std::string(message_role_label(message.role)),
                                                                  quote, valid_turn_time(*turn)});
            // Reaching the cap stops both the message loop and the turn loop.
            if (result.records.size() == max_evidence_records) break;
        }
        if (result.records.size() == max_evidence_records) break;
    }
    if (!result.records.empty()) {
        result.status = evidence_verified;
    } else {
        result.status = found_cited_turn ? evidence_quote_not_found : evidence_turn_not_found;
    }
    return result;
}

}  // namespace quorvanel
