// What the service already holds for a session before anything is
// extracted: its capture settings (switch, boundary, coverage) and the saved
// context (progress, recorded decisions, current decision versions and the
// delivery target every record of the run must name).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/claude_transcript.hpp"
#include "base/command_error.hpp"
#include "base/core.hpp"
#include "base/pyjson.hpp"
#include "base/result.hpp"
#include "capture/capture_options.hpp"

namespace quorvanel {

// The service's answer about a session, as received; its callers read the
// members they need (target.captured, target.capture_after, coverage, ...).
using CaptureSettings = JsonValue;

// A decision the service holds for the session and its target.
struct RecordedDecision {
    // At least 1.
    std::int64_t number = 0;
    // White space squashed, at most 200 characters plus " …".
    std::string question;
    std::string choice;

    friend bool operator==(const RecordedDecision&, const RecordedDecision&) = default;
};

// The complete current version of a decision the extractor may revise.
struct RevisionSnapshot {
    // Exactly the seven content fields.
    JsonObject content;
    std::int64_t number = 0;
    std::int64_t version = 0;
};

struct RevisionContract {
    // At most 25, in the answer's order.
    std::vector<RevisionSnapshot> snapshots;
    // Decisions whose snapshots were left out; each at least 1, no repeats,
    // in order of first appearance.
    std::vector<std::int64_t> omitted_numbers;
    // The snapshots are a window, not the whole decision set.
    bool bounded = false;
};

struct SavedCaptureContext {
    // At most 25.
    std::vector<RecordedDecision> decisions;
    RevisionContract revisions;
    // As received: contract, project_id, device_id, task_id.
    JsonObject delivery_target;
    // As received, with all its members; none when the service has none.
    std::optional<JsonObject> progress;
};

// Why the saved context could not be used: the code words of the context
// request, reported to the caller and never printed here.
namespace saved_context_code {
inline constexpr std::string_view unavailable = "saved_progress_unavailable";
inline constexpr std::string_view not_signed_in = "not_signed_in";
inline constexpr std::string_view server_update_required = "server_update_required";
inline constexpr std::string_view invalid_saved_progress = "invalid_saved_progress";
inline constexpr std::string_view revision_server_update_required = "revision_server_update_required";
inline constexpr std::string_view invalid_revision_context = "invalid_revision_context";
inline constexpr std::string_view candidate_server_update_required = "candidate_server_update_required";
inline constexpr std::string_view delivery_server_update_required = "delivery_server_update_required";
}  // namespace saved_context_code

// Most snapshots and recorded decisions an answer may carry.
inline constexpr std::size_t saved_context_max_items = 25;
// Byte limits of one snapshot's content and of all of them together.
inline constexpr std::uint64_t snapshot_content_max_bytes = 16000;
inline constexpr std::uint64_t snapshot_total_max_bytes = 64000;

// GET /api/v1/sessions/<session>?agent=..&repository=..&branch=..: the body
// of a 200 answer, unexamined. 401 is NotSignedIn; any other status a
// ClientError naming it. Too little time before the hook deadline, and a
// transport failure, come back unchanged.
Expected<CaptureSettings, CommandError> fetch_capture_settings(SystemContext& context, std::string_view origin,
                                                               const std::optional<std::string>& token,
                                                               std::string_view agent, std::string_view session_id,
                                                               const std::optional<std::string>& repository,
                                                               const std::optional<std::string>& branch);

// GET /api/v1/sessions/<session>/recorded for the transcript's session and
// the target, every member checked; the first failed check gives its code
// (saved_context_code) and nothing of the answer.
Expected<SavedCaptureContext, std::string> fetch_saved_capture_context(SystemContext& context,
                                                                       std::string_view origin,
                                                                       const std::optional<std::string>& token,
                                                                       const Transcript& transcript,
                                                                       const CaptureTarget& target,
                                                                       const std::optional<std::string>& branch);

// The revision members of a context answer, checked.
Expected<RevisionContract, std::string> parse_revision_contract(const JsonValue& body);

// The answer's usable "decisions": numbered, not repeated, not empty, at
// most 25. Anything unusable is skipped.
std::vector<RecordedDecision> collect_recorded_decisions(const JsonValue& body);

}  // namespace quorvanel
