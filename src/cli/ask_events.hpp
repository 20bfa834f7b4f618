// The check that stands between Codex's answer to `ask` and the user: the
// answer of a `codex exec --json` run is shown only when its event stream
// proves that Codex completed a full read of this project's context through
// the service's `context_for` tool before it answered.
//
// The stream is read as a strict state machine (waiting, thread started, in
// turn, turn completed); anything it does not expect withholds the answer
// with a fixed sentence rather than guessing what Codex meant.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvanel {

inline constexpr std::string_view ask_invalid_stream_text = "Codex returned an invalid event stream.";
inline constexpr std::string_view ask_events_after_turn_text = "Codex returned events after the completed turn.";
inline constexpr std::string_view ask_unsupported_sequence_text = "Codex returned an unsupported event sequence.";
inline constexpr std::string_view ask_turn_not_completed_text = "Codex did not complete the turn successfully.";
inline constexpr std::string_view ask_incomplete_item_text = "Codex returned an incomplete item.";
inline constexpr std::string_view ask_unsupported_item_sequence_text = "Codex returned an unsupported item sequence.";
inline constexpr std::string_view ask_incomplete_event_text = "Codex returned an incomplete event.";
inline constexpr std::string_view ask_item_without_id_text = "Codex returned an item without an id.";
inline constexpr std::string_view ask_repeated_item_text = "Codex repeated a completed item.";
inline constexpr std::string_view ask_item_without_type_text = "Codex returned an item without a type.";
inline constexpr std::string_view ask_context_read_failed_text =
    "The Quorvanel context read failed. The response was withheld.";
inline constexpr std::string_view ask_no_full_read_text =
    "No full Quorvanel context read for this project preceded the answer. The response was withheld.";

// The answer text of Codex's standard output (already valid UTF-8), or the
// sentence that says why it is withheld. The workspace slug and the project
// name are compared byte for byte. No side effects.
Expected<std::string, std::string> validate_ask_events(std::string_view output, std::string_view workspace_slug,
                                                       std::string_view project_name);

}  // namespace quorvanel
