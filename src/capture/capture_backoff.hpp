// Extraction failure backoff: after a failed extractor run, automatic capture
// waits before it tries again, so that a broken or signed-out agent program
// is not started on every hook and watcher pass.
//
// Failures of one session's block live in `failures.json` (key: scope, agent
// word, session id); failures of the agent's program itself (missing, not
// signed in) in `extractor_failures.json` (key: scope, agent word, empty
// session part). From the third agent failure on, automatic capture of that
// agent stops until a capture that ignores the backoff (a manual one)
// succeeds and clears the records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/command_error.hpp"
#include "base/core.hpp"
#include "base/result.hpp"

namespace quorvanel {

inline constexpr std::string_view session_failures_file_name = "failures.json";
inline constexpr std::string_view extractor_failures_file_name = "extractor_failures.json";
inline constexpr std::string_view capture_issues_file_name = "capture_context_issues.json";

enum class BackoffVerdict {
    // An automatic capture may run.
    Clear,
    // An automatic capture must wait `minutes`.
    Wait,
    // Automatic capture of the agent is stopped until a manual one succeeds.
    RecoveryRequired,
};

struct CaptureBackoff {
    BackoffVerdict verdict = BackoffVerdict::Clear;
    // Whole minutes, rounded up; only for Wait.
    std::int64_t minutes = 0;

    friend bool operator==(const CaptureBackoff&, const CaptureBackoff&) = default;
};

// What a written failure record means for the next automatic run.
struct FailureRecorded {
    // The wait it set: 5, 15 or 60.
    std::int64_t minutes = 0;
    // The agent record reached its third failure.
    bool manual_recovery = false;

    friend bool operator==(const FailureRecorded&, const FailureRecorded&) = default;
};

// Whether an automatic capture of the session may run at `now` (epoch
// seconds). `first_part` is a sign-in scope key, or a bare server origin
// under which older records may be kept. Never fails: unreadable files and
// malformed records count as absent.
CaptureBackoff check_capture_backoff(const SystemContext& context, bool is_codex, std::string_view first_part,
                                     std::string_view session_id, double now);

// Records a failed extraction of the block starting at `first_turn`. Only
// the kinds "timeout", "cli_error" and "invalid_output" (session record) and
// "cli_missing" and "not_logged_in" (agent record) are recorded; any other
// kind writes nothing and gives none. A session record counts consecutive
// failures of the same block only. Errors: the lock or write failure.
Expected<std::optional<FailureRecorded>, CommandError> write_failure_record(
    const SystemContext& context, std::string_view kind, std::string_view agent_word, std::string_view scope_key,
    std::string_view session_id, std::int64_t first_turn, double now);

// After a successful extraction: removes the session's record, the agent's
// record and the agent's "cli_missing" and "not_logged_in" issues of every
// session. Errors: the first lock or write failure (later steps are skipped).
Expected<void, CommandError> clear_capture_failures(const SystemContext& context, bool is_codex,
                                                    std::string_view first_part, std::string_view session_id);

// The kind when it is one of the five recorded ones, else none.
std::optional<std::string> extractor_failure_kind(const std::optional<std::string>& kind);

// "codex" or "claude_code".
std::string_view capture_agent_word(bool is_codex);

}  // namespace quorvanel
