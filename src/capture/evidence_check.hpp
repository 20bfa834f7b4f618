// Where a decision's quote stands in the captured block.
//
// The extractor cites a verbatim quote and the turns it came from; neither is
// trusted. Every decision is sent, but with the records of where its quote
// was actually found and a status word, so the service can tell supported
// decisions from invented ones. The record shape is shared with the evidence
// of revision proposals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/claude_transcript.hpp"
#include "base/pyjson.hpp"

namespace quorvanel {

// Limits of a quoted piece of evidence.
inline constexpr std::size_t max_quote_chars = 400;
inline constexpr std::size_t max_quote_words = 25;
// Records kept per decision.
inline constexpr std::size_t max_evidence_records = 10;

// Status words of a decision's evidence, in the order their checks run.
inline constexpr std::string_view evidence_missing_quote = "missing_quote";
inline constexpr std::string_view evidence_invalid_quote = "invalid_quote";
inline constexpr std::string_view evidence_missing_evidence = "missing_evidence";
inline constexpr std::string_view evidence_invalid_evidence = "invalid_evidence";
inline constexpr std::string_view evidence_outside_block = "outside_block";
inline constexpr std::string_view evidence_turn_not_found = "turn_not_found";
inline constexpr std::string_view evidence_quote_not_found = "quote_not_found";
inline constexpr std::string_view evidence_verified = "verified";

// One place where a quote was found.
struct EvidenceRecord {
    std::uint64_t turn = 0;
    // "USER", "ASSISTANT" or "IMPORTED".
    std::string role;
    // Trimmed of white space at both ends.
    std::string quote;
    // The turn's stored timestamp, only when it is a UTC time text.
    std::optional<std::string> turn_at;

    friend bool operator==(const EvidenceRecord&, const EvidenceRecord&) = default;
};

// {"turn", "role", "quote", "turn_at"} in that order.
JsonValue evidence_record_json(const EvidenceRecord& record);
JsonArray evidence_records_json(const std::vector<EvidenceRecord>& records);

// True when the trimmed quote is not empty and holds at most 400 characters
// and 25 words.
bool bounded_quote(std::string_view trimmed_quote);

// The turn's stored timestamp text as stored, when it reads as a UTC time;
// none otherwise (a local offset, no timestamp, garbage).
std::optional<std::string> valid_turn_time(const TranscriptTurn& turn);

// The first turn of that number; nullptr when the transcript has none.
const TranscriptTurn* find_turn(const std::vector<TranscriptTurn>& turns, std::uint64_t number);

// Adds `record` unless an equal one is already listed.
void append_distinct_record(std::vector<EvidenceRecord>& records, EvidenceRecord record);

// Adds one to the count of `reason` (appended on first use) in the count
// object of rejected items.
void count_rejection(JsonObject& counts, std::string_view reason);

struct DecisionEvidence {
    // Empty unless the status is "verified"; at most 10.
    std::vector<EvidenceRecord> records;
    std::string_view status;
};

// Checks one decision's `quote` and `evidence` against the block of turns
// first..last (both included).
DecisionEvidence check_decision_evidence(const JsonObject& decision, const std::vector<TranscriptTurn>& turns,
                                         std::uint64_t first_turn, std::uint64_t last_turn);

}  // namespace quorvanel
