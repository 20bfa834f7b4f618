/*
 * Decides whether a hook should start an anchor refresh, and starts it. The check finds the
 * folder's repository among the kept roots and asks whether a refresh of that repository's remote
 * is held back at the current time. The launcher turns the present, non-empty values into option
 * pairs after "anchors sync" and hands the list to the context's background spawner.
 */
#include "hooks/anchors_sync_launcher.hpp"

#include <string_view>
#include <vector>

#include "hooks/edit_counters.hpp"
#include "hooks/repo_roots.hpp"

namespace quorvanel {

bool anchors_sync_wanted_in(const SystemContext& context, const std::optional<std::string>& folder) {
    // A hook with no folder, or an empty one, cannot be matched to a repository, so it starts the
    // sync.
    if (!folder || folder->empty()) return true;
    const ServiceClock& clock = system_service_clock();
    const std::optional<RepoRootInfo> repo = kept_folder_repo(context, *folder, clock);
    // No kept repository or no remote also gives true; only a remote that is held back at this
    // moment suppresses the sync.
    return !repo || !repo->remote || !anchors_refresh_held_back(context, *repo->remote, clock.epoch_seconds());
}

void spawn_anchors_sync(SystemContext& context, const std::optional<std::string>& remote,
                        const std::optional<std::string>& cwd, const std::optional<std::string>& transcript,
                        const std::optional<std::string>& session_id) {
    std::vector<std::string> arguments = {"anchors", "sync"};
    auto add = [&](std::string_view option, const std::optional<std::string>& value) {
        if (!value || value->empty()) return;
        arguments.emplace_back(option);
        arguments.push_back(*value);
    };
    add("--remote", remote);
    add("--cwd", cwd);
    add("--transcript", transcript);
    add("--session-id", session_id);
    (void)context.spawn_background(context, arguments);
}

}  // namespace quorvanel
