// The hook an agent runs when the person submits a prompt. Its answer brings
// the service back into the turn: what became of background captures, the
// context of the tasks the prompt names with `#handle` (linking the session
// to the first one the service accepts), or else the prompt's automatic
// context, and the pending notices for the person.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/command_error.hpp"
#include "base/core.hpp"
#include "base/pyjson.hpp"
#include "base/result.hpp"

namespace quorvanel {

inline constexpr std::size_t max_task_handles = 3;
inline constexpr double link_request_seconds = 8.0;

inline constexpr std::string_view automatic_context_failed_text =
    "Quorvanel's automatic context could not be checked for this request. This hook failure does not establish "
    "that MCP is unavailable. Before answering about the project, discover Quorvanel tools if needed and call "
    "context_for or search. If that read fails, report the actual error and stop the project answer; do not "
    "assume there are no prior decisions.";
inline constexpr std::string_view consultation_reminder_text =
    "Complete the Quorvanel read before the substantive answer. A hook reminder, local file or capture receipt "
    "is not a completed read. If the tool is not visible, discover Quorvanel tools first. If consultation fails, "
    "report the actual error and stop the project answer; never infer an outage without attempting the read.";

// The task handles a prompt names ("#abc-12"), lower-cased, without repeats,
// at most three, in the order they appear.
std::vector<std::string> find_task_handles(std::string_view prompt);

// "N tokens" for a text of that many characters (a quarter of them), or
// "N.Nk tokens" from 4000 characters on.
std::string token_estimate_text(std::size_t characters);

// Prints the UserPromptSubmit answer: the two context texts joined, the
// message with the pending notices appended. Nothing is printed when both
// end up empty. Whether an answer was printed, or "Could not deliver hook
// output.".
Expected<bool, CommandError> write_prompt_hook_output(SystemContext& context, std::string_view first_context,
                                                      std::string_view second_context, std::string_view message);

// `hook <agent> prompt`. Prints at most one answer.
Expected<void, CommandError> run_prompt_hook(SystemContext& context, const JsonValue& event);

}  // namespace quorvanel
