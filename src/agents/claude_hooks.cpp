/*
 * Installs, removes and inspects the client's hook entries in Claude Code's user settings. Install
 * and removal both run through edit_user_settings: it opens the settings folder, takes the lock
 * file, snapshots and parses the file, applies a callback, and hands the serialized result to
 * write_settings_with_backup, which re-reads the file and replaces it only if the snapshot still
 * matches. merge_claude_hooks is the shared filter: it strips entries that is_own_hook_command
 * recognises, so install can append fresh ones and removal can simply drop them. Inspection and
 * claude_hooks_disabled read through read_claude_settings_for_update without taking the lock.
 */
#include "agents/claude_hooks.hpp"

#include <functional>
#include <utility>

#include "agents/discovery.hpp"
#include "base/locations.hpp"
#include "base/locks.hpp"
#include "base/pypath.hpp"
#include "base/pystr.hpp"

namespace quorvanel {

namespace {

// The variables a hook run needs to find the same state and programs as the
// run that installed it.
constexpr std::array<std::string_view, 3> kPassedVariables = {"QUORVANEL_CONFIG", "QUORVANEL_STATE",
                                                              "QUORVANEL_CLAUDE"};

// Every folder, lock, read or write failure in the edit path becomes this same client error,
// whatever the underlying file error was; only parse errors and callback errors keep their own
// text.
Unexpected<CommandError> update_failed() { return client_error(std::string(settings_update_failed_text)); }

// The folder and file name of the user settings.
struct SettingsLocation {
    // Full path from claude_settings_path; folder and name are both derived from it, so the three
    // always agree.
    std::string path;
    std::string folder;
    std::string name;
};

SettingsLocation user_settings(const SystemContext& context) {
    SettingsLocation location;
    location.path = claude_settings_path(context);
    location.folder = path_dirname(location.path);
    location.name = path_basename(location.path);
    return location;
}

// The new settings for what was read (equal settings are not written), or
// the error that stops the edit.
using SettingsEdit = std::function<Expected<JsonObject, CommandError>(const JsonObject& settings)>;

// Reads, edits and safely replaces the user settings under the settings
// lock. The lock and the folder chain are released on every path.
Expected<ClaudeSettingsUpdate, CommandError> edit_user_settings(const SystemContext& context,
                                                                const SettingsEdit& edit) {
    const SettingsLocation location = user_settings(context);
    // CreateMissing lets a first install succeed when the settings folder does not exist yet.
    auto dir = open_private_dir(location.folder, DirCreation::CreateMissing, DirRule::Plain);
    if (!dir) return update_failed();
    // The lock lives until this function returns, so two client edits cannot interleave their read
    // and write; it waits up to settings_lock_wait before failing.
    auto lock = lock_file_in_dir(*dir, settings_lock_name, settings_lock_wait);
    if (!lock) return update_failed();
    // The outer result is the read's success; the inner optional is empty when there is no
    // settings file. The snapshot is kept so the writer can detect a change made after this read.
    auto snapshot = read_existing_file_safely(*dir, location.name);
    if (!snapshot) return update_failed();

    // A missing file stays nullopt, which parse_settings_object turns into an empty object rather
    // than an error.
    std::optional<std::string> bytes;
    if (*snapshot) bytes = (*snapshot)->contents;
    auto settings = parse_settings_object(bytes);
    if (!settings) return unexpected(std::move(settings).error());

    auto updated = edit(*settings);
    if (!updated) return unexpected(std::move(updated).error());
    // When the edit changes nothing, no write and no backup happen, for example an install over
    // client entries that are already last in each event with the same command; the result then
    // reports unchanged with an empty path.
    if (json_object_entries_equal(settings->entries(), *updated)) return ClaudeSettingsUpdate{true, {}};

    // The snapshot is passed along so the writer can refuse to overwrite a file that changed since
    // it was read.
    auto backup = write_settings_with_backup(*dir, location.name, *snapshot, serialize_settings(*updated));
    if (!backup) return update_failed();
    ClaudeSettingsUpdate result;
    // A written backup is reported by its full path; with no earlier file there is no backup and
    // the settings path itself is reported.
    result.reported_path = *backup ? join_normalized(location.folder, **backup) : location.path;
    return result;
}

// True when a group object's "hooks" array holds at least one client entry; anything that is not
// an object or lacks a "hooks" array counts as not ours.
bool group_holds_own_entry(const JsonValue& group) {
    const JsonObject* object = group.if_object();
    if (object == nullptr) return false;
    const JsonValue* entries = json_object_get(*object, "hooks");
    if (entries == nullptr || !entries->is_array()) return false;
    for (const auto& entry : entries->as_array()) {
        if (is_own_hook_command(entry, claude_hook_marker)) return true;
    }
    return false;
}

}  // namespace

// Linear search over claude_hook_table; an unknown sub-command gives nullptr.
const ClaudeHookRow* claude_hook_row_for_sub_command(std::string_view sub_command) {
    for (const auto& row : claude_hook_table) {
        if (row.sub_command == sub_command) return &row;
    }
    return nullptr;
}

// ---- The hook command -----------------------------------------------------------

std::string powershell_single_quoted(std::string_view text) {
    // Example: it's becomes 'it''s', and a U+2019 in the text is written twice in a row, because
    // PowerShell reads each doubled quote back as one.
    std::string out = "'";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\'') {
            out += "''";
            continue;
        }
        // U+2018..U+201B are E2 80 98..9B in UTF-8.
        if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() &&
            static_cast<unsigned char>(text[i + 1]) == 0x80 && static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
            static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
            // The three bytes are appended twice and the index skips past them. The i + 2 < size
            // check keeps a sequence cut short at the end from being read out of range; such bytes
            // are copied as they are.
            const std::string_view quote = text.substr(i, 3);
            out += quote;
            out += quote;
            i += 2;
            continue;
        }
        out += c;
    }
    out += '\'';
    return out;
}

