/*
 * Handles a block whose extraction failed, in three steps that callers run separately.
 * record_failed_extraction writes the local failure record and the session's context issue before
 * anything is posted. report_failed_extraction posts the payload straight to the captures
 * endpoint. send_failed_extraction_lines prints the outcome once the service has accepted the
 * report. The failure kind passes through extractor_failure_kind in both the recording and the
 * printing, with the same "cli_error" fallback, so the issue and the printed line name the same
 * kind.
 */
#include "capture/failed_extraction.hpp"

#include "capture/capture_issues.hpp"
#include "service/request.hpp"

namespace quorvanel {

namespace {

// Upper bound for the report request. bounded_request_timeout may shorten this value or refuse it.
constexpr double report_timeout_seconds = 60.0;

}  // namespace

// When manual_recovery is set, `minutes` is ignored.
std::string capture_paused_text(bool manual_recovery, std::int64_t minutes) {
    if (manual_recovery) {
        return "Automatic capture is paused after repeated CLI/authentication failures. Fix the agent's installation "
               "or sign-in, then run quorvanel capture to retry; turns stay pending.";
    }
    return "Automatic capture waits " + std::to_string(minutes) + " min before retrying; turns stay pending.";
}

Expected<std::optional<FailureRecorded>, CommandError> record_failed_extraction(
    const SystemContext& context, std::string_view scope_key, std::string_view agent_word,
    std::string_view session_id, std::uint64_t first_turn, const std::optional<std::string>& kind, double now) {
    // Only a kind that extractor_failure_kind recognises writes a failure record. The context
    // issue is updated in every case, with "cli_error" standing in for any other kind.
    const std::optional<std::string> recorded_kind = extractor_failure_kind(kind);
    std::optional<FailureRecorded> recorded;
    if (recorded_kind) {
        auto written = write_failure_record(context, *recorded_kind, agent_word, scope_key, session_id,
                                            static_cast<std::int64_t>(first_turn), now);
        // A failed write returns here, so the issue is not updated either.
        if (!written) return unexpected(written.error());
        recorded = *written;
    }
    auto issue = update_capture_context_issue(context, scope_key, agent_word, session_id,
                                              recorded_kind.value_or("cli_error"));
    if (!issue) return unexpected(issue.error());
    return recorded;
}

Expected<ApiResponse, CommandError> report_failed_extraction(SystemContext& context, std::string_view url,
                                                             std::string_view token, const JsonValue& payload) {
    auto timeout = bounded_request_timeout(url, report_timeout_seconds);
    // When no timeout can be granted, nothing is sent, and the caller gets the same error as for a
    // transport failure.
    if (!timeout) return client_error(std::string(failed_extraction_report_text));
    auto answer = context.send_request(context, "POST", url, std::string(token), "/api/v1/captures", payload, *timeout);
    // The transport's own text is left out: the message says what matters,
    // that the turns and the backoff are kept.
    if (!answer) return client_error(std::string(failed_extraction_report_text));
    // Error statuses are returned as a successful response too; the caller judges the status.
    return std::move(*answer);
}

void send_failed_extraction_lines(const LineSink& sink, const std::optional<std::string>& kind,
                                  std::uint64_t first_turn, std::uint64_t last_turn,
                                  const std::optional<FailureRecorded>& recorded) {
    sink("  extraction failed (" + extractor_failure_kind(kind).value_or("cli_error") +
         "); check quorvanel status for recovery.");
    sink("Turns #" + std::to_string(first_turn) + "\xE2\x80\x93#" + std::to_string(last_turn) +
         " stay pending; they will be retried when capture resumes.");
    // The pause line appears only when a failure record was written and returned its wait or stop.
    if (recorded) sink(capture_paused_text(recorded->manual_recovery, recorded->minutes));
}

}  // namespace quorvanel
