/*
 * Runs the per-file anchor checks of one tool call. For each eligible target, it resolves the
 * repository and chooses an anchor index for the sign-ins, starting at most one background sync
 * per repository when a refresh is due. It then matches the file against the decisions that apply
 * to it and counts commits since them, within one time budget shared by all files. Counters in
 * `edit_checks.json` are updated for every examined file. The session's warnings ledger then
 * decides whether the matches are news: an unchanged digest is a repeat, matches all shown before
 * under the same index digest are stored silently, and only the rest become FileChecks.
 */
#include "anchors/file_checks.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "anchors/anchor_cache.hpp"
#include "anchors/anchor_index.hpp"
#include "anchors/decision_texts.hpp"
#include "hooks/edit_counters.hpp"
#include "anchors/file_matching.hpp"
#include "hooks/repo_roots.hpp"
#include "anchors/warnings_ledger.hpp"
#include "base/core.hpp"
#include "base/crypto.hpp"
#include "base/json_numbers.hpp"
#include "base/pypath.hpp"
#include "hooks/anchors_sync_launcher.hpp"
#include "hooks/session_context.hpp"

namespace quorvanel {

namespace {

constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();

const JsonValue* member(const JsonValue& value, std::string_view key) {
    const JsonObject* object = value.if_object();
    return object != nullptr ? json_object_get(*object, key) : nullptr;
}

std::optional<std::string> string_member(const JsonValue& value, std::string_view key) {
    const JsonValue* found = member(value, key);
    if (found == nullptr || !found->is_string()) return std::nullopt;
    return found->as_string();
}

// True only when the index entry's `presence` array holds this exact relative path.
bool listed_in_presence(const AnchorIndexEntry& entry, std::string_view relative_path) {
    const JsonValue* presence = member(entry, "presence");
    const JsonArray* items = presence != nullptr ? presence->if_array() : nullptr;
    return items != nullptr && json_array_contains_str(*items, relative_path);
}

// After a call, a written file counts as an edit and any other file as a read, and a Bash call is
// counted as well; broad matches are merged even before a call. Example: a post-tool edit with one
// match adds edits_checked and edits_matched.
std::vector<CounterDelta> matching_counters(const FileTarget& target, const ToolCallFacts& call,
                                            const FileAnchorMatches& found, bool in_presence) {
    const bool post = !call.pre_tool;
    const bool matched = !found.matches.empty();
    std::vector<CounterDelta> deltas;
    if (post && target.written) deltas.push_back(CounterDelta::add("edits_checked", 1));
    if (post && !target.written) deltas.push_back(CounterDelta::add("reads_checked", 1));
    if (post && call.tool_name == "Bash") deltas.push_back(CounterDelta::add("bash_checked", 1));
    if (!found.broad.empty()) deltas.push_back(CounterDelta::merge(found.broad));
    if (post && target.written && matched) deltas.push_back(CounterDelta::add("edits_matched", 1));
    if (post && !target.written && matched) deltas.push_back(CounterDelta::add("reads_matched", 1));
    if (post && in_presence) deltas.push_back(CounterDelta::add("presence_matched", 1));
    return deltas;
}

// The ledger already records the file's presence.
bool presence_recorded(const JsonValue* files, std::string_view relative_path) {
    const JsonObject* object = files != nullptr ? files->if_object() : nullptr;
    const JsonValue* held = object != nullptr ? json_object_get(*object, relative_path) : nullptr;
    return held != nullptr && held->is_object() && json_get_truthy(*held, "presence") != nullptr;
}

// The decision numbers shown anywhere in the session under this index digest.
std::vector<std::int64_t> shown_under_digest(const JsonValue* files, const std::optional<std::string>& index_digest) {
    std::vector<std::int64_t> shown;
    const JsonObject* object = files != nullptr ? files->if_object() : nullptr;
    // Without an index digest nothing counts as shown, so every match is treated as fresh.
    if (!index_digest || object == nullptr) return shown;
    for (const JsonEntry& held : *object) {
        // Only files recorded under the same index digest contribute; numbers from all such files
        // are gathered, and duplicates are kept.
        if (!held.value.is_object() || string_member(held.value, "index_digest") != index_digest) continue;
        for (std::int64_t number : json_int_set(json_get_truthy(held.value, "shown"))) shown.push_back(number);
    }
    return shown;
}

std::vector<std::int64_t> shown_match_numbers(const std::vector<AnchorMatch>& matches,
                                              const std::vector<std::int64_t>& shown) {
    std::vector<std::int64_t> numbers;
    for (const AnchorMatch& match : matches) {
        // The order of the matches is kept: matches D-3 and D-7 with shown {7} give {7}.
        if (std::find(shown.begin(), shown.end(), match.number) != shown.end()) numbers.push_back(match.number);
    }
    return numbers;
}

// `at` is epoch seconds, `index_digest` is null when the index has none, and `numbers` lists every
// match in order.
JsonObject new_ledger_entry(const std::string& digest, const std::optional<std::string>& index_digest,
                            std::string_view moment, double now, const std::vector<AnchorMatch>& matches) {
    JsonArray numbers;
    for (const AnchorMatch& match : matches) numbers.emplace_back(match.number);
    return json_object_from_entries({{"digest", json_string(digest)},
                                     {"index_digest", index_digest ? json_string(*index_digest) : JsonValue()},
                                     {"moment", json_string(moment)},
                                     {"at", JsonValue(now)},
                                     {"numbers", JsonValue(std::move(numbers))}});
}

}  // namespace

std::optional<LineRange> hunk_line_range(const JsonValue& hunk) {
    if (!hunk.is_object()) return std::nullopt;
    const std::int64_t start = json_as_int(json_object_get(hunk.as_object(), "newStart"));
    // A newStart of 0 or below gives no range.
    if (start <= 0) return std::nullopt;
    // A hunk with newLines 0 (a pure deletion) still covers its start line: newStart 10 with
    // newLines 3 gives [10, 12], and with newLines 0 it gives [10, 10].
    const std::int64_t lines = std::max<std::int64_t>(json_as_int(json_object_get(hunk.as_object(), "newLines")), 1);
    // Both come from the agent's tool response: the end stops at the limit
    // rather than wrap.
    const std::int64_t last = lines - 1 > int64_max - start ? int64_max : start + (lines - 1);
    return LineRange{start, last};
}

std::vector<LineRange> patch_line_ranges(const JsonValue* tool_response) {
    std::vector<LineRange> ranges;
    const JsonValue* patch = tool_response != nullptr ? member(*tool_response, "structuredPatch") : nullptr;
    const JsonArray* hunks = patch != nullptr ? patch->if_array() : nullptr;
    if (hunks == nullptr) return ranges;
    for (const JsonValue& hunk : *hunks) {
        // Only kept ranges count toward the limit; hunks without a valid range are skipped without
        // using it.
        if (ranges.size() >= edited_range_limit) break;
        if (auto range = hunk_line_range(hunk)) ranges.push_back(*range);
    }
    return ranges;
}

std::string short_json_digest(const std::vector<AnchorMatch>& matches, const std::optional<std::string>& index_digest) {
    JsonArray pairs;
    // Serialising [number, kind] pairs makes the digest change when either the set or the order of
    // the matches changes.
    for (const AnchorMatch& match : matches) pairs.emplace_back(JsonArray{JsonValue(match.number), json_string(match.kind)});
    std::string text = json_dumps_to_string(JsonValue(std::move(pairs)), true, false);
    // Appending the index digest makes the same matches under a different index give a different
    // digest, so they are not taken as a repeat.
    if (index_digest) text += *index_digest;
    return sha256_hex(text).substr(0, 16);
}

Expected<std::vector<FileCheck>, CommandError> run_file_checks(SystemContext& context,
                                                              const std::vector<FileTarget>& targets,
                                                              const ToolCallFacts& call,
                                                              const std::vector<SignIn>& sign_ins,
                                                              const ServiceClock& clock) {
    // The deadline is fixed once per call, so a later file may find the budget spent and get no
    // counts.
    const SteadyTime commit_deadline = clock.monotonic() + std::chrono::milliseconds(commit_count_budget_ms);
    std::vector<FileCheck> checks;
    std::size_t examined = 0;
    AnchorIndexReader index(context);
    // One refresh per repository, however many of its files the call names.
    std::vector<std::string> refreshed;
    for (const FileTarget& target : targets) {
        // A pre-tool event looks only at the files the call writes.
        if (call.pre_tool && !target.written) continue;
        // Never looked up, and no file of the limit.
        if (is_opaque_path(target.path)) continue;
        // Counting happens after the skips, so opaque paths and pre-tool reads do not use up the
        // limit; the fourth eligible target ends the loop.
        if (examined++ >= file_check_target_limit) break;

        auto repo = resolve_repo_root_cached(context, target.path, clock);
        // A root lookup error ends the whole call, and the checks gathered so far are dropped.
        if (!repo) return unexpected(repo.error());
        if (!repo->remote) continue;
        const std::string& remote = *repo->remote;

        const double now = clock.epoch_seconds();
        const AnchorIndexSelection selection = index.select(sign_ins, remote, now);
        // The remote is recorded even when the sync is held back, so the hold-back check also runs
        // only once per repository per call.
        if (selection.refresh_due && std::find(refreshed.begin(), refreshed.end(), remote) == refreshed.end()) {
            refreshed.push_back(remote);
            // While the service is down, a sync would only fail again.
            if (!anchors_refresh_held_back(context, remote, now)) {
                spawn_anchors_sync(context, remote, repo->root, std::nullopt, std::nullopt);
            }
        }
        // A sync may already have started for a repository whose index is not yet chosen or
        // captured; such files are skipped.
        if (!selection.chosen) continue;
        const ChosenAnchorIndex& chosen = *selection.chosen;
        const JsonValue* captured = member(chosen.entry, "captured");
        if (captured == nullptr || !json_truthy(*captured)) continue;

        const std::optional<std::string> relative = repo_relative_path(context, target.path, repo->root);
        if (!relative) continue;

        // Only the decisions that can apply to the file: matching them alone
        // gives the file's matches against the whole index.
        const JsonArray decisions = index.decisions_for(chosen.sign_in, remote, *relative, target.path);
        FileAnchorMatches found = match_file_anchors(context, target.path, *relative, decisions, repo->root);
        commits_since_decisions(found.matches, decisions, repo->root, *relative, commit_deadline);
        const bool in_presence = listed_in_presence(chosen.entry, *relative);
        const std::vector<LineRange> ranges =
            !call.pre_tool && target.written ? patch_line_ranges(call.tool_response) : std::vector<LineRange>{};
        // Counters are updated before the no-match skip, so every examined file is counted even
        // when it gets no warning.
        if (auto counted = update_edit_check_counters(context, remote, matching_counters(target, call, found, in_presence));
            !counted) {
            return unexpected(counted.error());
        }
        // Presence alone is reported only after a call; before an edit, a file with no matches
        // says nothing.
        if (found.matches.empty() && (!in_presence || call.pre_tool)) continue;

        const bool is_read = !call.pre_tool && !target.written;
        const std::string_view moment = call.pre_tool ? "before_edit" : is_read ? "read" : "after_edit";
        const LedgerSession session = load_session_context(context, call.session_id, chosen.sign_in, remote, clock);
        const EditWarningsLedger ledger = load_edit_warnings_ledger(context, session);
        const JsonValue* files = json_object_get(ledger, "files");
        // Presence is said at most once per file per ledger, and never before an edit.
        const bool presence_to_say = in_presence && !call.pre_tool && !presence_recorded(files, *relative);
        const FileCheckBasis basis{decisions, session,  chosen.sign_in, remote,      *relative,
                                   moment,    ranges,   presence_to_say, chosen.entry, now};

        if (found.matches.empty()) {
            if (presence_to_say) checks.push_back(build_presence_file_check(basis));
            continue;
        }

        const std::optional<std::string> index_digest = string_member(chosen.entry, "digest");
        const std::string digest = short_json_digest(found.matches, index_digest);
        const JsonObject* files_object = files != nullptr ? files->if_object() : nullptr;
        // A falsy ledger entry for the file is treated as absent.
        const JsonValue* held = files_object != nullptr ? json_truthy_or_none(json_object_get(*files_object, *relative))
                                                        : nullptr;

        // An unchanged digest means the same matches under the same index, so the file counts as a
        // repeat and no new warning is built.
        if (held != nullptr && string_member(*held, "digest") == digest) {
            if (auto counted = update_edit_check_counter(context, remote, CounterDelta::add("repeats", 1)); !counted) {
                return unexpected(counted.error());
            }
            // Presence still to be said takes precedence over re-edit tracking.
            if (presence_to_say) {
                checks.push_back(build_presence_file_check(basis));
                continue;
            }
            const JsonValue* warning_id = json_get_truthy(*held, "warning_id");
            const bool after_edit = string_member(*held, "moment") == std::string("after_edit");
            // A re-edit is recorded only for a post-tool write that follows a warning given after
            // an edit and not yet marked `reedited`, so each such warning is counted at most once.
            if (call.pre_tool || is_read || !after_edit || json_get_truthy(*held, "reedited") != nullptr) {
                warning_id = nullptr;
            }
            if (warning_id != nullptr) {
                if (auto counted =
                        update_edit_check_counter(context, remote, CounterDelta::append("reedited", *warning_id));
                    !counted) {
                    return unexpected(counted.error());
                }
                if (auto marked = mark_file_reedited(context, session, *relative, clock); !marked) {
                    return unexpected(marked.error());
                }
            }
            continue;
        }

        // Matches count as already in context only when they were shown under this same index
        // digest, in any file of the session.
        std::vector<std::int64_t> in_context =
            shown_match_numbers(found.matches, shown_under_digest(files, index_digest));
        JsonObject entry = new_ledger_entry(digest, index_digest, moment, now, found.matches);
        // When every match was already shown, the call counts as a repeat, and the entry is still
        // stored so that the next call with this digest takes the repeat path.
        if (in_context.size() == found.matches.size()) {
            if (auto counted = update_edit_check_counter(context, remote, CounterDelta::add("repeats", 1)); !counted) {
                return unexpected(counted.error());
            }
            if (auto stored = set_ledger_file_key(context, session, *relative, std::move(entry), clock); !stored) {
                return unexpected(stored.error());
            }
            if (presence_to_say) checks.push_back(build_presence_file_check(basis));
            continue;
        }
        // Otherwise the FileCheck carries the matches, the numbers among them already shown and
        // the ledger entry; this loop does not store that entry.
        checks.push_back(build_file_check(basis, std::move(found.matches), std::move(in_context), std::move(entry)));
    }
    return checks;
}

}  // namespace quorvanel
