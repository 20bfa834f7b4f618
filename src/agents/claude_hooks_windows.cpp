// Hook entries on Windows: Claude Code runs hook commands with PowerShell,
// and backup names carry the local time.
#include <windows.h>

#include <cstdio>

#include "agents/claude_hooks.hpp"

namespace quorvanel {

HookShell platform_hook_shell() { return HookShell::PowerShell; }

namespace claude_hooks_platform {

std::string local_backup_stamp() {
    SYSTEMTIME local{};
    ::GetLocalTime(&local);
    char text[32];
    std::snprintf(text, sizeof text, "%04u%02u%02u-%02u%02u%02u", static_cast<unsigned>(local.wYear),
                  static_cast<unsigned>(local.wMonth), static_cast<unsigned>(local.wDay),
                  static_cast<unsigned>(local.wHour), static_cast<unsigned>(local.wMinute),
                  static_cast<unsigned>(local.wSecond));
    return text;
}

}  // namespace claude_hooks_platform

}  // namespace quorvanel
