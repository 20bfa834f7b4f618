// The apply-update helper: the staged release itself, started detached by
// the process that staged it. It waits for that process to exit, checks that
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
// Whether the process has ended, asked without waiting; a process that no
// longer exists has ended.
ParentWait process_exit_state(std::uint32_t pid);
}  // namespace apply_update_platform

}  // namespace quorvanel
