/*
 * Builds the `sign_ins` configuration as one JSON object and writes it with the state-file atomic
 * writer. `test_sign_in` fills a `SignIn` member by member to feed those lists.
 */
#include "support/saved_sign_ins.hpp"

#include <utility>

#include "base/state_files.hpp"

namespace quorvanel::testing {

bool save_test_sign_ins(const std::string& config_path, const std::vector<SignIn>& sign_ins) {
    JsonArray list;
    for (const SignIn& s : sign_ins) {
        JsonObject entry;
        json_object_insert(entry, "url", JsonValue(s.url));
        json_object_insert(entry, "token", JsonValue(s.token));
        // Unset workspace fields are left out of the entry, not written as null.
        if (s.workspace) json_object_insert(entry, "workspace", JsonValue(*s.workspace));
        if (s.workspace_name) json_object_insert(entry, "workspace_name", JsonValue(*s.workspace_name));
        list.emplace_back(std::move(entry));
    }
    JsonObject file;
    json_object_insert(file, "sign_ins", JsonValue(std::move(list)));
    // The result is only whether the atomic write gave a value; the error itself is dropped.
    return write_json_file_atomic(config_path, JsonValue(std::move(file))).has_value();
}

SignIn test_sign_in(std::string url, std::string token, std::optional<std::string> workspace,
                    std::optional<std::string> workspace_name) {
    SignIn sign_in;
    sign_in.url = std::move(url);
    sign_in.token = std::move(token);
    sign_in.workspace = std::move(workspace);
    sign_in.workspace_name = std::move(workspace_name);
    return sign_in;
}

}  // namespace quorvanel::testing
