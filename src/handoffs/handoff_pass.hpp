// The handoff pass of the watcher: once a session's captures have settled,
// the session's own agent writes its handoff (what was done, what is next,
// what is open) and the client posts it to the service.
//
// The pass reads `handoffs.json` once without a lock and walks its records
// newest first. A record is due when its transcript has been quiet for 30
// minutes, the acknowledged captures reach past the last handoff, and no
// failure happened in the last hour. Each handoff runs under the session's
// lock, taken without waiting (a capture of the session wins), and writes
// its outcome only by compare-and-set, so a record that a capture changed
// meanwhile is neither overwritten nor pruned. At most two model runs a pass.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "agents/claude_transcript.hpp"
#include "base/command_error.hpp"
#include "base/core.hpp"
#include "base/pyjson.hpp"
#include "base/result.hpp"

namespace quorvanel {

// The outcome words "handoff", "handoff_not_found" and "handoff_failed" with
// their counts, in the order first counted; a word never counted is absent.
using HandoffOutcomeCounts = std::vector<std::pair<std::string, std::int64_t>>;

// Records older than this (by `captured_at`) are removed.
inline constexpr double handoff_record_max_age_seconds = 604800.0;
// A transcript written to more recently belongs to a session still at work.
inline constexpr double handoff_quiet_seconds = 1800.0;
// How long a failed model run or post holds the record back.
inline constexpr double handoff_failure_backoff_seconds = 3600.0;
// A failure time further ahead than this is taken for a wrong clock, not
// for a failure still to wait out.
inline constexpr double handoff_failure_clock_skew_seconds = 300.0;
// Model runs in one pass.
inline constexpr int handoff_runs_per_pass = 2;

// One pass at the time `now` (epoch seconds). An error ends the pass at once
// (session lock, capture settings, a compare-and-set, an unexpected request
// failure, the pruning); the counts gathered until then are not returned.
Expected<HandoffOutcomeCounts, CommandError> run_handoff_pass(SystemContext& context, double now);

// The model's input: the title, the last 60 turns of the (already filtered)
// transcript with a line naming them, and the extractor's actions found in
// those turns.
std::string handoff_input_text(const Transcript& transcript, const std::vector<JsonValue>& actions);

}  // namespace quorvanel
