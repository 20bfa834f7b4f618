// The tool hook: after (or, for Codex, before) each tool call of an agent,
// the decisions anchored to the files the call reads or writes, answered as
// the hook's context. The service writes the texts when it can; when it is
// slow, failing or not to be asked, the local index renders them.
//
// The run is bounded twice: the local work by the hook budget (the service is
// not asked once it is spent), and every request by the hook's deadline. Both
// are measured on the monotonic clock, so a step of the wall clock can make
// the hook neither late at once nor never late.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "anchors/file_checks.hpp"
#include "base/command_error.hpp"
#include "base/pyjson.hpp"
#include "base/result.hpp"
#include "hooks/hook_input.hpp"
#include "service/sign_in.hpp"

namespace quorvanel {

struct SystemContext;

// Seconds of local work after which the service is no longer asked.
inline constexpr double default_hook_budget_seconds = 1.2;
// The longest a warnings request may take.
inline constexpr double edit_warnings_request_seconds = 2.0;
// Less time than this before the deadline starts no request.
inline constexpr double edit_warnings_least_seconds = 0.05;

inline constexpr std::string_view signed_out_notice_text =
    "Quorvanel: this device is signed out; run quorvanel init to get decision warnings.";

// QUORVANEL_HOOK_BUDGET as Python's float() reads a number, the whole text
// without surrounding blanks (0.8, 2, 1e-1, +1.5, nan, inf); the default for
// an absent, empty or unreadable text. Hexadecimal is not a number here.
double parse_hook_budget(const std::optional<std::string>& text);

// The files the tool call touches, in order, and whether it writes each:
// the file path of Read (read), Edit, Write, MultiEdit and NotebookEdit
// (written), the shell command's targets of Bash, the patch's files of
// apply_patch (written). Relative paths are joined to `folder`. A path that
// names another machine (or becomes one through `folder`) is kept as it
// reads but never looked up, so that no file-system call ever reaches a host
// an event names; the file checks pass over it. Empty for any other tool.
std::vector<FileTarget> tool_call_targets(const SystemContext& context, const HookInput& input,
                                          std::string_view folder);

// The request body of POST /api/v1/edit_warnings for one repository's checks.
JsonValue edit_warnings_request_body(const SystemContext& context, const std::vector<FileCheck>& checks,
                                     std::string_view tool_name, std::string_view session_id);

// One run of `hook claude-code tool`, `hook codex tool` or `hook codex
// pre-tool` over the event. Writes at most one answer line; what it said is
// recorded in the session's ledger only once the answer is out. Errors are
// those of the file checks, the counters, the local rendering, the ledger
// writes and "Could not deliver hook output."; a refused or failed service
// request is never one.
Expected<void, CommandError> run_tool_hook(SystemContext& context, const JsonValue& event, bool pre_tool,
                                           const ServiceClock& clock = system_service_clock());

}  // namespace quorvanel
