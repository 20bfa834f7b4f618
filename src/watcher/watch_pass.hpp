// The watch pass: the safety net behind the agents' hooks. Once a minute it
// retries the capture outbox, captures the Claude Code sessions whose
// transcript changed and has gone a minute without a change, runs the
// handoff pass, and records in "client.json" which transcripts need no
// further look until they change. Every amount of work is bounded (5 outbox
// entries, 3 sessions) so a pass stays short even after a long time offline.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "base/command_error.hpp"
#include "base/result.hpp"
#include "capture/session_capture.hpp"
#include "delivery/outbox_delivery.hpp"

namespace quorvanel {

struct SystemContext;

// What the pass did: word -> count, in ascending byte order of the words.
using WatchPassCounters = std::map<std::string, std::int64_t>;

inline constexpr int watch_outbox_entries_per_pass = 5;
inline constexpr int watch_sessions_per_pass = 3;
// How far back a transcript's modification may lie (48 h).
inline constexpr double watch_look_back_seconds = 172800.0;
// How long a transcript must be left alone before it is captured.
inline constexpr double watch_idle_seconds = 60.0;
// How long a session found in an unlisted repository stays settled.
inline constexpr double watch_unlisted_retry_seconds = 600.0;
// Characters of a session id written to the log.
inline constexpr std::size_t watch_session_id_chars = 8;

// One pass, reading the time from `clock`. Fails with the errors of the
// outbox listing, a session lock, delivery, coverage recovery, the handoff
// pass and the final write of "client.json"; the counters gathered until
// then are dropped and "client.json" keeps its previous content.
Expected<WatchPassCounters, CommandError> run_watch_pass(SystemContext& context,
                                                         const EpochClock& clock = EpochClock(now_epoch_seconds));

// The capture a pass hands each session to (capture_session in a real run).
using WatchCaptureOperation =
    std::function<Expected<SessionCaptureStatus, CommandError>(SystemContext&, const SessionCaptureRequest&)>;

// The same pass with another capture, so that the choice of sessions can be
// driven outcome by outcome.
Expected<WatchPassCounters, CommandError> run_watch_pass_with(SystemContext& context, const EpochClock& clock,
                                                              const WatchCaptureOperation& capture);

}  // namespace quorvanel
