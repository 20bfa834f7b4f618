// The capture run: captures the new turns of one agent session for one
// sign-in. It first finishes what an earlier run left in the outbox for the
// session, then checks the failure backoff, then works through the session
// block by block: the service's settings and saved context, the extractor's
// input, the extractor run, the capture record, and its hand-over to the
// outbox, delivery and local completion. Everything it does is told through
// a line sink, so the same run serves a terminal and a silent worker.
//
// The callers hold the session lock; the run takes the extractor lock of the
// agent and sign-in itself (try-only: a second run is busy at once).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agents/claude_run.hpp"
#include "agents/claude_transcript.hpp"
#include "base/core.hpp"
#include "base/pyjson.hpp"
#include "capture/capture_options.hpp"
#include "capture/capture_outcome.hpp"
#include "delivery/outbox_delivery.hpp"

namespace quorvanel {

// How long a block's work took, sent with its record as `timing`.
struct CaptureTiming {
    // From the start of the block's work to just before the extractor.
    std::int64_t context_ms = 0;
    // "YYYY-MM-DDTHH:MM:SSZ" when the record was built.
    std::string ready_at;
    // Only while no block of the run has been captured: the pending-entry
    // stage, and the caller's wait for the session lock and set-up.
    std::optional<std::int64_t> recovery_ms;
    std::optional<std::int64_t> lock_wait_ms;
    std::optional<std::int64_t> setup_ms;

    // The members in this order, the absent ones left out.
    JsonValue to_json() const;
};

// Captures the session's new turns for the sign-in of `url` and `token`.
// `clock` gives the wall-clock time of the backoff, the failure records, the
// idle check of the transcript file and the delivery and receipt times.
CaptureOutcome run_capture(SystemContext& context, Transcript transcript, const CaptureTarget& target,
                           std::string_view url, std::string_view token, const LineSink& sink,
                           const CaptureOptions& options, const EpochClock& clock = EpochClock(now_epoch_seconds));

// The action items the extractor found in a block, in its order: each
// decision item of kind "action" as {turn, text}, where the turn is the
// item's first evidence turn (or the block's last turn) and the text
// "question / choice" with white space squashed and cut to 200 characters.
JsonArray collect_extractor_actions(const std::vector<JsonValue>& decisions, std::uint64_t last_turn);

// "  claude -p · sonnet · medium ........ 12 s, $0.04 equivalent": what the
// extractor run took. `option_model` stands in when the run names no model.
std::string extraction_progress_line(std::string_view extractor_name, const AgentRunResult& run,
                                     const std::optional<std::string>& option_model);

// The run's duration in whole seconds, rounded half to even; 0 without one.
std::int64_t extraction_seconds(const AgentRunResult& run);

}  // namespace quorvanel