// Example: it's becomes 'it'\''s', which closes the quote, adds an escaped quote and reopens.
std::string posix_single_quoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

// Prefixes appear in kPassedVariables order, followed by the quoted program path.
std::string claude_hook_command_for_shell(const SystemContext& context, HookShell shell) {
    std::string command;
    for (std::string_view name : kPassedVariables) {
        auto value = env_var(context, name);
        // An empty value is left out, the same as an unset one.
        if (!value || value->empty()) continue;
        if (shell == HookShell::PowerShell) {
            // Example: $env:QUORVANEL_STATE='/s'; sets the variable in a separate statement before
            // the program runs.
            command += "$env:" + std::string(name) + "=" + powershell_single_quoted(*value) + "; ";
        } else {
            // Example: QUORVANEL_STATE='/s' as a command prefix, which a POSIX shell applies to
            // that one command only.
            command += std::string(name) + "=" + posix_single_quoted(*value) + " ";
        }
    }
    if (shell == HookShell::PowerShell) {
        // PowerShell needs the call operator & to run a quoted path; the path is turned into
        // forward-slash form first.
        command += "& " + powershell_single_quoted(to_forward_slashes(context.program_path));
    } else {
        command += posix_single_quoted(context.program_path);
    }
    return command;
}

std::string claude_hook_command(const SystemContext& context) {
    return claude_hook_command_for_shell(context, platform_hook_shell());
}

JsonValue claude_hook_entry(std::string_view command, const ClaudeHookRow& row, HookShell shell) {
    // The marker sits between the command and the sub-command, for example "'/bin/quorvanel' hook
    // claude-code stop", which is the shape is_own_hook_command looks for later.
    std::vector<std::pair<std::string, JsonValue>> fields = {
        {"type", "command"},
        {"command", std::string(command) + std::string(claude_hook_marker) + std::string(row.sub_command)},
        {"timeout", JsonValue(row.timeout_seconds)},
    };
    // Only PowerShell entries carry a shell field; POSIX entries rely on Claude Code's default
    // shell.
    if (shell == HookShell::PowerShell) fields.emplace_back("shell", "powershell");
    return json_object_from_entries(std::move(fields));
}

