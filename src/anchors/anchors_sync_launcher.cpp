/*
 * Starts `anchors sync` as a background process with only the options that have a non-empty value.
 * The result of the start is discarded, so the caller neither waits for the sync nor fails when it
 * cannot be started.
 */
#include "anchors/anchors_sync_launcher.hpp"

#include <string_view>
#include <vector>

namespace quorvanel {

void spawn_anchors_sync(SystemContext& context, const std::optional<std::string>& remote,
                        const std::optional<std::string>& cwd, const std::optional<std::string>& transcript,
                        const std::optional<std::string>& session_id) {
    std::vector<std::string> arguments = {"anchors", "sync"};
    auto add = [&](std::string_view option, const std::optional<std::string>& value) {
        // An absent or empty value drops both the flag and its value, which the sync command
        // treats the same.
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
