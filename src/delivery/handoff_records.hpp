// The handoff records in `handoffs.json`: one per agent session whose
// captures the service acknowledged, keyed by sign-in scope, agent word and
// session id joined by "|". Capture delivery moves a record forward after
// each acknowledged capture; the handoff pass reads the records to decide
// which sessions are due for a handoff.
//
// Every change runs under the named lock "handoffs.json" and writes the whole
// file atomically (also when nothing changed). The two updates of capture
// delivery then flush the file to disk, so that delivery may advance the
// cursor only after the handoff state is durable. The handoff pass reads the
// file without the lock and writes its outcomes only by compare-and-set, so
// that a capture that changed a record meanwhile always wins.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/command_error.hpp"
#include "base/core.hpp"
#include "base/pyjson.hpp"
#include "base/result.hpp"

namespace quorvanel {

inline constexpr std::string_view handoffs_file_name = "handoffs.json";

// The session a capture was made of.
struct HandoffSession {
    std::string session_id;
    // The session's transcript file.
    std::string path;
};

// Records an acknowledged capture whose last turn is `captured_turn`: when
// that turn lies after the record's `captured_turn`, adds the decisions,
// appends the actions (keeping the last 10) and sets the turn, the time, the
// path, agent, url, scope, credential generation (of the first saved sign-in
// with this scope, when there is one) and session id. A record that already
// covers the turn, or a stored value that is not an object, stays as it is.
// Errors: the lock, the write, and "Could not persist capture delivery state.".
Expected<void, CommandError> record_handoff_capture(SystemContext& context, std::string_view scope,
                                                    std::string_view url, bool is_codex, const HandoffSession& session,
                                                    std::int64_t captured_turn, std::int64_t decisions_added,
                                                    std::vector<JsonValue> actions);

// Records an acknowledged capture of turns first..last that carried saved
// progress: widens `incremental_from` and `progress_turn` to the range,
// lowers `captured_turn` below `incremental_from` and drops the actions after
// it, so that the next handoff covers the whole range again. Never creates a
// record. Errors as record_handoff_capture.
Expected<void, CommandError> record_handoff_progress(SystemContext& context, std::string_view scope, bool is_codex,
                                                     std::string_view session_id, std::int64_t first_turn,
                                                     std::int64_t last_turn);

// Stores `new_record` under the key only when the stored value is an object
// equal to `expected` (the same keys, values equal as Python compares them,
// key order ignored); otherwise the file keeps what it holds. Success does
// not say whether the record was stored. Errors: the lock and the write.
Expected<void, CommandError> update_handoffs_entry(SystemContext& context, std::string_view key,
                                                   const JsonObject& expected, JsonObject new_record);

// The order of `handoffs.json` entries newest first by `captured_at` (read as
// Python's float() reads it; 0.0 for a value that is not an object or holds
// none): true when a sorts before b. With a stable sort equal times keep
// their file order.
bool captured_at_sort_key(const JsonEntry& a, const JsonEntry& b);

}  // namespace quorvanel
