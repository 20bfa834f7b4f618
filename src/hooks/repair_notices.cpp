/*
 * Works out the repair notices from local state each time and hands each agent only the ones it
 * has not shown yet. build_notices takes an update notice from the update state file, then hook
 * notices per agent. For Claude Code the count comes from inspect_claude_hooks; for Codex, the
 * client's own entries are counted in hooks.json and their approval is checked in config.toml.
 * take_pending_notices builds the list for the context's agent and, under a try-lock on
 * notices.json, drops the keys already recorded for that agent, records the current keys and
 * appends the rest to the message. A thread-local pointer holds the probe of the innermost
 * WatcherProbeScope, and each scope restores the outer one when it ends.
 */
#include "hooks/repair_notices.hpp"

#include <cctype>
#include <optional>
#include <utility>

#include "agents/claude_hooks.hpp"
#include "agents/codex_hooks.hpp"
#include "agents/discovery.hpp"
#include "base/locations.hpp"
#include "base/locks.hpp"
#include "base/pypath.hpp"
#include "base/safe_files.hpp"
#include "base/state_files.hpp"
#include "base/version.hpp"
#include "service/update_hints.hpp"

namespace quorvanel {

namespace {

constexpr std::string_view codex_hook_marker = " hook codex ";
// Closes the update notice when auto-update is off, or when the probe does not report the watcher
// as installed.
constexpr std::string_view retry_by_hand_text = "Run quorvanel update to retry after fixing it.";
constexpr std::string_view retry_by_watcher_text =
    "The watcher will retry automatically; run quorvanel update to retry now.";
constexpr std::string_view codex_trust_text =
    "Quorvanel's Codex hooks need your approval. Open /hooks in Codex, or Review hooks in the app, and approve "
    "Quorvanel's hooks.";

// The four events whose hooks count for "installed in part"; Codex's
// PreToolUse is left out, Claude Code has no such hook.
constexpr std::size_t main_event_count = 4;

// The two agents share this text. Only the notice key tells them apart in notices.json.
std::string hooks_need_setup_text(std::string_view agent_name) {
    return "Quorvanel's hooks for " + std::string(agent_name) +
           " need setup. Run quorvanel init to install the missing hooks.";
}

// The folder the running program sits in, as the developer reads paths: the
// client may live in ~/.local/bin or under the local application-data folder,
// and the notice must name the one that actually refused the update.
std::string program_folder_for_display(const SystemContext& context) {
    // The folder and the home are both turned to forward slashes first, so display_path_for_home
    // compares them in the same form.
    const std::string folder = path_dirname(to_forward_slashes(context.program_path));
    return display_path_for_home(folder, to_forward_slashes(home_dir(context)));
}

// Gives a notice only when the update state records update_not_writable for a version newer than
// this client. The key carries the version, so "update_not_writable:2.4.0" and a later
// "update_not_writable:2.5.0" are different keys, and the newer failure is shown even after the
// older one was.
std::optional<Notice> update_notice(SystemContext& context, const WatcherInstalledProbe& watcher_installed) {
    const JsonObject update = read_json_object_file(state_file_path(context, update_state_file_name));
    const JsonValue* version = json_object_get(update, "result_version");
    const JsonValue* result = json_object_get(update, "result");
    if (version == nullptr || !version->is_string()) return std::nullopt;
    if (result == nullptr || !result->is_string() || result->as_string() != "update_not_writable") return std::nullopt;
    if (!is_newer_client_version(version->as_string())) return std::nullopt;
    // The probe is called only when auto-update is on and the function is not empty. An empty
    // std::function counts as not installed instead of throwing bad_function_call.
    const bool retried_by_watcher = !auto_update_disabled(context) && watcher_installed && watcher_installed(context);
    return Notice{
        "update_not_writable:" + version->as_string(),
        "Quorvanel could not install " + version->as_string() + ". Restore your account's write access to " +
            program_folder_for_display(context) + ". " +
            std::string(retried_by_watcher ? retry_by_watcher_text : retry_by_hand_text),
    };
}

// Codex's hooks.json as an object, or none when it cannot be read (a missing
// file reads as an empty object).
std::optional<JsonObject> read_codex_hooks(const SystemContext& context) {
    // A read that fails gives none, so no Codex notice is built from a file that could not be
    // read.
    auto settings = read_claude_settings_for_update(codex_hooks_json_path(context));
    if (!settings) return std::nullopt;
    const JsonValue* hooks = json_object_get(*settings, "hooks");
    // A file without a hooks object counts as having no hooks. That gives zero configured events,
    // and so no Codex notice at all.
    if (hooks == nullptr || !hooks->is_object()) return JsonObject();
    return hooks->as_object();
}

// The "hooks" array of a group, when the group is an object that has one.
const JsonArray* group_entries(const JsonValue& group) {
    const JsonObject* object = group.if_object();
    if (object == nullptr) return nullptr;
    const JsonValue* entries = json_object_get(*object, "hooks");
    return entries != nullptr ? entries->if_array() : nullptr;
}

// True as soon as any group of the event holds an entry recognised as the client's own. Groups
// without a hooks array are skipped rather than failing the check.
bool event_holds_own_entry(const JsonObject& hooks, std::string_view event) {
    const JsonValue* groups = json_object_get(hooks, event);
    if (groups == nullptr || !groups->is_array()) return false;
    for (const JsonValue& group : groups->as_array()) {
        const JsonArray* entries = group_entries(group);
        if (entries == nullptr) continue;
        for (const JsonValue& entry : *entries) {
            if (is_own_hook_command(entry, codex_hook_marker)) return true;
        }
    }
    return false;
}

// Zero configured events means the hooks are not installed at all, so nothing is added, not even
// the approval notice. One to three events gives the setup notice. For example, own Codex entries
// under two of the main events give configured 2 and the key "hooks:codex".
void add_agent_notices(SystemContext& context, bool codex, std::vector<Notice>& notices) {
    std::size_t configured = 0;
    if (!codex) {
        // A failed inspection adds nothing. Otherwise the size of the inspection is taken as the
        // configured count.
        auto inspection = inspect_claude_hooks(context);
        if (!inspection) return;
        configured = inspection->size();
    } else {
        auto hooks = read_codex_hooks(context);
        if (!hooks) return;
        for (const CodexHookRow& row : codex_hook_table) {
            // PreToolUse is skipped so that the count is measured against main_event_count.
            if (row.event == "PreToolUse") continue;
            if (event_holds_own_entry(*hooks, row.event)) ++configured;
        }
    }
    if (configured == 0) return;
    if (configured < main_event_count) {
        notices.push_back(codex ? Notice{"hooks:codex", hooks_need_setup_text("Codex")}
                                : Notice{"hooks:claude_code", hooks_need_setup_text("Claude Code")});
    }
    // The approval notice can come together with the setup notice. It is only checked once at
    // least one own Codex entry exists.
    if (codex && codex_hooks_need_approval(context)) notices.push_back(Notice{"trust:codex", std::string(codex_trust_text)});
}

// Drops every whitespace byte before searching, so "enabled = false" matches "enabled=false".
// isspace gets the byte as unsigned char because a negative char is undefined for it.
bool contains_after_removing_whitespace(std::string_view text, std::string_view needle) {
    std::string squeezed;
    squeezed.reserve(text.size());
    for (char c : text) {
        if (!std::isspace(static_cast<unsigned char>(c))) squeezed.push_back(c);
    }
    return squeezed.find(needle) != std::string::npos;
}

// A newline goes before a notice only when something precedes it, so an empty message gives no
// leading blank line.
std::string join_lines(std::string_view message, const std::vector<Notice>& shown) {
    std::string out(message);
    for (const Notice& notice : shown) {
        if (!out.empty()) out.push_back('\n');
        out += notice.text;
    }
    return out;
}

}  // namespace

bool watcher_not_known_installed(SystemContext&) { return false; }

namespace {

// The probe of the innermost WatcherProbeScope of this thread, if any.
constinit thread_local const WatcherInstalledProbe* thread_watcher_probe = nullptr;

}  // namespace

// A scope that holds an empty function also falls back to the not-known probe, so callers always
// get something they can call. The function-local static lives until the program ends, so the
// returned reference stays valid.
const WatcherInstalledProbe& current_watcher_probe() {
    static const WatcherInstalledProbe not_known = watcher_not_known_installed;
    return thread_watcher_probe != nullptr && *thread_watcher_probe ? *thread_watcher_probe : not_known;
}

// The outer pointer is saved before the thread's pointer moves to this scope's own probe. Nested
// scopes therefore have to end in reverse order, on the thread that made them.
WatcherProbeScope::WatcherProbeScope(WatcherInstalledProbe probe)
    : probe_(std::move(probe)), previous_(thread_watcher_probe) {
    thread_watcher_probe = &probe_;
}

WatcherProbeScope::~WatcherProbeScope() { thread_watcher_probe = previous_; }

// If either version cannot be parsed, the answer is false, so a damaged update state never raises
// an update notice.
bool is_newer_client_version(std::string_view version) {
    auto candidate = parse_version_triple(version);
    auto own = parse_version_triple(client_version);
    return candidate && own && *candidate > *own;
}

// Backslashes and double quotes are escaped so the key is a TOML basic string. For example, path
// C:\h\hooks.json, key pre, group 0 and entry 1 give "C:\\h\\hooks.json:pre:0:1" with the
// surrounding quotes.
std::string codex_approval_key(std::string_view hooks_json_path, std::string_view codex_key, std::size_t group,
                               std::size_t entry) {
    const std::string key = std::string(hooks_json_path) + ":" + std::string(codex_key) + ":" +
                            std::to_string(group) + ":" + std::to_string(entry);
    std::string quoted = "\"";
    for (char c : key) {
        if (c == '\\') {
            quoted += "\\\\";
        } else if (c == '"') {
            quoted += "\\\"";
        } else {
            quoted.push_back(c);
        }
    }
    quoted.push_back('"');
    return quoted;
}

// This is a text search, not a TOML parse. Only the first occurrence of the key is considered, and
// a key absent from the text needs approval. If the rest of that line holds a brace, the entry is
// an inline table and only that line counts; otherwise the section runs to the next line that
// starts with '['. Either trusted_hash or enabled=false (with any spacing) in that section counts
// as handled.
bool codex_entry_needs_approval(std::string_view config_toml, std::string_view quoted_key) {
    const auto found = config_toml.find(quoted_key);
    if (found == std::string_view::npos) return true;
    const std::string_view rest = config_toml.substr(found + quoted_key.size());
    const std::string_view line = rest.substr(0, rest.find('\n'));
    std::string_view section;
    if (line.find('{') != std::string_view::npos) {
        section = line;
    } else {
        // The table runs until the next line that opens another one.
        section = rest.substr(0, rest.find("\n["));
    }
    if (section.find("trusted_hash") != std::string_view::npos) return false;
    if (contains_after_removing_whitespace(section, "enabled=false")) return false;
    return true;
}

// An unreadable hooks.json gives false. g and e are positions in the stored arrays, counting
// skipped groups and foreign entries, so they name the entry's place in the file. The check stops
// at the first own entry that needs approval.
bool codex_hooks_need_approval(const SystemContext& context) {
    auto hooks = read_codex_hooks(context);
    if (!hooks) return false;
    const std::string config = read_codex_home_file(context, "config.toml");
    const std::string hooks_path = codex_hooks_json_path(context);
    for (const CodexHookRow& row : codex_hook_table) {
        const JsonValue* groups = json_object_get(*hooks, row.event);
        if (groups == nullptr || !groups->is_array()) continue;
        const JsonArray& group_list = groups->as_array();
        for (std::size_t g = 0; g < group_list.size(); ++g) {
            const JsonArray* entries = group_entries(group_list[g]);
            if (entries == nullptr) continue;
            for (std::size_t e = 0; e < entries->size(); ++e) {
                if (!is_own_hook_command((*entries)[e], codex_hook_marker)) continue;
                if (codex_entry_needs_approval(config, codex_approval_key(hooks_path, row.codex_key, g, e))) {
                    return true;
                }
            }
        }
    }
    return false;
}

// The list order is the update notice first, then Claude Code's notices, then Codex's. Both passes
// through both agent branches in that order.
std::vector<Notice> build_notices(SystemContext& context, NoticeAgents agents,
                                  const WatcherInstalledProbe& watcher_installed) {
    std::vector<Notice> notices;
    if (auto update = update_notice(context, watcher_installed)) notices.push_back(std::move(*update));
    if (agents != NoticeAgents::Codex) add_agent_notices(context, false, notices);
    if (agents != NoticeAgents::ClaudeCode) add_agent_notices(context, true, notices);
    return notices;
}

std::vector<Notice> undelivered_notices(const std::vector<Notice>& notices, const JsonArray& shown) {
    std::vector<Notice> out;
    for (const Notice& notice : notices) {
        if (!json_array_contains_str(shown, notice.key)) out.push_back(notice);
    }
    return out;
}

std::string take_pending_notices(SystemContext& context, std::string_view message,
                                 const WatcherInstalledProbe& watcher_installed) {
    const std::string_view agent = context.codex_agent ? "codex" : "claude_code";
    const std::vector<Notice> notices =
        build_notices(context, context.codex_agent ? NoticeAgents::Codex : NoticeAgents::ClaudeCode, watcher_installed);
    const std::string path = state_file_path(context, notices_file_name);
    // With no notices and no file there is nothing to clear, so neither the lock nor the file is
    // touched.
    if (notices.empty() && !path_exists(path)) return std::string(message);

    // In Try mode a busy lock sends the message without notices instead of waiting. Nothing is
    // recorded, so a later turn still shows those notices.
    auto lock = state_lock(context, notices_lock_name, LockMode::Try);
    if (!lock || !lock->has_value()) return std::string(message);

    JsonObject stored = read_json_object_file(path);
    // An empty list clears this agent's record, so a notice that comes back later is shown again.
    // The file is rewritten only when the record exists and is not already an empty array; a
    // failed write is ignored.
    if (notices.empty()) {
        const JsonValue* shown = json_object_get(stored, agent);
        const bool empty_array = shown != nullptr && shown->is_array() && shown->as_array().empty();
        if (shown != nullptr && !empty_array) {
            json_object_remove(stored, agent);
            (void)write_json_file_atomic(path, JsonValue(std::move(stored)));
        }
        return std::string(message);
    }

    const JsonValue* shown = json_object_get(stored, agent);
    const JsonArray empty;
    // A record that is not an array counts as nothing shown.
    const JsonArray& shown_keys = shown != nullptr && shown->is_array() ? shown->as_array() : empty;
    std::vector<Notice> to_show = undelivered_notices(notices, shown_keys);
    JsonArray keys;
    // The full current list is recorded, not only what is shown now, so keys that left the list
    // drop out of the record.
    for (const Notice& notice : notices) keys.push_back(json_string(notice.key));
    const JsonValue current(std::move(keys));
    // The file is written only when the record changes. If that write fails, nothing is shown, so
    // a notice is never shown unrecorded. Example: stored ["hooks:codex"] and current [update key,
    // "hooks:codex"] show only the update notice and record both keys.
    if (shown == nullptr || !json_values_equal(*shown, current)) {
        json_object_insert(stored, agent, current);
        if (!write_json_file_atomic(path, JsonValue(std::move(stored)))) return std::string(message);
    }
    return join_lines(message, to_show);
}

}  // namespace quorvanel
