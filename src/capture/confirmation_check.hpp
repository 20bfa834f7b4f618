// Checks of what the extractor says the user told about existing decisions
// (confirmations) and of the agent's questions about them (asks).
//
// A confirmation changes a recorded decision on the user's authority, so it
// is accepted only when its quote stands in the user's own words of the
// cited turn (not in text the user pasted, quoted or fenced) and the user
// named the decision or had just been asked about it. Asks are kept only
// when the agent's text of the cited turn names the decision.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/claude_transcript.hpp"
#include "base/pyjson.hpp"
#include "capture/capture_context.hpp"

namespace quorvanel {

// What stands in the own-words text for anything quoted, pasted or fenced.
inline constexpr std::string_view quoted_evidence_marker = " [quoted evidence] ";

// At most this many confirmations and asks are examined per block.
inline constexpr std::size_t max_checked_confirmations = 20;
inline constexpr std::size_t max_checked_asks = 20;

// The text of one USER message with every fenced block, quoted line
// (">", "USER:", "ASSISTANT:") and inline quotation replaced by
// `quoted_evidence_marker`. Lines that keep text end with "\n"; marker lines
// add no "\n".
std::string user_own_words(std::string_view text);

// The texts of the turn's messages labelled `role` ("USER", "ASSISTANT", ...),
// joined with "\n"; USER messages contribute their own words only.
std::string role_text_of_turn(const TranscriptTurn& turn, std::string_view role);

// White space runs made one blank, then the full Unicode lower-case mapping,
// so that quotes compare without regard to spacing and letter case.
std::string normalize_quote_text(std::string_view text);

// True when the text names "D-<number>" (any letter case) where no letter or
// digit comes right before and no ASCII digit right after, so that D-120 or
// xD-12 do not name D-12.
bool mentions_decision_number(std::string_view text, std::int64_t number);

// The highest turn number below `limit` whose USER own words are not empty.
std::optional<std::uint64_t> previous_user_turn(const std::vector<TranscriptTurn>& turns, std::uint64_t limit);

// The numbers of the decisions recorded (by the transcript's references) in
// turns t with first <= t, low < t and t < high, in transcript order.
std::vector<std::int64_t> recorded_between_turns(const Transcript& transcript, std::uint64_t first,
                                                 std::uint64_t low, std::uint64_t high);

struct ConfirmationCheckResult {
    // {number, verdict, quote, turn, asked_in_turn, turn_at[, area][, choice]
    // [, expected_version]} objects.
    JsonArray accepted;
    // Reason word to count, words in order of first use; {} when none.
    JsonObject dropped;
};

// True for imported text: the trigger "paste", or a session made by the
// record command ("paste-..."). Its confirmations and asks are not checked.
bool is_imported_capture(std::string_view trigger, std::string_view session_id);

// The confirmations left once a revisions list is present: those with the
// verdict "corrected" and those naming a decision that also has an accepted
// revision proposal are removed (the service needs a version for either).
// Without a revisions list every item is kept.
std::vector<JsonValue> filter_revised_confirmations(const std::vector<JsonValue>& confirmations,
                                                    const JsonArray& accepted_revisions, bool has_revisions);

// Checks the run's confirmations against the block of turns first..last of
// the transcript. `accepted_revisions` are the proposals the revision check
// kept; `has_revisions` tells whether the run carried a revisions list, in
// which case each accepted confirmation must name a decision with a snapshot
// and takes its version.
ConfirmationCheckResult validated_confirmations(const std::vector<JsonValue>& confirmations,
                                                const JsonArray& accepted_revisions, bool has_revisions,
                                                const std::vector<RevisionSnapshot>& snapshots,
                                                const Transcript& transcript, std::uint64_t first_turn,
                                                std::uint64_t last_turn, std::string_view trigger,
                                                std::string_view session_id);

// The asks whose turn lies in the block and whose ASSISTANT text names the
// decision, each as {number, turn, answered}; the rest are left out uncounted.
JsonArray validated_asks(const std::vector<JsonValue>& asks, const std::vector<TranscriptTurn>& turns,
                         std::uint64_t first_turn, std::uint64_t last_turn);

}  // namespace quorvanel
