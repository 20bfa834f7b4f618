/*
 * Keeps one entry per scope, agent and session in the capture issues state file, which is read and
 * rewritten whole while its state lock is held. A reason replaces the session's entry, and no
 * reason removes it. The manual-recovery flag comes from the capture backoff for two of the
 * reasons, and the notified flag carries over only from a matching stored entry.
 */
#include "capture/capture_issues.hpp"

#include <string>

#include "base/locations.hpp"
#include "base/locks.hpp"
#include "base/pyjson.hpp"
#include "base/state_files.hpp"
#include "capture/capture_backoff.hpp"
#include "service/sign_in.hpp"

namespace quorvanel {

Expected<void, CommandError> update_capture_context_issue(const SystemContext& context, std::string_view scope_key,
                                                          std::string_view agent_word, std::string_view session_id,
                                                          const std::optional<std::string_view>& reason) {
    // The key joins the three parts with "|": scope "s1", agent "claude" and session "abc" give
    // "s1|claude|abc".
    const std::string key = std::string(scope_key) + "|" + std::string(agent_word) + "|" + std::string(session_id);
    const std::string path = state_file_path(context, capture_issues_file_name);
    // The lock is waited for and kept until the function returns, so no other process can change
    // the file between this read and the write below.
    auto lock = state_lock(context, capture_issues_file_name, LockMode::Wait);
    if (!lock) return unexpected(lock.error());
    JsonObject issues = read_json_object_file(path);

    if (!reason) {
        json_object_remove(issues, key);
    } else {
        bool manual_required = false;
        // Only these two reasons ask the backoff; every other reason stores manual_required as
        // false.
        if (*reason == "cli_missing" || *reason == "not_logged_in") {
            const double now = system_service_clock().epoch_seconds();
            // The second argument is true only for the agent word "codex".
            manual_required = check_capture_backoff(context, agent_word == "codex", scope_key, session_id, now)
                                  .verdict == BackoffVerdict::RecoveryRequired;
        }
        bool notified = false;
        if (const JsonValue* stored = json_object_get(issues, key); stored != nullptr && stored->is_object()) {
            const JsonObject& old = stored->as_object();
            const JsonValue* old_reason = json_object_get(old, "reason");
            const JsonValue* old_manual = json_object_get(old, "manual_required");
            const JsonValue* old_notified = json_object_get(old, "notified");
            // Notified stays true only when the stored reason, the stored manual flag and a stored
            // notified of exactly true all match. Any change resets it to false, so the hooks show
            // the issue again.
            notified = old_reason != nullptr && old_reason->is_string() && old_reason->as_string() == *reason &&
                       old_manual != nullptr && json_values_equal(*old_manual, JsonValue(manual_required)) &&
                       old_notified != nullptr && json_values_equal(*old_notified, JsonValue(true));
        }
        // The new entry holds exactly these five members.
        json_object_insert(issues, key,
                           JsonValue(json_object_from_entries({
                               {"agent", JsonValue(agent_word)},
                               {"session", JsonValue(session_id)},
                               {"reason", JsonValue(*reason)},
                               {"manual_required", JsonValue(manual_required)},
                               {"notified", JsonValue(notified)},
                           })));
    }
    // The file is written on both branches, even when the removed key was absent.
    auto written = write_json_file_atomic(path, JsonValue(std::move(issues)));
    if (!written) return unexpected(written.error());
    return {};
}

}  // namespace quorvanel