bool is_own_hook_command(const JsonValue& entry, std::string_view marker) {
    const JsonObject* object = entry.if_object();
    if (object == nullptr) return false;
    const JsonValue* command = json_object_get(*object, "command");
    if (command == nullptr || !command->is_string() || command->as_string().empty()) return false;
    const std::string& text = command->as_string();
    // The appended space lets a command that ends in " hook claude-code" with no sub-command still
    // match the marker's trailing space. The case-sensitive "quorvanel" check keeps a foreign
    // command that only uses the same words from counting as ours.
    return (text + " ").find(marker) != std::string::npos && text.find("quorvanel") != std::string::npos;
}

JsonObject merge_claude_hooks(const JsonObject& hooks) {
    // Worked example: under "Stop", a group [user, client] becomes [user], a group [client] is
    // dropped, and a group with no "hooks" member is kept. If no group is left, "Stop" itself is
    // omitted.
    JsonObject merged;
    for (const auto& event : hooks) {
        const JsonArray* groups = event.value.if_array();
        if (groups == nullptr) {
            // An event value that is not an array is copied unchanged; install later skips it too.
            json_object_insert(merged, event.key, event.value);
            continue;
        }
        JsonArray rebuilt;
        for (const auto& group : *groups) {
            const JsonObject* object = group.if_object();
            if (object == nullptr) {
                rebuilt.push_back(group);
                continue;
            }
            JsonArray kept;
            const JsonValue* entries = json_object_get(*object, "hooks");
            if (entries != nullptr && entries->is_array()) {
                for (const auto& entry : entries->as_array()) {
                    if (!is_own_hook_command(entry, claude_hook_marker)) kept.push_back(entry);
                }
            }
            if (!kept.empty()) {
                // The group is copied whole so its other members, such as a matcher, survive; only
                // "hooks" is replaced with the filtered list.
                JsonObject copy = *object;
                json_object_insert(copy, "hooks", JsonValue(std::move(kept)));
                rebuilt.emplace_back(std::move(copy));
            } else if (entries == nullptr || !json_truthy(*entries)) {
                // A group without entries of its own was put there by the
                // user (or another tool) as it is; it is not ours to drop.
                rebuilt.push_back(group);
            }
        }
        // Leaving out emptied events keeps removal from leaving "Stop": [] behind; surviving
        // events keep their input order.
        if (!rebuilt.empty()) json_object_insert(merged, event.key, JsonValue(std::move(rebuilt)));
    }
    return merged;
}

// ---- Reading and writing the settings -------------------------------------------

Expected<JsonObject, CommandError> parse_settings_object(const std::optional<std::string>& bytes) {
    // No file means empty settings, not an error.
    if (!bytes) return new_json_object();
    // Invalid UTF-8 is reported with the same not-JSON text as a parse failure.
    if (!is_valid_utf8(*bytes)) return client_error(std::string(settings_not_json_text));
    // A zero-byte file parses as "{}", so it counts as empty settings.
    auto value = json_loads(bytes->empty() ? std::string_view("{}") : std::string_view(*bytes));
    if (!value) return client_error(std::string(settings_not_json_text));
    if (!value->is_object()) return client_error(std::string(settings_not_object_text));
    return std::move(value->as_object());
}

Expected<JsonObject, CommandError> read_claude_settings_for_update(std::string_view path) {
    // OpenExisting never creates the folder; a folder that is NotFound reads as empty settings,
    // while any other folder error is the generic update failure.
    auto dir = open_private_dir(path_dirname(path), DirCreation::OpenExisting, DirRule::Plain);
    if (!dir) {
        if (dir.error().kind == FileErrorKind::NotFound) return new_json_object();
        return update_failed();
    }
    auto snapshot = read_existing_file_safely(*dir, path_basename(path));
    if (!snapshot) return update_failed();
    // A folder that exists without a settings file also reads as empty settings.
    if (!*snapshot) return new_json_object();
    return parse_settings_object((*snapshot)->contents);
}

