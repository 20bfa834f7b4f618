// Which turns of a session the next extractor run gets: the first turn not
// yet covered by the local cursor, the service's coverage or its capture
// boundary, as many new turns after it as fit one run, and some earlier turns
// as context. Also the stops that come before any extraction: capture off,
// invalid saved coverage, nothing new, and a session still being written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agents/claude_transcript.hpp"
#include "base/command_error.hpp"
#include "base/core.hpp"
#include "base/result.hpp"
#include "capture/capture_options.hpp"
#include "capture/capture_outcome.hpp"

namespace quorvanel {

// Limits of one block.
inline constexpr std::size_t block_max_chars = 80'000;
inline constexpr std::size_t context_max_turns = 30;
inline constexpr std::size_t context_max_chars = 20'000;
// How long a session must have been left alone before a short last block is
// extracted under wait-idle.
inline constexpr double capture_idle_seconds = 600.0;

struct CaptureBlock {
    // The last turn already covered; the block begins after it.
    std::uint64_t start_turn = 0;
    // Consecutive new turns, at least one.
    std::vector<TranscriptTurn> turns;
    // Earlier turns given as context, in transcript order.
    std::vector<TranscriptTurn> context;
    // The last turn at or before the service's capture boundary; 0 for none.
    std::uint64_t boundary_turn = 0;
    // The branch at the block's last turn, only when the target names a
    // repository.
    std::optional<std::string> branch;
};

// The run stops with this status after the one line it sent.
struct CaptureBlockStop {
    CaptureStatus status = CaptureStatus::Done;
};

using CaptureBlockChoice = std::variant<CaptureBlock, CaptureBlockStop>;

// Chooses the next block. `now` (epoch seconds) judges how long ago the
// transcript file was written. Errors: the settings request's, an answer
// that cannot confirm capture for a repository, the issue writes'.
Expected<CaptureBlockChoice, CommandError> select_capture_block(SystemContext& context, const Transcript& transcript,
                                                                const CaptureTarget& target, std::string_view url,
                                                                std::string_view token, std::string_view scope_key,
                                                                std::string_view agent_word,
                                                                const CaptureOptions& options, const LineSink& sink,
                                                                double now);

}  // namespace quorvanel
