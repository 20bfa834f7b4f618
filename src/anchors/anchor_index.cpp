/*
 * Fetches a sign-in's anchor index for a repository from the service, keeps it in anchors.json,
 * and reads and chooses among the stored copies. fetch_anchor_index loads the held entry so it can
 * send that entry's digest, then asks the service. On an "unchanged" answer it restamps the held
 * copy; otherwise it builds a new entry from the answer. Either way it stores the entry under the
 * sign-in's identity key while holding the state lock, then clears the repository's failed-refresh
 * marks. load_anchor_entry tries the alias keys in order, and select_anchor_index turns each
 * sign-in's copy into at most one choice plus a refresh flag.
 */
#include "anchors/anchor_index.hpp"

#include <cmath>

#include "anchors/anchor_rules.hpp"
#include "hooks/edit_counters.hpp"
#include "base/core.hpp"
#include "base/json_numbers.hpp"
#include "base/locations.hpp"
#include "base/locks.hpp"
#include "base/logging.hpp"
#include "base/state_files.hpp"
#include "service/identity.hpp"
#include "service/origins.hpp"
#include "service/request.hpp"
#include "service/routing.hpp"

namespace quorvanel {

namespace {

constexpr std::string_view anchors_path = "/api/v1/repository/anchors";
constexpr std::string_view unchanged_without_copy_text =
    "Quorvanel says the anchor index is unchanged, but this machine holds none.";

// Null when the value is not an object or lacks the key, so callers can probe any answer body
// without first checking its shape.
const JsonValue* member(const JsonValue& value, std::string_view key) {
    const JsonObject* object = value.if_object();
    return object != nullptr ? json_object_get(*object, key) : nullptr;
}

// The member when the answer has it, else the fallback.
JsonValue member_or(const JsonValue& body, std::string_view key, JsonValue fallback) {
    const JsonValue* found = member(body, key);
    return found != nullptr ? *found : std::move(fallback);
}

// The member when it is truthy, else an empty array.
JsonValue truthy_or_empty_array(const JsonValue& body, std::string_view key) {
    // A missing or falsy member becomes an empty array, so the stored decisions and presence are
    // never null or false; a truthy value is kept as it is, whatever its type.
    const JsonValue* found = member(body, key);
    return found != nullptr && json_truthy(*found) ? *found : JsonValue(JsonArray{});
}

// A clock reading at or below zero is stored as 0.0, so fetched is never negative; with a current
// clock such a stamp is older than the refresh window, and the entry is due at once.
double stored_time(const ServiceClock& clock) {
    const double now = clock.epoch_seconds();
    return now > 0.0 ? now : 0.0;
}

// The entry built from a full answer (or from defaults when the body is not
// an object). The policy survives an answer that does not mention it.
JsonValue entry_from_answer(const JsonValue& body, const std::optional<AnchorIndexEntry>& held, double fetched) {
    // The held policy is the fallback for pre_edit_policy only; every other member comes from the
    // answer or from a fixed default (null, or format version 1).
    JsonValue held_policy;
    if (held) {
        if (const JsonValue* policy = member(*held, "pre_edit_policy")) held_policy = *policy;
    }
    const JsonValue* captured = member(body, "captured");
    JsonObject entry;
    // Always stored as a boolean: a missing or falsy captured becomes false, and such a copy is
    // never chosen when several sign-ins exist.
    json_object_insert(entry, "captured", JsonValue(captured != nullptr && json_truthy(*captured)));
    json_object_insert(entry, "repository", member_or(body, "repository", JsonValue()));
    json_object_insert(entry, "project", member_or(body, "project", JsonValue()));
    json_object_insert(entry, "pre_edit_policy", member_or(body, "pre_edit_policy", std::move(held_policy)));
    json_object_insert(entry, "format_version", member_or(body, "format_version", JsonValue(1)));
    json_object_insert(entry, "digest", member_or(body, "digest", JsonValue()));
    json_object_insert(entry, "decisions", truthy_or_empty_array(body, "decisions"));
    json_object_insert(entry, "presence", truthy_or_empty_array(body, "presence"));
    json_object_insert(entry, "fetched", JsonValue(fetched));
    return JsonValue(std::move(entry));
}

Expected<void, CommandError> store_entry(const SystemContext& context, const std::string& key,
                                         const AnchorIndexEntry& entry) {
    // Waits for the lock named after anchors.json; a lock failure is returned before the file is
    // read.
    auto lock = state_lock(context, anchors_file_name, LockMode::Wait);
    if (!lock) return unexpected(lock.error());
    const std::string path = state_file_path(context, anchors_file_name);
    // Read again under the lock: other processes may have stored other
    // repositories since, and those entries must survive this write.
    JsonObject file = read_json_object_file(path);
    json_object_insert(file, key, entry);
    // The whole file is replaced atomically, so lock-free readers see either the old content or
    // the new.
    return write_json_file_atomic(path, JsonValue(std::move(file)));
}

// A rule the matcher cannot compile is skipped there on every tool call;
// saying so once per fetch leaves a trace without flooding the log.
void note_bad_globs(const SystemContext& context, const AnchorIndexEntry& entry) {
    // Only the count of affected decisions is logged; the entry has already been stored as sent.
    const std::vector<std::int64_t> bad = decisions_with_bad_globs(anchor_entry_decisions(entry));
    if (bad.empty()) return;
    log_event(context, "anchors_sync_error",
              {{"reason", std::string("schema")}, {"decisions", std::to_string(bad.size())}});
}

// The service answered: the hooks may start syncs for the repository again.
// A mark that cannot be removed only holds them back for its minute.
void forget_failed_refresh(SystemContext& context, std::string_view remote, std::string_view identity) {
    (void)note_anchors_refresh(context, remote, std::nullopt);
    // When the remote was given as an address, both its mark and the identity's mark are cleared;
    // when it already is the identity, one call does it. Failures are ignored on purpose.
    if (identity != remote) (void)note_anchors_refresh(context, identity, std::nullopt);
}

}  // namespace

Expected<AnchorIndexEntry, CommandError> fetch_anchor_index(SystemContext& context, const SignIn& sign_in,
                                                            std::string_view remote, double timeout_seconds) {
    // Stamps the stored entry with the system clock.
    return fetch_anchor_index(context, sign_in, remote, timeout_seconds, system_service_clock());
}

Expected<AnchorIndexEntry, CommandError> fetch_anchor_index(SystemContext& context, const SignIn& sign_in,
                                                            std::string_view remote, double timeout_seconds,
                                                            const ServiceClock& clock) {
    const auto identity = parse_remote_identity(remote);
    // An address that does not parse ends the fetch before any file is read or request sent.
    if (!identity) return client_error(std::string(invalid_repository_text));

    const std::optional<AnchorIndexEntry> held = load_anchor_entry(context, sign_in, *identity);
    std::optional<std::string> held_digest;
    if (held) {
        // Only a string digest is taken from the held copy; otherwise held_digest stays empty in
        // the query.
        if (const JsonValue* digest = member(*held, "digest"); digest != nullptr && digest->is_string()) {
            held_digest = digest->as_string();
        }
    }
    const std::string path = std::string(anchors_path) + "?" +
                             encode_query({QueryPair{"remote", *identity}, QueryPair{"digest", held_digest},
                                           QueryPair{"match", std::string("definitions")}});

    // The timeout is bounded for the sign-in's URL first; a rejected timeout returns its error
    // without sending anything.
    auto timeout = bounded_request_timeout(sign_in.url, timeout_seconds);
    if (!timeout) return unexpected(timeout.error());
    auto answer = context.send_request(context, "GET", sign_in.url, sign_in.token, path, std::nullopt, *timeout);
    if (!answer) return unexpected(answer.error());
    // A 401 becomes NotSignedIn, using the service's message when the body has one and the device
    // text otherwise.
    if (answer->status == 401) {
        return command_error(CommandErrorKind::NotSignedIn,
                             api_error_message(answer->body, device_not_signed_in_text));
    }
    if (answer->status != 200) {
        return client_error("Quorvanel answered HTTP " + std::to_string(answer->status) + " for the anchor index.");
    }

    // Stores under this single key, even though loading tried every alias key.
    const std::string key = sign_in_identity_key(sign_in, *identity);
    const JsonValue& body = answer->body;
    const JsonValue* unchanged = member(body, "unchanged");
    // An unchanged answer keeps the held decisions and digest; only fetched is replaced, plus
    // pre_edit_policy when the answer carries one. With no held copy there is nothing to restamp,
    // so this is an error and nothing is written.
    if (unchanged != nullptr && json_truthy(*unchanged)) {
        if (!held) return client_error(std::string(unchanged_without_copy_text));
        AnchorIndexEntry entry = *held;
        // A held value that is not an object is stored back unchanged, without a new stamp.
        if (JsonObject* object = entry.if_object()) {
            json_object_insert(*object, "fetched", JsonValue(stored_time(clock)));
            if (const JsonValue* policy = member(body, "pre_edit_policy")) {
                json_object_insert(*object, "pre_edit_policy", *policy);
            }
        }
        if (auto stored = store_entry(context, key, entry); !stored) return unexpected(stored.error());
        forget_failed_refresh(context, remote, *identity);
        return entry;
    }

    // A full answer replaces the entry, keeping only the held policy as a fallback.
    AnchorIndexEntry entry = entry_from_answer(body, held, stored_time(clock));
    if (auto stored = store_entry(context, key, entry); !stored) return unexpected(stored.error());
    // Glob problems are noted only after a successful store, and only for full answers.
    note_bad_globs(context, entry);
    forget_failed_refresh(context, remote, *identity);
    return entry;
}

std::vector<std::string> anchor_entry_keys(const SignIn& sign_in, std::string_view remote) {
    const auto identity = parse_remote_identity(remote);
    // An address that does not read as a repository gives no keys, so load_anchor_entry finds
    // nothing.
    if (!identity) return {};
    return repository_alias_keys(sign_in, *identity);
}

std::optional<AnchorIndexEntry> load_anchor_entry(const SystemContext& context, const SignIn& sign_in,
                                                  std::string_view remote) {
    const std::optional<JsonValue> file = read_json_file(state_file_path(context, anchors_file_name));
    // A file that is missing, unparsable or not an object counts as holding no copies.
    if (!file || !file->is_object()) return std::nullopt;
    for (const std::string& key : anchor_entry_keys(sign_in, remote)) {
        const JsonValue* entry = json_object_get(file->as_object(), key);
        // Falsy values such as null or {} are skipped, so a later alias key can still supply the
        // copy.
        if (entry != nullptr && json_truthy(*entry)) return *entry;
    }
    return std::nullopt;
}

AnchorIndexSelection select_anchor_index(const SystemContext& context, const std::vector<SignIn>& sign_ins,
                                         std::string_view remote, double now) {
    return select_anchor_index(sign_ins, now,
                               [&](const SignIn& sign_in) { return load_anchor_entry(context, sign_in, remote); });
}

AnchorIndexSelection select_anchor_index(const std::vector<SignIn>& sign_ins, double now,
                                         const AnchorEntryLoader& load) {
    // refresh_due is set when any sign-in lacks a copy or holds one outside the window, whichever
    // copy is chosen.
    AnchorIndexSelection selection;
    std::vector<ChosenAnchorIndex> candidates;
    for (const SignIn& sign_in : sign_ins) {
        std::optional<AnchorIndexEntry> entry = load(sign_in);
        if (!entry) {
            selection.refresh_due = true;
            continue;
        }
        // Example: with now 1000, fetched 600 gives age 400 (due), and fetched 1400 gives age -400
        // (also due); a missing fetched reads 0.0, so the age equals now and the entry is due.
        const double age = now - anchor_entry_fetched(*entry);
        // Written so that NaN ages count as due too.
        if (!(age <= anchor_index_refresh_seconds && age >= -anchor_index_refresh_seconds)) {
            selection.refresh_due = true;
        }
        // With a single sign-in its copy is a candidate whatever captured says; with two or more,
        // only captured copies are. A due copy still counts as a candidate.
        if (sign_ins.size() >= 2) {
            const JsonValue* captured = member(*entry, "captured");
            if (captured == nullptr || !json_truthy(*captured)) continue;
        }
        candidates.push_back({sign_in, std::move(*entry)});
    }
    // Zero candidates, or several (for example two sign-ins both captured), leave chosen empty.
    if (candidates.size() == 1) selection.chosen = std::move(candidates.front());
    return selection;
}

double anchor_entry_fetched(const AnchorIndexEntry& entry) { return json_as_float(member(entry, "fetched")); }

const JsonArray& anchor_entry_decisions(const AnchorIndexEntry& entry) {
    // A static empty array, so the returned reference stays valid for entries without a decisions
    // array.
    static const JsonArray none;
    const JsonValue* decisions = member(entry, "decisions");
    return decisions != nullptr && decisions->is_array() ? decisions->as_array() : none;
}

}  // namespace quorvanel
