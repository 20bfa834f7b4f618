/*
 * Answers which repository holds a path, and its remote identity, from roots.json, running git
 * only when an entry is missing or stale. resolve_repo_root_cached maps the path to its nearest
 * existing folder and checks the cache without a lock. On a miss it asks git, then takes the lock,
 * rereads the file and inserts only that folder's answer. kept_folder_repo reads the cache alone
 * and never runs git. It falls back to the deepest fresh root that contains the folder.
 */
#include "hooks/repo_roots.hpp"

#include <utility>

#include "base/core.hpp"
#include "base/git.hpp"
#include "base/json_numbers.hpp"
#include "base/locations.hpp"
#include "base/locks.hpp"
#include "base/pypath.hpp"
#include "base/state_files.hpp"
#include "service/identity.hpp"

namespace quorvanel {

namespace {

std::optional<std::string> string_member(const JsonValue& entry, std::string_view key) {
    const JsonObject* object = entry.if_object();
    const JsonValue* value = object != nullptr ? json_object_get(*object, key) : nullptr;
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->as_string();
}

// A non-object entry gives time 0, which lies far behind any current clock.
double entry_time(const JsonValue& entry) {
    const JsonObject* object = entry.if_object();
    return object != nullptr ? json_as_float(json_object_get(*object, "at")) : 0.0;
}

// The kept answer for the folder, while it is fresh.
std::optional<RepoRootInfo> cached_answer(const JsonObject& cache, std::string_view folder, double now) {
    const JsonValue* entry = json_object_get(cache, folder);
    // An entry that is not truthy counts as a miss.
    if (entry == nullptr || !json_truthy(*entry)) return std::nullopt;
    const double age = now - entry_time(*entry);
    // NaN fails both tests and counts as a miss.
    if (!(age < repo_root_refresh_seconds && age >= -repo_root_future_tolerance_seconds)) return std::nullopt;
    // A root or remote that is not a string reads as none. A folder kept as outside every
    // repository is therefore a hit with both none.
    return RepoRootInfo{string_member(*entry, "root"), string_member(*entry, "remote")};
}

// Git's answer for the folder; none when git did not get to answer.
std::optional<RepoRootInfo> ask_git(SystemContext& context, const std::string& folder) {
    // No result means git did not get to answer, so nothing is kept. A non-zero exit or empty
    // output is git's own answer that the folder is outside a repository, and it is kept as both
    // none.
    auto top = run_git_answer(folder, {"rev-parse", "--show-toplevel"});
    if (!top) return std::nullopt;
    if (top->exit_code != 0 || top->output.empty()) return RepoRootInfo{};
    RepoRootInfo info;
    // The top level is link-resolved so it compares with the link-resolved folders that
    // kept_folder_repo tests against stored roots.
    info.root = real_path_join(context.working_folder, top->output);
    RemoteIdentityLookup remote = lookup_repository_remote_identity(context, *info.root);
    // An unanswered remote lookup discards the whole answer, so a root is never kept without its
    // remote.
    if (!remote.answered) return std::nullopt;
    info.remote = std::move(remote.identity);
    return info;
}

JsonValue optional_text(const std::optional<std::string>& text) { return text ? json_string(*text) : JsonValue(); }

// Climbs to the parent until a folder exists. It stops where the split head equals the folder
// itself and returns that folder even if it does not exist.
std::string existing_folder_or_ancestor(std::string folder) {
    while (!is_dir(folder)) {
        std::string parent = path_split(folder).head;
        if (parent == folder) break;
        folder = std::move(parent);
    }
    return folder;
}

// The answer for a link-resolved, existing folder.
Expected<RepoRootInfo, CommandError> resolve_existing_folder(SystemContext& context, const std::string& folder,
                                                             const ServiceClock& clock) {
    const std::string cache_path = state_file_path(context, repo_roots_file_name);
    const double now = clock.epoch_seconds();
    // The fresh check runs without the lock, so a hit never waits for another process.
    if (auto hit = cached_answer(read_json_object_file(cache_path), folder, now)) return std::move(*hit);

    auto answer = ask_git(context, folder);
    if (!answer) return RepoRootInfo{};

    // The file is reread under the lock and only this folder's entry is replaced. Entries written
    // by other processes since the first read are kept.
    auto lock = state_lock(context, repo_roots_file_name, LockMode::Wait);
    if (!lock) return unexpected(lock.error());
    JsonObject cache = read_json_object_file(cache_path);
    json_object_insert(cache, folder,
                       JsonValue(json_object_from_entries({
                           {"root", optional_text(answer->root)},
                           {"remote", optional_text(answer->remote)},
                           {"at", JsonValue(now > 0.0 ? now : 0.0)},
                       })));
    // A lost answer is only asked of git again.
    auto written = write_json_file_atomic(cache_path, JsonValue(std::move(cache)), WriteDurability::Unflushed);
    if (!written) return unexpected(written.error());
    return std::move(*answer);
}

}  // namespace

// Takes the head of the joined path, that is, the folder containing the path. With working folder
// /w, "src/a.cpp" gives /w/src, or /w when src does not exist.
std::string nearest_existing_folder(const SystemContext& context, std::string_view path) {
    return existing_folder_or_ancestor(path_split(real_path_join(context.working_folder, path)).head);
}

Expected<RepoRootInfo, CommandError> resolve_repo_root_cached(SystemContext& context, std::string_view path,
                                                              const ServiceClock& clock) {
    return resolve_existing_folder(context, nearest_existing_folder(context, path), clock);
}

std::optional<RepoRootInfo> kept_folder_repo(const SystemContext& context, std::string_view folder,
                                             const ServiceClock& clock) {
    const std::string existing = existing_folder_or_ancestor(real_path_join(context.working_folder, folder));
    const JsonObject cache = read_json_object_file(state_file_path(context, repo_roots_file_name));
    const double now = clock.epoch_seconds();
    // The folder's own fresh entry wins, even when it records no repository.
    if (auto own = cached_answer(cache, existing, now)) return own;
    std::optional<RepoRootInfo> deepest;
    for (const JsonEntry& entry : cache) {
        auto kept = cached_answer(cache, entry.key, now);
        if (!kept || !kept->root) continue;
        const std::string& root = *kept->root;
        // The root holds the folder when they are equal or when the folder continues past the root
        // at a '/' boundary. Root /w/app holds /w/app/src but not /w/apple; a root that ends in
        // '/' holds anything that starts with it.
        const bool holds = existing == root || (existing.size() > root.size() && existing.starts_with(root) &&
                                                (root.ends_with('/') || existing[root.size()] == '/'));
        // The longest root wins, so a nested /w/app/lib beats /w/app. For equal lengths the first
        // one found stays.
        if (holds && (!deepest || root.size() > deepest->root->size())) deepest = std::move(kept);
    }
    return deepest;
}

}  // namespace quorvanel
