// `status`: one report of what is set up on this machine for a repository and
// how far its latest agent session is captured.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/parsed_args.hpp"
#include "base/pyjson.hpp"
#include "delivery/outbox_delivery.hpp"
#include "watcher/update_settings.hpp"

namespace quorvanel {

struct SystemContext;

// Prints the report; NotSignedIn without an answering sign-in, and the errors
// of the sections that cannot be reported in a line.
CommandResult run_status_command(SystemContext& context, const ParsedArgs& args);
// The same with the time (epoch seconds) taken from `now`.
CommandResult run_status_command(SystemContext& context, const ParsedArgs& args, const EpochClock& now);

// The client version and update lines (at most four) for these settings and
// update.json object, at the time `now` (epoch seconds).
std::vector<std::string> update_status_lines(const SystemContext& context, const UpdateSettings& settings,
                                             const JsonObject& state, bool automatic_off, double now);

// An age in seconds as "just now", "N min ago", "N h ago" or "N days ago".
std::string relative_age_text(double seconds);

// The device (else the token) name in an answer of GET /api/v1/me; "None"
// when there is none.
std::string device_display_name(const JsonValue& me);

}  // namespace quorvanel
