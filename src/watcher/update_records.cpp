/*
 * Keeps the update records shared by the checker, the command and the helper: the update lock, the
 * result and skip lists in update.json, the names of the self-tested state files, and the helper's
 * launch. readable_state_files and verify_state_files_read use the same four names: the first
 * records which files read before an update, the second checks that the new binary still reads
 * them. apply_update_helper_arguments carries that list to the helper as --expect.
 */
#include "watcher/update_records.hpp"

#include <cmath>

#include "agents/discovery.hpp"
#include "base/client_state.hpp"
#include "base/locations.hpp"
#include "base/logging.hpp"
#include "base/process.hpp"
#include "base/pyjson.hpp"
#include "base/state_files.hpp"
#include "base/system.hpp"
#include "base/timestamps.hpp"
#include "delivery/capture_cursor.hpp"
#include "service/sign_in.hpp"
#include "service/update_hints.hpp"

namespace quorvanel {

namespace {

// 20 tries with a 0.05 s pause after each failure: about one second before take_update_lock gives
// up.
constexpr int update_lock_tries = 20;
constexpr double update_lock_pause_seconds = 0.05;

// The self-test names in the order they are tried.
constexpr std::string_view state_file_names[] = {"config", "cursors", "client", "settings"};

// True only when the file parses as JSON with an object at the top; a file that does not parse and
// one holding another value are both false.
bool reads_as_object(const std::string& path) {
    const auto value = read_json_file(path);
    return value && value->is_object();
}

}  // namespace

std::string_view update_result_word(UpdateResult result) {
    switch (result) {
        case UpdateResult::ok: return "ok";
        case UpdateResult::update_bad_signature: return "update_bad_signature";
        case UpdateResult::update_checksum: return "update_checksum";
        case UpdateResult::update_smoke_test: return "update_smoke_test";
        case UpdateResult::update_not_writable: return "update_not_writable";
        case UpdateResult::update_rolled_back: return "update_rolled_back";
    }
    // Reached only for a value outside the enumerators, which then reads as "ok".
    return "ok";
}

std::optional<StateLock> take_update_lock(SystemContext& context) {
    for (int attempt = 0; attempt < update_lock_tries; ++attempt) {
        // An error from state_lock itself ends at once with none; an empty inner value means
        // another process holds the lock, so this one pauses and retries. The lock returned is
        // held for as long as the caller keeps it.
        auto lock = state_lock(context, "update", LockMode::Try);
        if (!lock) return std::nullopt;
        if (lock->has_value()) return std::move(**lock);
        context.sleep(update_lock_pause_seconds);
    }
    return std::nullopt;
}

void record_update_result(const SystemContext& context, UpdateResult result, std::string_view version) {
    const std::string_view word = update_result_word(result);
    const double now = epoch_seconds_now();
    // result_at is a whole-second UTC timestamp, while result_at_epoch keeps the fractional time.
    const double whole_seconds = std::floor(now);
    (void)change_update_state(context, [&](JsonObject& state) {
        json_object_insert(state, "result", JsonValue(word));
        json_object_insert(state, "result_version", JsonValue(version));
        json_object_insert(state, "result_at", JsonValue(utc_timestamp_at(static_cast<std::int64_t>(whole_seconds))));
        json_object_insert(state, "result_at_epoch", JsonValue(now));
        // Each new result resets "reported" to an empty array; the event is logged whatever the
        // state change returned.
        json_object_insert(state, "reported", JsonValue(JsonArray()));
    });
    log_event(context, "update_result", {{"result", std::string(word)}, {"version", std::string(version)}});
}

void skip_update_version(const SystemContext& context, std::string_view version) {
    (void)change_update_state(context, [version](JsonObject& state) {
        // setdefault creates the array on first use; a version already listed is not added twice,
        // and a "skipped" value that is not an array is left unchanged.
        JsonValue& skipped = json_object_setdefault(state, "skipped", JsonValue(JsonArray()));
        if (JsonArray* list = skipped.if_array(); list != nullptr && !json_array_contains_str(*list, version)) {
            list->emplace_back(version);
        }
    });
}

// Only these four names map to paths; any other name gives none.
std::optional<std::string> state_file_path_by_name(const SystemContext& context, std::string_view name) {
    if (name == "config") return config_file_path(context);
    if (name == "cursors") return cursors_file_path(context);
    if (name == "client") return state_file_path(context, client_state_file_name);
    if (name == "settings") return claude_settings_path(context);
    return std::nullopt;
}

std::vector<std::string> readable_state_files(const SystemContext& context) {
    std::vector<std::string> names;
    for (std::string_view name : state_file_names) {
        // Every name in state_file_names is one state_file_path_by_name maps, so the optional
        // always holds a path here; the result keeps the table's order.
        if (reads_as_object(*state_file_path_by_name(context, name))) names.emplace_back(name);
    }
    return names;
}

Expected<void, std::string> verify_state_files_read(const SystemContext& context,
                                                    const std::vector<std::string>& names) {
    // Stops at the first listed file that no longer reads as an object; names with no mapping are
    // passed over.
    for (const std::string& name : names) {
        const auto path = state_file_path_by_name(context, name);
        if (path && !reads_as_object(*path)) return unexpected(name + " no longer reads");
    }
    // The new binary must also get through its own readers of the shared
    // files; what they find is not the test.
    (void)load_sign_ins(context);
    (void)read_json_file(state_file_path(context, update_state_file_name));
    return {};
}

std::vector<std::string> apply_update_helper_arguments(std::string_view from_version, std::uint64_t parent_id,
                                                       const std::vector<std::string>& names, bool rollback) {
    // Names are joined with commas, so {"config", "client"} gives "config,client"; an empty list
    // still passes --expect, with an empty value.
    std::string expect;
    for (const std::string& name : names) {
        if (!expect.empty()) expect += ",";
        expect += name;
    }
    std::vector<std::string> arguments = {"apply-update",     "--from",  std::string(from_version),
                                          "--parent",         std::to_string(parent_id),
                                          "--expect",         expect};
    // --rollback, when set, goes last, after the --expect value.
    if (rollback) arguments.emplace_back("--rollback");
    return arguments;
}

Expected<void, std::string> start_apply_update_helper(const SystemContext& context, std::string_view staged_path,
                                                      std::string_view from_version,
                                                      const std::vector<std::string>& names, bool rollback) {
    // The helper's environment is this process's environment overlaid with the context's entries,
    // with QUORVANEL_BIN removed; the parent id passed is this process's id, and
    // start_detached_program's result is returned as is.
    EnvironmentMap environment = system_platform::process_environment();
    for (const auto& [name, value] : context.environment) env_map_set(environment, name, value);
    env_map_remove(environment, "QUORVANEL_BIN");
    return start_detached_program(std::string(staged_path),
                                  apply_update_helper_arguments(from_version, current_process_id(), names, rollback),
                                  environment);
}

}  // namespace quorvanel
