/*
 * Routes each of the watcher's three operations to the back end of the scheduler
 * detect_watcher_scheduler picks at the moment of the call; no choice is stored between calls.
 */
#include "watcher/watcher_install.hpp"

#include "base/locations.hpp"
#include "base/pypath.hpp"
#include "watcher/unit_files.hpp"
#include "watcher/watcher.hpp"
#include "watcher/windows_task.hpp"

namespace quorvanel {

Expected<std::string, CommandError> install_watcher(SystemContext& context) {
    // The writes below report their own failures.
    ensure_private_dir(state_dir(context));
    switch (detect_watcher_scheduler(context)) {
        case WatcherScheduler::Launchd:
            return install_launchd_watcher(context);
        case WatcherScheduler::SystemdUserTimer:
            return install_systemd_watcher(context);
        case WatcherScheduler::WindowsTaskScheduler:
            break;
    }
    // Reached by the Windows case and by any value outside the three enumerators.
    return install_windows_watcher(context);
}

bool watcher_is_installed(SystemContext& context) {
    switch (detect_watcher_scheduler(context)) {
        case WatcherScheduler::Launchd:
            // For launchd and systemd only the definition file is checked, not the scheduler's own
            // state; the Windows check also asks Task Scheduler.
            return path_exists(launchd_plist_path(context));
        case WatcherScheduler::SystemdUserTimer:
            return path_exists(systemd_timer_unit_path(context));
        case WatcherScheduler::WindowsTaskScheduler:
            break;
    }
    return windows_watcher_is_installed(context);
}

Expected<std::optional<std::string>, CommandError> remove_watcher(SystemContext& context) {
    switch (detect_watcher_scheduler(context)) {
        case WatcherScheduler::Launchd:
            return remove_launchd_watcher(context);
        case WatcherScheduler::SystemdUserTimer:
            return remove_systemd_watcher(context);
        case WatcherScheduler::WindowsTaskScheduler:
            break;
    }
    return remove_windows_watcher(context);
}

}  // namespace quorvanel
