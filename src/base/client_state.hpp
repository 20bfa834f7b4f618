// The client state file "client.json": several commands each own a few of
// its members (the watch pass, `init`, the digest run, the Codex pause), so
// every writer changes only its own members in one read-modify-write under
// the file's named lock, and readers never lock. The Codex pause lives here
// too: agent code asks whether Codex runs are paused, `pause codex` sets the
// pause and `resume codex` lifts it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/command_error.hpp"
#include "base/pyjson.hpp"
#include "base/result.hpp"

namespace quorvanel {

struct SystemContext;

inline constexpr std::string_view client_state_file_name = "client.json";

// The file's object for a reader that takes no lock: anything but an object
// (missing, unreadable, not JSON, another kind) is an empty object.
JsonObject read_client_state(const SystemContext& context);

// The one way to change the file: takes the lock "client.json" (waiting),
// reads the file again, lets `change` set or remove its own members (every
// other member keeps its value and place; a file that was not an object is
// replaced by what `change` sets) and writes the object atomically. Fails
// with "Could not safely lock local state." or "Could not safely write local
// state.", leaving the file as it was.
Expected<void, CommandError> update_client_state(const SystemContext& context,
                                                 const std::function<void(JsonObject& state)>& change);

// A time member such as `installed_at_epoch` or `digest_checked_epoch`, read
// leniently because older clients and hand edits stored them in other
// shapes: a boolean 1 or 0, a number by value, a text holding a decimal
// number (white space around it ignored); anything else 0.
double client_state_number(const JsonValue* value);

// A value of the `settled` and `unlisted` maps: a boolean 1 or 0, an integer
// or float by value; none for anything else (texts never match).
std::optional<double> client_state_map_number(const JsonValue* value);

// Hours as the pause shows and logs them: the shortest decimal text that
// reads back as the same number, never with an exponent ("2", "1.5",
// "0.000000001"; "inf" for infinity).
std::string pause_hours_text(double hours);

// The pause as a text for the user when Codex runs are paused, else none:
// "<reason>; until: quorvanel resume codex" for a pause without end, and
// "<reason>; resumes by itself in <N> h (or: quorvanel resume codex)" for one
// that ends later (N rounded up). An unreadable or damaged file, a missing
// reason and a pause whose time has passed give none. Never fails.
std::optional<std::string> codex_pause_state(const SystemContext& context);
// The same, judged at `now_epoch_seconds`.
std::optional<std::string> codex_pause_state_at(const SystemContext& context, double now_epoch_seconds);

// Pauses Codex runs for a number of hours (none: until resumed) with a
// reason, keeping every other member of "client.json"; logs `codex_paused`
// once the pause is written. Fails with the errors of update_client_state
// (nothing logged then).
Expected<void, CommandError> pause_codex(const SystemContext& context, std::optional<double> hours,
                                         std::string_view reason);

// Lifts the pause: removes `codex_paused_until` and `codex_paused_reason`,
// writing the file back also when neither was there. Fails with the errors
// of update_client_state.
Expected<void, CommandError> resume_codex(const SystemContext& context);

}  // namespace quorvanel
