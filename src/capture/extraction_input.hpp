// The text the extractor reads on its standard input: the turn window (new
// turns, earlier turns for context), the decisions it must not extract
// again, and the current decision versions it may propose to revise.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents/claude_transcript.hpp"
#include "agents/recorded_decisions.hpp"
#include "capture/capture_context.hpp"

namespace quorvanel {

// "[#<n> <minute> <branch>]", then "\n<ROLE>: <text>" per message, then "\n".
std::string render_turn_text(const TranscriptTurn& turn);

// The head (title, the block's turn range), the context turns under their
// own header when there are any, then the block's turns; the parts are
// separated by blank lines. `block` holds at least one turn; nothing is cut.
std::string build_extraction_input(const std::optional<std::string>& title, std::span<const TranscriptTurn> block,
                                   std::uint64_t turn_count, std::span<const TranscriptTurn> context_turns);

// The decisions recorded in the block's turns, then the service's other
// recorded decisions; empty when there are none.
std::string already_recorded_section(const std::vector<RecordedDecisionRef>& references, std::uint64_t first_turn,
                                     std::uint64_t last_turn, const std::vector<RecordedDecision>& saved);

// The snapshots the extractor may revise, the numbers left out, and whether
// the window is bounded; empty when the contract holds none of these.
std::string current_versions_section(const RevisionContract& contract);

}  // namespace quorvanel
