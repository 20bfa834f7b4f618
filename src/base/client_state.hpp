// The Codex pause kept in the client state file "client.json": agent code
// asks whether Codex runs are paused, and `pause codex` sets the pause.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/command_error.hpp"
#include "base/result.hpp"

namespace quorvanel {

struct SystemContext;

inline constexpr std::string_view client_state_file_name = "client.json";

// The pause as a text for the user when Codex runs are paused, else none:
// "<reason>; until: quorvanel resume codex" for a pause without end, and
// "<reason>; resumes by itself in <N> h (or: quorvanel resume codex)" for one
// that ends later (N rounded up). An unreadable or damaged file, a missing
// reason and a pause whose time has passed give none. Never fails.
std::optional<std::string> codex_pause_state(const SystemContext& context);
// The same, judged at `now_epoch_seconds`.
std::optional<std::string> codex_pause_state_at(const SystemContext& context, double now_epoch_seconds);

// Pauses Codex runs for a number of hours (none: until resumed) with a
// reason, keeping every other member of "client.json", under the file's
// named lock; logs `codex_paused`. Fails with the errors of the lock and of
// the atomic write.
Expected<void, CommandError> pause_codex(const SystemContext& context, std::optional<double> hours,
                                         std::string_view reason);

}  // namespace quorvanel
