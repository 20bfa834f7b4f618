// A block whose extraction failed: the failure is recorded so that automatic
// capture backs off, the session gets the failure as its context issue, and
// the service is told of the failed attempt at once (the record goes
// straight to the captures endpoint, never into the outbox). The block's
// turns stay pending.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/command_error.hpp"
#include "base/core.hpp"
#include "base/http_types.hpp"
#include "base/pyjson.hpp"
#include "base/result.hpp"
#include "capture/capture_backoff.hpp"
#include "capture/capture_outcome.hpp"

namespace quorvanel {

inline constexpr std::string_view failed_extraction_report_text =
    "Could not report the failed extraction action; its turns remain pending and the retry backoff was kept. "
    "Check quorvanel status.";

// The wait or the stop that automatic capture is in after failures.
std::string capture_paused_text(bool manual_recovery, std::int64_t minutes);

// The local records of a failed run, before anything is posted: the failure
// record (for the five recorded kinds) and the session's issue (the kind, or
// "cli_error" for any other). Gives what the failure record set, or none.
Expected<std::optional<FailureRecorded>, CommandError> record_failed_extraction(
    const SystemContext& context, std::string_view scope_key, std::string_view agent_word,
    std::string_view session_id, std::uint64_t first_turn, const std::optional<std::string>& kind, double now);

// Posts the failed capture record to the service as it was built. The answer
// is returned whatever its status; a deadline too close or a transport
// failure is the ClientError failed_extraction_report_text.
Expected<ApiResponse, CommandError> report_failed_extraction(SystemContext& context, std::string_view url,
                                                             std::string_view token, const JsonValue& payload);

// The lines after the service accepted the report; the run then ends with
// status 1.
void send_failed_extraction_lines(const LineSink& sink, const std::optional<std::string>& kind,
                                  std::uint64_t first_turn, std::uint64_t last_turn,
                                  const std::optional<FailureRecorded>& recorded);

}  // namespace quorvanel