std::string serialize_settings(const JsonObject& settings) {
    std::string text = json_dumps_to_string(JsonValue(settings), false, true);
    // The final line feed is part of the compared and written text.
    text += '\n';
    return text;
}

Expected<std::optional<std::string>, std::string> write_settings_with_backup(
    const PrivateDir& dir, std::string_view name, const std::optional<FileSnapshot>& earlier, std::string_view bytes) {
    // A read-only settings file is refused before any temporary file is created.
    if (earlier && earlier->read_only()) return unexpected(std::string(unsafe_local_file_text));

    // The new text is written to a hidden temporary file first, so the settings name only ever
    // points at the old or the fully written new text.
    auto temp = create_temp_file(dir, "." + std::string(name) + ".quorvanel-tmp-", bytes);
    if (!temp) return unexpected(std::move(temp.error().message));
    std::optional<std::string> backup;
    // Each later failure deletes the temporary file and any backup made so far, ignoring delete
    // errors, so no stray file remains.
    auto fail = [&](std::string message) -> Expected<std::optional<std::string>, std::string> {
        (void)delete_file_in_dir(dir, *temp);
        if (backup) (void)delete_file_in_dir(dir, *backup);
        return unexpected(std::move(message));
    };

    // Claude Code (or the user) does not take our lock: whatever wrote the
    // file since it was read must not be overwritten.
    auto again = read_existing_file_safely(dir, name);
    if (!again) return fail(std::move(again.error().message));
    // Both absent counts as unchanged. Both present counts only when identity, write time,
    // read-only flag, contents and security descriptor all match. One present and the other absent
    // counts as a change.
    bool unchanged = false;
    if (!earlier && !*again) {
        unchanged = true;
    } else if (earlier && *again) {
        const FileSnapshot& now = **again;
        unchanged = earlier->volume_serial == now.volume_serial && earlier->file_index == now.file_index &&
                    earlier->metadata.write_time == now.metadata.write_time &&
                    earlier->read_only() == now.read_only() && earlier->contents == now.contents &&
                    earlier->security_descriptor == now.security_descriptor;
    }
    if (!unchanged) return fail(std::string(settings_changed_text));

    // A backup is made only when a file existed; its bytes are the earlier contents, which the
    // check above just proved equal to the current ones.
    if (earlier) {
        const std::string prefix =
            std::string(name) + ".quorvanel-backup-" + claude_hooks_platform::local_backup_stamp() + "-";
        auto written = create_temp_file(dir, prefix, earlier->contents);
        if (!written) return fail(std::move(written.error().message));
        backup = std::move(*written);
    }
    // The temporary file takes the settings name; if that fails, the temporary file and the backup
    // are both removed and the old file stays.
    auto replaced = replace_file_in_dir(dir, *temp, name);
    if (!replaced) return fail(std::move(replaced.error().message));
    return backup;
}

