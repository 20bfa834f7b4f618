// Checks of the extractor's proposals to revise existing decisions.
//
// The service applies a proposal only to the decision version it names, so a
// wrong number, a stale version, malformed changes or evidence that does not
// stand in the block must never reach it. Each proposal is checked on its
// own; the ones that pass are kept and the others counted by reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "agents/claude_transcript.hpp"
#include "base/pyjson.hpp"
#include "capture/capture_context.hpp"

namespace quorvanel {

// Proposals examined per block; the rest are counted as "too_many".
inline constexpr std::size_t max_checked_revisions = 20;
// Size of the kept changes in compact JSON, in bytes.
inline constexpr std::uint64_t max_revision_changes_bytes = 16000;
inline constexpr std::size_t max_change_note_chars = 2000;
// Evidence items per proposal.
inline constexpr std::size_t max_revision_evidence_items = 10;

struct RevisionCheckResult {
    // {number, expected_version, changes, change_note, evidence} objects.
    JsonArray accepted;
    // Reason word to count, words in order of first use; {} when none.
    JsonObject dropped;
};

// Checks the run's revision proposals against the current decision versions
// and the block of turns first..last.
RevisionCheckResult validated_revisions(const std::vector<JsonValue>& revisions,
                                        const std::vector<RevisionSnapshot>& snapshots,
                                        const std::vector<TranscriptTurn>& turns, std::uint64_t first_turn,
                                        std::uint64_t last_turn);

// The first snapshot of that decision number; nullptr when there is none.
const RevisionSnapshot* find_snapshot(const std::vector<RevisionSnapshot>& snapshots, std::int64_t number);

// True when the trimmed note is not empty and holds at most 2000 characters.
bool bounded_note(std::string_view trimmed_note);

// True for exactly "USER", "ASSISTANT" or "IMPORTED".
bool evidence_role(std::string_view role);

// True when a message of the turn labelled `role` holds the quote as it is.
bool role_message_contains(const TranscriptTurn& turn, std::string_view role, std::string_view quote);

}  // namespace quorvanel
