// Repair notices: short instructions to the developer about what the client cannot
// mend by itself (an update that could not be installed, hooks installed only
// in part, Codex hooks waiting for approval).
//
// Notices are never stored: build_notices works the current list out of the
// local state each time. What is stored, in `notices.json`, is which notice
// keys each agent has already shown, so that the hooks show each notice once
// per agent; a key that leaves the list and comes back is shown again.
// Everything here is best effort: an unreadable source adds nothing, and a
// busy lock means nothing is shown this time.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core.hpp"
#include "base/pyjson.hpp"

namespace quorvanel {

inline constexpr std::string_view notices_file_name = "notices.json";
inline constexpr std::string_view notices_lock_name = "notices";

struct Notice {
    std::string key;
    std::string text;

    friend bool operator==(const Notice&, const Notice&) = default;
};

enum class NoticeAgents {
    ClaudeCode = 0,
    Codex = 1,
    // Claude Code's notices first.
    Both = 2,
};

// Whether the per-user scheduled watcher is installed and enabled: it decides
// whether a failed update is retried on its own.
using WatcherInstalledProbe = std::function<bool(SystemContext& context)>;

// The probe of a run that knows no watcher: it answers "not installed",
// which gives the retry sentence that asks the developer to run the update.
bool watcher_not_known_installed(SystemContext& context);

// The probe build_notices and take_pending_notices use when their caller
// passes none: this thread's, set by a WatcherProbeScope, else
// watcher_not_known_installed. The watcher sits above the hooks, so the
// command line lends its probe to the hook handlers this way.
const WatcherInstalledProbe& current_watcher_probe();

class [[nodiscard]] WatcherProbeScope {
public:
    explicit WatcherProbeScope(WatcherInstalledProbe probe);
    ~WatcherProbeScope();
    WatcherProbeScope(const WatcherProbeScope&) = delete;
    WatcherProbeScope& operator=(const WatcherProbeScope&) = delete;

private:
    // The scope owns its probe; the thread keeps only its address, so
    // nothing is left for the thread's end to release.
    WatcherInstalledProbe probe_;
    const WatcherInstalledProbe* previous_;
};

// The current notices. Never fails.
std::vector<Notice> build_notices(SystemContext& context, NoticeAgents agents,
                                  const WatcherInstalledProbe& watcher_installed = current_watcher_probe());

// The message with the notices this agent (the context's) has not shown yet
// appended on lines of their own; records the current keys as shown.
std::string take_pending_notices(SystemContext& context, std::string_view message,
                                 const WatcherInstalledProbe& watcher_installed = current_watcher_probe());

// The notices, in list order, whose key is no text item of `shown`.
std::vector<Notice> undelivered_notices(const std::vector<Notice>& notices, const JsonArray& shown);

// True when the text is a version X.Y.Z above this client's own.
bool is_newer_client_version(std::string_view version);

// Whether at least one of the client's entries in Codex's hooks.json lacks
// Codex's approval in config.toml (neither trusted nor disabled there).
bool codex_hooks_need_approval(const SystemContext& context);

// The approval key Codex uses for a hook entry: "<hooks.json path>:<event
// key>:<group>:<entry>", quoted as a TOML basic string.
std::string codex_approval_key(std::string_view hooks_json_path, std::string_view codex_key, std::size_t group,
                               std::size_t entry);

// Whether config.toml approves (or disables) the entry under the quoted key.
bool codex_entry_needs_approval(std::string_view config_toml, std::string_view quoted_key);

}  // namespace quorvanel