Expected<ClaudeSettingsUpdate, CommandError> install_claude_hooks(SystemContext& context, std::string_view command) {
    // The path is used only to name the file in the not-an-object error.
    const std::string settings_path = claude_settings_path(context);
    const HookShell shell = platform_hook_shell();
    return edit_user_settings(context, [&](const JsonObject& settings) -> Expected<JsonObject, CommandError> {
        JsonObject existing;
        // A falsy or absent "hooks" starts from an empty object; a truthy value that is not an
        // object stops the install with an error naming the file.
        if (const JsonValue* hooks = json_object_get(settings, "hooks"); hooks != nullptr && json_truthy(*hooks)) {
            if (!hooks->is_object()) {
                return client_error("\"hooks\" in " + display_path(context, settings_path) +
                                    " is not a JSON object; Quorvanel won't edit it.");
            }
            existing = hooks->as_object();
        }
        // Existing client entries are stripped first, so running install again replaces them
        // instead of duplicating them; the fresh entries are appended after the user's groups.
        JsonObject hooks = merge_claude_hooks(existing);
        for (const auto& row : claude_hook_table) {
            // setdefault creates an empty array for an event not yet present and returns the
            // existing value otherwise.
            JsonValue& groups = json_object_setdefault(hooks, row.event, JsonValue(JsonArray{}));
            // Someone else's shape under an event is left alone.
            if (!groups.is_array()) continue;
            // Each entry gets its own group holding only a "hooks" array, so it is not merged into
            // a user's group.
            JsonObject group;
            json_object_insert(group, "hooks", JsonValue(JsonArray{claude_hook_entry(command, row, shell)}));
            groups.as_array().emplace_back(std::move(group));
        }
        // All other top-level keys of the settings are kept; only "hooks" is replaced.
        JsonObject updated = settings;
        json_object_insert(updated, "hooks", JsonValue(std::move(hooks)));
        return updated;
    });
}

JsonObject settings_without_claude_hooks(const JsonObject& settings) {
    JsonObject updated = settings;
    const JsonValue* hooks = json_object_get(settings, "hooks");
    // An absent, non-object or empty "hooks" is returned untouched; unlike install, a non-object
    // value is not an error here.
    if (hooks == nullptr || !hooks->is_object() || hooks->as_object().empty()) return updated;
    JsonObject remaining = merge_claude_hooks(hooks->as_object());
    // The key is removed rather than left as an empty object.
    if (remaining.empty()) {
        json_object_remove(updated, "hooks");
    } else {
        json_object_insert(updated, "hooks", JsonValue(std::move(remaining)));
    }
    return updated;
}

Expected<ClaudeSettingsUpdate, CommandError> remove_claude_hooks(SystemContext& context) {
    return edit_user_settings(context, [](const JsonObject& settings) -> Expected<JsonObject, CommandError> {
        return settings_without_claude_hooks(settings);
    });
}

// ---- Inspection -----------------------------------------------------------------

Expected<ClaudeHookInspection, CommandError> inspect_claude_hooks(const SystemContext& context) {
    // The settings are read without the lock; a missing folder or file gives an empty list.
    auto settings = read_claude_settings_for_update(claude_settings_path(context));
    if (!settings) return unexpected(std::move(settings).error());
    ClaudeHookInspection installed;
    const JsonValue* hooks = json_object_get(*settings, "hooks");
    // Settings without a "hooks" object report nothing installed, not an error.
    if (hooks == nullptr || !hooks->is_object()) return installed;
    for (const auto& row : claude_hook_table) {
        const JsonValue* groups = json_object_get(hooks->as_object(), row.event);
        if (groups == nullptr || !groups->is_array()) continue;
        for (const auto& group : groups->as_array()) {
            if (group_holds_own_entry(group)) {
                // Each event is listed once, however many of its groups hold client entries.
                installed.emplace_back(row.event);
                break;
            }
        }
    }
    return installed;
}

Expected<bool, CommandError> claude_hooks_disabled(const SystemContext& context, std::string_view folder) {
    const std::string files[] = {
        claude_settings_path(context),
        join_normalized(folder, ".claude/settings.json"),
        join_normalized(folder, ".claude/settings.local.json"),
    };
    // Later files override earlier ones, and non-boolean values are ignored. Example: user true,
    // then project settings.json false, with no local file, gives false.
    bool disabled = false;
    for (const auto& file : files) {
        auto settings = read_claude_settings_for_update(file);
        // Any file that exists but cannot be read or parsed fails the whole question.
        if (!settings) return unexpected(std::move(settings).error());
        const JsonValue* value = json_object_get(*settings, "disableAllHooks");
        if (value != nullptr && value->is_bool()) disabled = value->as_bool();
    }
    return disabled;
}

}  // namespace quorvanel
