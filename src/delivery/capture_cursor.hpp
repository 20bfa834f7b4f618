// How far each session is captured: the cursor file cursors.json, one entry
// per sign-in scope, agent and session, and the turn numbers the capture
// code reads from the extractor's output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/command_error.hpp"
#include "base/core.hpp"
#include "base/pyjson.hpp"
#include "base/result.hpp"

namespace quorvanel {

// Where the capture cursors live: QUORVANEL_STATE normalised when it is set
// and not empty (it names the cursor file itself, and its folder is the state
// folder), else the state file "cursors.json".
std::string cursors_file_path(const SystemContext& context);

// One stored cursor, written with its members in this order.
struct CaptureCursor {
    // The last turn the service acknowledged; 0 when nothing is captured.
    std::int64_t last_turn = 0;
    // Always 1; an entry of any other format reads as no cursor.
    std::int64_t format = 1;
    // When it was written, "YYYY-MM-DDTHH:MM:SSZ".
    std::string at;

    JsonValue to_json() const;
};

// The key of a session's cursor: the first part (a sign-in scope key), the
// agent word and the session id joined by "|", nothing escaped.
std::string capture_cursor_key(std::string_view first_part, std::string_view agent, std::string_view session_id);

// The session's cursor, 0 when none is stored. A missing, unreadable or
// damaged file reads as holding no cursor; this never fails. A stored
// negative value is returned as it is.
std::int64_t read_capture_cursor(const SystemContext& context, std::string_view first_part, std::string_view agent,
                                 std::string_view session_id);

// Sets the session's cursor to `last_turn` (set, not raised) under the
// file's named lock, keeping every other member as it is. A file that exists
// but does not read as a JSON object is left untouched and the write is
// refused: replacing it would drop every other session's cursor, and those
// sessions would be extracted and sent again from their first turn.
// Errors (kind Error): "Could not safely lock local state.", "Could not
// safely write local state.".
Expected<void, CommandError> write_capture_cursor(const SystemContext& context, std::string_view first_part,
                                                  std::string_view agent, std::string_view session_id,
                                                  std::int64_t last_turn);

// A positive turn number from the extractor's output: a JSON integer above
// 0, or a text such as "12", "+12" or " ##12 " (white space, then any "#"
// signs, then an optional "+" and digits) whose value is above 0 and fits 64
// bits unsigned. None for anything else: floats, booleans, "-5", "1.0".
std::optional<std::uint64_t> json_turn_number(const JsonValue* value);

}  // namespace quorvanel
