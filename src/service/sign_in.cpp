/*
 * Reads and writes the machine's list of sign-ins and derives the per-sign-in keys other state is
 * filed under. Loading takes the `sign_ins` array of the configuration file, or failing that the
 * file's top level as a single legacy entry; a later entry with the same canonical url and
 * workspace replaces an earlier one in its place. An environment token replaces the saved list
 * entirely, and an environment url alone filters it. Saving holds the named config lock around a
 * read-merge-write: it refuses unreadable content, migrates a legacy top level into the list, and
 * rewrites the top-level copy of the first entry before the atomic write.
 */
#include "service/sign_in.hpp"

#include <chrono>

#include "base/core.hpp"
#include "base/crypto.hpp"
#include "base/locations.hpp"
#include "base/locks.hpp"
#include "base/pystr.hpp"
#include "base/safe_files.hpp"
#include "base/state_files.hpp"
#include "service/origins.hpp"

namespace quorvanel {

namespace {

// A variable counts as set only when it is present and not empty.
std::optional<std::string> env_set_value(const SystemContext& context, std::string_view name) {
    auto value = env_var(context, name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

std::optional<std::string> string_member(const JsonObject& object, std::string_view key) {
    const JsonValue* value = json_object_get(object, key);
    // Non-string values such as null or numbers read as absent, so a `workspace` of null and a
    // missing `workspace` give the same SignIn.
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->as_string();
}

// The entries of `sign_ins` when the file holds a non-empty list of them.
const JsonArray* saved_entry_list(const JsonValue& file) {
    const JsonObject* object = file.if_object();
    if (object == nullptr) return nullptr;
    const JsonValue* list = json_object_get(*object, "sign_ins");
    // An empty list also returns null, so loading then tries the top level as a legacy entry and
    // saving tries to migrate a top-level token.
    if (list == nullptr || !list->is_array() || list->as_array().empty()) return nullptr;
    return list->if_array();
}

void normalize_entry_url(JsonValue& entry) {
    JsonObject* object = entry.if_object();
    if (object == nullptr) return;
    JsonValue* url = json_object_get_mut(*object, "url");
    // Only string urls are canonicalised. Other values are kept as they stand and are compared raw
    // by put_entry.
    if (url == nullptr || !url->is_string()) return;
    *url = JsonValue(normalize_server_origin(url->as_string()));
}

// Appends the entry, or puts it in the place of the first one with the same
// url and workspace.
void put_entry(JsonArray& list, JsonValue entry) {
    // Keys compare raw JSON values, so save_sign_in normalises every url first; otherwise two
    // spellings of one origin would stay separate entries.
    const SignInEntryKey key = sign_in_entry_key(entry);
    for (JsonValue& existing : list) {
        if (sign_in_entry_keys_equal(sign_in_entry_key(existing), key)) {
            // Replacing in place keeps the list order, so refreshing an existing sign-in never
            // changes which entry is first and gets copied to the top level.
            existing = std::move(entry);
            return;
        }
    }
    list.push_back(std::move(entry));
}

enum class ConfigRead { Missing, Read, Refused };

// The file's value. A file that does not exist reads as nothing, and so does
// a zero-byte one (left by a crash where replacing is not atomic, or by the
// user): it holds nothing a rewrite could lose, and refusing it would block
// every sign-in for good. Anything else that keeps us from seeing its content
// (an unsafe file or folder, a read error, bytes that are not JSON) refuses,
// since a rewrite would lose it.
ConfigRead read_config_for_update(std::string_view path, std::optional<JsonValue>& value) {
    auto bytes = read_file_safely(path);
    // Only a missing file counts as Missing; permission, safety and other read errors all refuse.
    if (!bytes) return bytes.error().kind == FileErrorKind::NotFound ? ConfigRead::Missing : ConfigRead::Refused;
    if (bytes->empty()) return ConfigRead::Missing;
    if (!is_valid_utf8(*bytes)) return ConfigRead::Refused;
    auto parsed = json_loads(*bytes);
    if (!parsed) return ConfigRead::Refused;
    value = std::move(*parsed);
    return ConfigRead::Read;
}

}  // namespace

std::optional<SignIn> parse_sign_in_entry(const JsonValue& value) {
    const JsonObject* object = value.if_object();
    if (object == nullptr) return std::nullopt;
    SignIn sign_in;
    // A missing url becomes "" before normalising. Any url that normalises to empty drops the
    // entry, which keeps SignIn::url non-empty.
    sign_in.url = normalize_server_origin(string_member(*object, "url").value_or(""));
    if (sign_in.url.empty()) return std::nullopt;
    auto token = string_member(*object, "token");
    if (!token || token->empty()) return std::nullopt;
    sign_in.token = std::move(*token);
    sign_in.workspace = string_member(*object, "workspace");
    sign_in.workspace_name = string_member(*object, "workspace_name");
    sign_in.device = string_member(*object, "device");
    sign_in.device_id = string_member(*object, "device_id");
    sign_in.email = string_member(*object, "email");
    return sign_in;
}

SignInStore load_saved_sign_ins(const SystemContext& context) {
    // A file that cannot be read loads as an empty object. That object has no list and no token,
    // so the store comes back empty.
    const JsonValue file = read_json_file(config_file_path(context)).value_or(JsonValue(new_json_object()));
    SignInStore sign_ins;
    if (const JsonArray* list = saved_entry_list(file)) {
        for (const JsonValue& entry : *list) {
            auto parsed = parse_sign_in_entry(entry);
            if (!parsed) continue;
            bool replaced = false;
            for (SignIn& taken : sign_ins) {
                // Entries A(url u, workspace "x"), B, A2(url u, workspace "x") load as [A2, B].
                if (taken.url == parsed->url && taken.workspace == parsed->workspace) {
                    taken = std::move(*parsed);
                    replaced = true;
                    break;
                }
            }
            if (!replaced) sign_ins.push_back(std::move(*parsed));
        }
    } else if (auto legacy = parse_sign_in_entry(file)) {
        sign_ins.push_back(std::move(*legacy));
    }
    return sign_ins;
}

SignInStore load_sign_ins(const SystemContext& context) {
    const auto url_variable = env_set_value(context, "QUORVANEL_URL");
    const std::optional<std::string> selected =
        url_variable ? std::optional<std::string>(normalize_server_origin(*url_variable)) : std::nullopt;

    // An environment token never falls back to a saved credential: it names
    // exactly one server, or none.
    if (auto token = env_set_value(context, "QUORVANEL_TOKEN")) {
        if (!selected || selected->empty()) return {};
        SignIn sign_in;
        sign_in.url = *selected;
        sign_in.token = std::move(*token);
        return {std::move(sign_in)};
    }

    SignInStore sign_ins = load_saved_sign_ins(context);
    if (selected) {
        std::erase_if(sign_ins, [&](const SignIn& sign_in) { return sign_in.url != *selected; });
    }
    return sign_ins;
}

Expected<void, CommandError> save_sign_in(const SystemContext& context, const JsonObject& new_entry) {
    // Two sign-ins saved at once would otherwise each rewrite the whole file
    // from what they read, and one of them would be lost.
    auto lock = state_lock(context, config_lock_name, LockMode::Wait);
    if (!lock) return unexpected(lock.error());

    const std::string path = config_file_path(context);
    std::optional<JsonValue> file;
    // A missing or zero-byte file leaves `file` empty, so the save starts from a new object.
    if (read_config_for_update(path, file) == ConfigRead::Refused) {
        return command_error(CommandErrorKind::Error, std::string(write_state_failed_text));
    }
    // A file that parses as JSON but is not an object gives null here, and the write below
    // replaces it with a fresh object.
    const JsonObject* old_object = file ? file->if_object() : nullptr;

    JsonArray entries;
    if (const JsonArray* list = file ? saved_entry_list(*file) : nullptr) {
        // The list is copied whole, so entries that parse_sign_in_entry would skip are kept rather
        // than lost.
        entries = *list;
    } else if (old_object != nullptr) {
        const JsonValue* token = json_object_get(*old_object, "token");
        // Migration copies only the known entry keys, and only when the top-level token is truthy.
        if (token != nullptr && json_truthy(*token)) {
            JsonObject migrated;
            for (std::string_view key : sign_in_entry_keys) {
                if (const JsonValue* value = json_object_get(*old_object, key)) {
                    json_object_insert(migrated, key, *value);
                }
            }
            entries.emplace_back(std::move(migrated));
        }
    }

    for (JsonValue& entry : entries) normalize_entry_url(entry);
    JsonArray unique;
    for (JsonValue& entry : entries) put_entry(unique, std::move(entry));

    JsonValue added(new_entry);
    normalize_entry_url(added);
    // The new entry goes in last, or takes the place of the entry with its url and workspace.
    put_entry(unique, std::move(added));

    JsonObject result = old_object != nullptr ? *old_object : new_json_object();
    // Other top-level keys of the old file survive. The legacy keys are cleared first so that none
    // left over from an older first entry remain.
    for (std::string_view key : sign_in_entry_keys) json_object_remove(result, key);
    // `unique` cannot be empty because the new entry was just put in it. A non-object first entry
    // leaves the legacy keys cleared.
    if (const JsonObject* first = unique.front().if_object()) {
        for (std::string_view key : sign_in_entry_keys) {
            if (const JsonValue* value = json_object_get(*first, key)) json_object_insert(result, key, *value);
        }
    }
    json_object_insert(result, "sign_ins", JsonValue(std::move(unique)));

    return write_json_file_atomic(path, JsonValue(std::move(result)));
}

SignInEntryKey sign_in_entry_key(const JsonValue& entry) {
    SignInEntryKey key;
    if (const JsonObject* object = entry.if_object()) {
        if (const JsonValue* url = json_object_get(*object, "url")) key.first = *url;
        if (const JsonValue* workspace = json_object_get(*object, "workspace")) key.second = *workspace;
    }
    return key;
}

bool sign_in_entry_keys_equal(const SignInEntryKey& a, const SignInEntryKey& b) {
    auto same = [](const std::optional<JsonValue>& x, const std::optional<JsonValue>& y) {
        // A present null differs from an absent key. Two entries that both lack `workspace` match.
        if (!x || !y) return !x && !y;
        return json_values_equal(*x, *y);
    };
    return same(a.first, b.first) && same(a.second, b.second);
}

std::string sign_in_scope_key(const SignIn& sign_in) {
    std::string key = sign_in.url + "|";
    // Without both workspace and email, the scope depends on the token, so each new token looks
    // like a different account. With both known, the scope survives a token change.
    if (!sign_in.workspace || !sign_in.email) {
        key += "credential:" + sha256_hex(sign_in.token);
        return key;
    }
    JsonArray pair{JsonValue(*sign_in.workspace), JsonValue(*sign_in.email)};
    // Writing the pair as JSON quotes and escapes both strings, so a "|" or quote inside a
    // workspace or email cannot make two different pairs produce one key.
    json_dumps(key, JsonValue(std::move(pair)), /*ensure_ascii=*/false, /*indent=*/false);
    return key;
}

std::string sign_in_generation_key(const SignIn& sign_in) {
    // Appending the token hash means a new token changes this key even when the scope key stays
    // the same.
    return sign_in_scope_key(sign_in) + "|generation:" + sha256_hex(sign_in.token);
}

std::string sign_in_missing_message(const SystemContext& context) {
    const auto url = env_set_value(context, "QUORVANEL_URL");
    // A token without a url is rejected by load_sign_ins, so the message asks for both together.
    if (env_set_value(context, "QUORVANEL_TOKEN") && !url) {
        return "Set QUORVANEL_URL together with QUORVANEL_TOKEN, or unset the environment token to use saved "
               "sign-ins.";
    }
    if (url) {
        // A url that normalises to something means no sign-in matched that server. One that
        // normalises to empty is reported with the origin rule instead.
        if (!normalize_server_origin(*url).empty()) {
            return "This machine has no sign-in for the selected server. Run quorvanel login; no saved credential "
                   "was reused.";
        }
        return std::string(origin_rule_text);
    }
    return std::string(not_signed_in_init_text);
}

const ServiceClock& system_service_clock() {
    // A function-local static is initialised once, and thread-safely, so every caller shares this
    // one clock.
    static const ServiceClock clock{
        [] { return SteadyClock::now(); },
        [] {
            return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        },
    };
    return clock;
}

}  // namespace quorvanel
