// The `watch` command the scheduled watcher runs every minute: one cycle
// keeps the event log tidy, runs the watch pass, starts a project digest at
// most once an hour, runs the unforced update check and prunes the record of
// delivered agent notices. Without --once it repeats every 60 s until a pass
// fails or an update has been staged.
#pragma once

#include <functional>
#include <string_view>

#include "base/parsed_args.hpp"
#include "watcher/watch_pass.hpp"

namespace quorvanel {

struct SystemContext;
struct UpdateCheckOutcome;
struct UpdateSettings;

inline constexpr std::string_view watcher_environment_invalid_text =
    "The watcher's environment file is missing or invalid; run quorvanel init again.";
// How long a digest check holds before the watcher starts the next one.
inline constexpr double watch_digest_interval_seconds = 3600.0;
inline constexpr double watch_cycle_seconds = 60.0;

// What one cycle calls, replaceable so that every step can be driven on its
// own; the defaults are the real ones.
struct WatchSteps {
    EpochClock clock = EpochClock(now_epoch_seconds);
    std::function<Expected<WatchPassCounters, CommandError>(SystemContext&)> pass;
    std::function<UpdateCheckOutcome(SystemContext&)> update_check;
};

// The real steps: the watch pass and the unforced update check.
WatchSteps default_watch_steps();

CommandResult run_watch_command(SystemContext& context, const ParsedArgs& args);
CommandResult run_watch_command_with(SystemContext& context, const ParsedArgs& args, const WatchSteps& steps);

// Applies the eight watcher variables the environment file holds as texts to
// the context's environment. ClientError when the file is missing,
// unreadable or not JSON; JSON of another kind than an object applies nothing.
Expected<void, CommandError> apply_watcher_environment_file(SystemContext& context, std::string_view path);

// Starts `digest --from-watcher` in the background when a Claude Code
// program is found, the last digest check is at least an hour old and a
// sign-in exists. Whether it was asked to start.
bool maybe_start_watcher_digest(SystemContext& context, double now);

// Drops from `notices.json` the delivered keys of notices no longer current,
// under the lock "notices" taken without waiting; a missing file stays
// missing. Never fails.
void prune_delivered_notices(SystemContext& context);

}  // namespace quorvanel
