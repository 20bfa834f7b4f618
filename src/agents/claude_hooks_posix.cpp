// Hook entries on POSIX systems: Claude Code runs hook commands with its
// default shell, and backup names carry the local time.
#include <time.h>

#include <cstdio>

#include "agents/claude_hooks.hpp"

namespace quorvanel {

HookShell platform_hook_shell() { return HookShell::Posix; }

namespace claude_hooks_platform {

std::string local_backup_stamp() {
    const time_t now = ::time(nullptr);
    struct tm local {};
    if (::localtime_r(&now, &local) == nullptr) return "00000000-000000";
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02d-%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

}  // namespace claude_hooks_platform

}  // namespace quorvanel
