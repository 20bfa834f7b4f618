// Starts `anchors sync` as a detached background worker, so that the hooks
// that want the anchor index refreshed never wait for the service.
#pragma once

#include <optional>
#include <string>

#include "base/core.hpp"

namespace quorvanel {

// Whether a hook working in the folder starts the sync for a refresh alone:
// not while a refresh of the folder's repository failed less than a minute
// ago (a sync would only fail again). The repository comes from the kept
// roots alone, so that this costs no git run; when they do not tell, the sync
// is started.
bool anchors_sync_wanted_in(const SystemContext& context, const std::optional<std::string>& folder);

// Starts the program itself as "anchors sync", followed by "--remote",
// "--cwd", "--transcript" and "--session-id" with their values, in this order,
// each only when its value is present and not empty. Neither waits for the
// worker nor reports whether it started: a missed refresh is made up by the
// next one.
void spawn_anchors_sync(SystemContext& context, const std::optional<std::string>& remote,
                        const std::optional<std::string>& cwd, const std::optional<std::string>& transcript,
                        const std::optional<std::string>& session_id);

}  // namespace quorvanel
