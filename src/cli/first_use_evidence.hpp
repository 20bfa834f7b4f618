// First-use evidence: the service's record that a decision was once captured
// from this installation and that the agent once read the project's context
// through the service's MCP tools. The evidence counts only when the setup
// answer provably concerns this device, account, workspace, project and
// repository.
//
// Two readers of one answer: the setup window's check is strict and turns
// every doubt into Unknown; the printed report of status and init accepts
// sign-ins that lack a device id, an e-mail or a workspace (a sign-in given
// through the environment). Neither writes local state or fails its caller.
#pragma once

#include <string_view>

#include "base/core.hpp"
#include "base/pyjson.hpp"
#include "cli/setup_step_state.hpp"
#include "service/routing.hpp"
#include "service/sign_in.hpp"

namespace quorvanel {

inline constexpr double first_use_fetch_timeout_seconds = 10.0;
inline constexpr double first_use_report_timeout_seconds = 3.0;

// The window's two rows: Ready when the evidence is verified, Pending when
// not; both Unknown when no usable answer came or its scope was refused.
struct FirstUseEvidence {
    SetupStepState decision_capture = SetupStepState::Unknown;
    SetupStepState context_read = SetupStepState::Unknown;

    friend bool operator==(const FirstUseEvidence&, const FirstUseEvidence&) = default;
};

// The setup window's strict reading. Never fails: every failure is
// (Unknown, Unknown).
FirstUseEvidence fetch_first_use_evidence(SystemContext& context, const SignIn& sign_in,
                                          const RepositoryRoute& route);

// The first-use evidence section of status and init, printed with
// print_line: one verdict line when the evidence cannot be used, otherwise
// the capture-state notice, the heading, Claude Code's evidence and next
// step, and the MCP call an agent must make.
void report_first_use_evidence(SystemContext& context, const SignIn& sign_in, const RepositoryRoute& route);

// Whether agents.claude_code.<key> of the setup answer is verified: status
// "verified" and a valid evidence time in `at`.
bool evidence_is_verified(const JsonValue& answer, std::string_view key);

// A valid evidence time: 20 to 35 bytes, "T" at index 10, only ASCII digits
// and the characters of "-:+.TZ". Nothing else of the date is examined.
bool is_evidence_timestamp(std::string_view text);

}  // namespace quorvanel
