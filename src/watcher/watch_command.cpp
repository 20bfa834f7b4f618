/*
 * Runs the watch command's cycle. Each cycle tidies the log, runs the watch pass and logs its
 * counters, may start a background digest, and runs the unforced update check. It ends with
 * pruning delivered notices. The pass and the update check come from WatchSteps, so they can be
 * replaced, and the steps' clock feeds the digest timing. A staged update ends the command at
 * once. A failed pass ends it only after that cycle's update check and pruning have run.
 */
#include "watcher/watch_command.hpp"

#include <exception>
#include <set>
#include <string>
#include <vector>

#include "agents/discovery.hpp"
#include "base/client_state.hpp"
#include "base/core.hpp"
#include "base/file_status.hpp"
#include "base/locations.hpp"
#include "base/locks.hpp"
#include "base/logging.hpp"
#include "base/pyjson.hpp"
#include "base/state_files.hpp"
#include "hooks/repair_notices.hpp"
#include "service/sign_in.hpp"
#include "watcher/update_check.hpp"
#include "watcher/update_records.hpp"
#include "watcher/update_settings.hpp"
#include "watcher/watcher.hpp"
#include "watcher/watcher_install.hpp"

namespace quorvanel {

namespace {

// Only these members of the notices store are pruned; any other member is left as it is.
constexpr std::string_view notice_store_members[] = {"claude_code", "codex", "desktop"};

// Empty counters log nothing; each counter otherwise becomes one detail holding its decimal
// amount.
void log_pass_counters(const SystemContext& context, const WatchPassCounters& counters) {
    if (counters.empty()) return;
    std::vector<LogDetail> details;
    for (const auto& [word, amount] : counters) details.push_back({word, std::to_string(amount)});
    log_event(context, "watch_pass", details);
}

// The unforced update check; whatever escapes it is logged and the cycle
// goes on. True when a release was staged (this process must end now).
bool run_guarded_update_step(SystemContext& context, const WatchSteps& steps) {
    try {
        // Outcomes other than staged, including error and failed, let the cycle go on.
        return steps.update_check(context).kind == UpdateCheckOutcome::Kind::staged;
    } catch (...) {
        log_event(context, "update_error", {{"error", "panic"}});
        return false;
    }
}

}  // namespace

WatchSteps default_watch_steps() {
    WatchSteps steps;
    // The init-capture copies the steps' clock, so replacing steps.clock afterwards does not
    // change the clock this pass uses.
    steps.pass = [clock = steps.clock](SystemContext& context) { return run_watch_pass(context, clock); };
    steps.update_check = [](SystemContext& context) {
        // The settings are rebuilt on every check; false makes the check unforced, and its
        // progress text is thrown away.
        return check_for_update(context, load_update_settings(context), false, [](std::string_view) {});
    };
    return steps;
}

Expected<void, CommandError> apply_watcher_environment_file(SystemContext& context, std::string_view path) {
    auto value = read_json_file(path);
    if (!value) return client_error(std::string(watcher_environment_invalid_text));
    const JsonObject* object = value->if_object();
    if (!object) return {};
    // Only the listed names are read, and a member that is not text is passed over; names absent
    // from the file leave the environment as it was.
    for (auto name : watcher_environment_file_names) {
        const JsonValue* member = json_object_get(*object, name);
        const std::string* text = member ? member->if_string() : nullptr;
        if (text) env_set(context, name, *text);
    }
    return {};
}

bool maybe_start_watcher_digest(SystemContext& context, double now) {
    if (!find_claude_cli(context)) return false;
    const JsonObject state = read_client_state(context);
    const double last = client_state_number(json_object_get(state, "digest_checked_epoch"));
    // The test is negated so that any failing comparison, such as one involving NaN, counts as not
    // due.
    if (!(now - last >= watch_digest_interval_seconds)) return false;
    if (load_sign_ins(context).empty()) return false;
    // A digest that cannot start now is simply tried on a later cycle.
    (void)context.spawn_background(context, {"digest", "--from-watcher"});
    return true;
}

void prune_delivered_notices(SystemContext& context) {
    // The current notices are built before any file or lock is touched; their keys decide what
    // stays.
    std::vector<Notice> notices = build_notices(context, NoticeAgents::Both, watcher_is_installed);
    const std::string path = state_file_path(context, notices_file_name);
    // A missing file has no modification time, so nothing is created.
    if (!file_modified_epoch_seconds(path)) return;
    auto lock = state_lock(context, notices_lock_name, LockMode::Try);
    // Returns both when the lock is held elsewhere and when taking it fails.
    if (!lock || !*lock) return;
    std::set<std::string, std::less<>> current;
    for (const auto& notice : notices) current.insert(notice.key);
    JsonObject store = read_json_object_file(path);
    bool changed = false;
    for (auto name : notice_store_members) {
        const JsonValue* member = json_object_get(store, name);
        const JsonArray* items = member ? member->if_array() : nullptr;
        if (!items) continue;
        JsonArray kept;
        for (const auto& item : *items) {
            const std::string* key = item.if_string();
            // Items that are not text are dropped along with stale keys.
            if (key && current.contains(*key)) kept.push_back(item);
        }
        if (kept.size() == items->size()) continue;
        changed = true;
        // An emptied list removes its member instead of leaving an empty array.
        if (kept.empty()) {
            json_object_remove(store, name);
        } else {
            json_object_insert(store, name, JsonValue(std::move(kept)));
        }
    }
    // Written only when some list shrank; a failed write is ignored and retried by a later cycle.
    if (changed) (void)write_json_file_atomic(path, JsonValue(std::move(store)));
}

CommandResult run_watch_command(SystemContext& context, const ParsedArgs& args) {
    return run_watch_command_with(context, args, default_watch_steps());
}

CommandResult run_watch_command_with(SystemContext& context, const ParsedArgs& args, const WatchSteps& steps) {
    // The environment file is applied once, before the first cycle, so every cycle sees the same
    // variables.
    if (auto file = args.option("--environment-file")) {
        if (auto applied = apply_watcher_environment_file(context, *file); !applied) {
            return unexpected(applied.error());
        }
    }
    const bool once = args.has_flag("--once");
    for (;;) {
        maintain_client_log(context);
        auto pass = steps.pass(context);
        if (pass) log_pass_counters(context, *pass);
        (void)maybe_start_watcher_digest(context, steps.clock());
        if (run_guarded_update_step(context, steps)) {
            // A staged update ends the command before pruning, but a failed pass still reports its
            // error.
            if (!pass) return unexpected(pass.error());
            return 0;
        }
        try {
            prune_delivered_notices(context);
        } catch (...) {
            // Pruning is housekeeping: the next cycle does it again.
        }
        // The pass error is returned only after the update check and pruning ran, so a failing
        // pass still lets an update be staged.
        if (!pass) return unexpected(pass.error());
        if (once) return 0;
        context.sleep(watch_cycle_seconds);
    }
}

}  // namespace quorvanel
