// The apply-update helper: the staged release itself, started detached by
// the process that staged it. It waits for that process to exit (a process
// that started after the helper is never taken for it), checks that
// nothing changed meanwhile, self-tests against the user's state files, keeps
// the old executable as quorvanel.prev.exe in the state folder and renames a
// complete, flushed copy of itself over the installed executable, so that a
// kill at any point leaves the old or the new executable, never a mix.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/core.hpp"
#include "base/parsed_args.hpp"

namespace quorvanel {

// `apply-update --from V --parent PID --expect NAMES [--rollback]`: exit code
// 0, or a ClientError with the reason (recorded in update.json where the
// reason is a failed update).
CommandResult run_apply_update_command(SystemContext& context, const ParsedArgs& args);

// What the helper asks of the system beyond the context, replaceable in tests.
struct ApplyUpdateSystem {
    // The running executable's canonical path, or none.
    std::function<std::optional<std::string>()> running_executable;
    // Seconds on a monotonic clock (the parent's and the rename's
    // deadlines); the context's sleep is the pause between attempts.
    std::function<double()> now;
    // Renames the first path over the second; the error text on failure.
    std::function<Expected<void, std::string>(const std::string& from, const std::string& to)> rename_replacing;
    // When the helper itself started, as apply_update_platform counts
    // process starts; none when it cannot be read.
    std::function<std::optional<std::uint64_t>()> own_start;
};

ApplyUpdateSystem system_apply_update();

CommandResult run_apply_update_command_with(SystemContext& context, const ParsedArgs& args,
                                            const ApplyUpdateSystem& system);

// `--parent`: an optional "+" and decimal digits that fit 32 bits; anything
// else (or nothing) is 0.
std::uint32_t parse_parent_id(std::string_view text);

// ---- Platform bodies (apply_update_posix.cpp, apply_update_windows.cpp) -----
namespace apply_update_platform {
// The path with links and relative parts resolved; none when it cannot be.
std::optional<std::string> canonical_path(const std::string& path);
enum class ParentWait { exited, still_running, cannot_wait };
// A look at the process under an id: whether it has ended, asked without
// waiting (a process that no longer exists has ended), and, for one still
// running, when the process found under the id started; none when that
// cannot be read.
struct ProcessSeen {
    ParentWait state = ParentWait::cannot_wait;
    std::optional<std::uint64_t> started;
};
ProcessSeen process_exit_state(std::uint32_t pid);
// Process starts, in the platform's own count (clock ticks since boot on
// POSIX, the system time's 100 ns units on Windows): only comparable with
// each other. None when the start cannot be read.
std::optional<std::uint64_t> process_start_time(std::uint32_t pid);
std::optional<std::uint64_t> own_start_time();
}  // namespace apply_update_platform

}  // namespace quorvanel
