// The Codex pre-edit check: before Codex writes a file of a repository whose
// workspace enabled a pre-edit policy, the service must agree. A refusal is
// written as the PreToolUse answer with the permission decision "deny", so
// that the tool call does not run.
//
// The check fails open until an enabled policy is known for a repository
// (no sign-in, no repository, no index), and closed after: once the policy is
// known, every failure to obtain a usable answer refuses the write.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "anchors/file_checks.hpp"
#include "base/command_error.hpp"
#include "base/result.hpp"
#include "service/sign_in.hpp"

namespace quorvanel {

struct SystemContext;

inline constexpr std::string_view pre_edit_unavailable_text =
    "Quorvanel paused this write: its enabled pre-edit check is unavailable. Restore connectivity or sign in, "
    "then retry. No delivery was recorded.";
inline constexpr std::string_view pre_edit_several_workspaces_text =
    "Quorvanel paused this write: several signed-in workspaces list this repository and an enabled pre-edit "
    "policy cannot be resolved. Choose a single workspace for this repository before retrying.";
inline constexpr std::string_view pre_edit_too_many_files_text =
    "Quorvanel paused this write: split it into at most three recognized file targets before retrying.";

inline constexpr std::string_view pre_edit_checks_path = "/api/v1/pre_edit_checks";
inline constexpr double pre_edit_request_seconds = 1.0;
// A longer challenge is not forwarded to the agent.
inline constexpr std::size_t pre_edit_challenge_byte_limit = 32000;

enum class PreEditOutcome {
    // The check has no objection; the tool hook goes on with its warnings.
    Proceed,
    // The refusal has been written; the tool hook ends with nothing more.
    Refused,
};

// Asks the service about each repository with an enabled policy that the
// written targets belong to. The error is only "Could not deliver pre-edit
// denial.", when a refusal could not be written.
Expected<PreEditOutcome, CommandError> run_pre_edit_check(SystemContext& context,
                                                          const std::vector<FileTarget>& targets,
                                                          const std::optional<std::string>& session_id,
                                                          const std::vector<SignIn>& sign_ins,
                                                          const ServiceClock& clock = system_service_clock());

// {"hookSpecificOutput": {"hookEventName": "PreToolUse", "permissionDecision":
// "deny", "permissionDecisionReason": reason}} as one line.
std::string pre_tool_denial_output_json(std::string_view reason);

// The Error "Could not deliver pre-edit denial.".
CommandError pre_edit_denial_failed_text();

// True when the index entry's pre_edit_policy.enabled equals true (1 and 1.0
// count too).
bool pre_edit_policy_enabled(const JsonValue& entry);

// The refusal text of a "deny" answer: its reason (the unavailable text when
// the reason is not a string), followed by the required tool call when the
// answer carries a challenge of at most 32000 bytes.
std::string pre_edit_denial_text(const JsonValue& answer);

}  // namespace quorvanel
