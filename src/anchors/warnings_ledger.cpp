/*
 * Keeps, per session and repository, a JSON ledger of which edit warnings were already said, in a
 * state file named by a hash of that identity. A stored ledger counts only while its "epoch"
 * equals the session record's epoch; otherwise it loads as empty. Every change goes through
 * change_edit_warnings_ledger. It takes the session context lock, checks the session is still
 * current, reloads the file, stamps the epoch, applies the change and writes atomically.
 * LedgerWrite carries one of three changes, which apply_write performs.
 */
#include "anchors/warnings_ledger.hpp"

#include <utility>

#include "base/crypto.hpp"
#include "base/locations.hpp"
#include "base/locks.hpp"
#include "base/pypath.hpp"
#include "base/state_files.hpp"

namespace quorvanel {

namespace {

bool holds_epoch(const JsonObject& ledger, std::string_view epoch) {
    // A missing or non-string epoch never matches, so such a ledger is discarded on load.
    const JsonValue* stored = json_object_get(ledger, "epoch");
    return stored != nullptr && stored->is_string() && stored->as_string() == epoch;
}

void apply_write(EditWarningsLedger& ledger, const LedgerWrite& write) {
    switch (write.kind) {
        case LedgerWrite::Kind::Entry:
            // An entry write replaces the file's whole entry.
            json_object_insert(ledger_files_object(ledger), write.path, JsonValue(write.entry));
            return;
        case LedgerWrite::Kind::Presence: {
            // A missing entry is created as an empty object before presence is set.
            JsonValue& entry = json_object_setdefault(ledger_files_object(ledger), write.path, JsonValue(JsonObject{}));
            // An entry of another kind is not ours to repair here.
            if (JsonObject* object = entry.if_object()) json_object_insert(*object, "presence", JsonValue(true));
            return;
        }
        case LedgerWrite::Kind::SignedOut:
            json_object_insert(ledger, "signed_out_said", JsonValue(true));
            return;
    }
}

}  // namespace

LedgerWrite LedgerWrite::entry_write(std::string path, JsonObject entry) {
    return LedgerWrite{Kind::Entry, std::move(path), std::move(entry)};
}

// Presence writes carry an empty entry, and the signed-out write carries no path either;
// apply_write ignores those fields for these kinds.
LedgerWrite LedgerWrite::presence_write(std::string path) { return LedgerWrite{Kind::Presence, std::move(path), {}}; }

LedgerWrite LedgerWrite::signed_out_write() { return LedgerWrite{Kind::SignedOut, {}, {}}; }

std::optional<std::string> edit_warnings_ledger_path(const SystemContext& context, const LedgerSession& session) {
    // Without a session there is no file: loads give an empty ledger and changes write nothing.
    if (!session) return std::nullopt;
    // The identity is [session key, repository or null]; e.g. the same key with and without a
    // repository names two different files.
    const JsonValue identity(JsonArray{json_string(session->session.record.key),
                                       session->repository ? json_string(*session->repository) : JsonValue()});
    const std::string name = "v3-" + sha256_hex(json_dumps_compact(identity)) + ".json";
    return join_normalized(state_file_path(context, edit_warnings_folder_name), name);
}

EditWarningsLedger load_edit_warnings_ledger(const SystemContext& context, const LedgerSession& session) {
    EditWarningsLedger ledger;
    if (auto path = edit_warnings_ledger_path(context, session)) {
        if (auto value = read_json_file(*path); value && value->is_object()) {
            // An unreadable, non-object or other-epoch file leaves the ledger empty.
            if (holds_epoch(value->as_object(), session->session.record.epoch)) ledger = std::move(value->as_object());
        }
    }
    // setdefault leaves a non-object "files" in place; ledger_files_object replaces it when
    // needed.
    json_object_setdefault(ledger, "files", JsonValue(JsonObject{}));
    return ledger;
}

JsonObject& ledger_files_object(EditWarningsLedger& ledger) {
    JsonValue* files = json_object_get_mut(ledger, "files");
    // A non-object "files" is dropped and replaced by an empty object.
    if (files == nullptr || !files->is_object()) {
        json_object_insert(ledger, "files", JsonValue(JsonObject{}));
        files = json_object_get_mut(ledger, "files");
    }
    return files->as_object();
}

Expected<void, CommandError> change_edit_warnings_ledger(SystemContext& context, const LedgerSession& session,
                                                         const std::function<void(EditWarningsLedger&)>& change,
                                                         const ServiceClock& clock) {
    auto path = edit_warnings_ledger_path(context, session);
    // No session means success with no write.
    if (!path) return {};

    // The session context store's lock: an epoch cannot be replaced between
    // the check below and the write.
    auto lock = state_lock(context, session_context_file_name, LockMode::Wait);
    if (!lock) return unexpected(lock.error());
    // A session that is no longer current ends the change as a success, with nothing written.
    if (!session_context_still_current(session->session.record, read_session_context_file(context), clock)) {
        return {};
    }

    // Reloaded under the lock, so that what other processes wrote since the
    // caller's own load survives.
    EditWarningsLedger ledger = load_edit_warnings_ledger(context, session);
    // Stamped before the change, so a ledger reloaded empty after an epoch change is written with
    // the current epoch.
    json_object_insert(ledger, "epoch", json_string(session->session.record.epoch));
    change(ledger);
    // Written atomically, so a reader sees either the old or the new file.
    return write_json_file_atomic(*path, JsonValue(std::move(ledger)));
}

Expected<void, CommandError> mark_file_reedited(SystemContext& context, const LedgerSession& session,
                                                std::string_view path, const ServiceClock& clock) {
    return change_edit_warnings_ledger(
        context, session,
        [&](EditWarningsLedger& ledger) {
            JsonValue* entry = json_object_get_mut(ledger_files_object(ledger), path);
            // Only an existing object entry gets the mark. For any other path, the ledger is still
            // rewritten, with only the epoch stamp changed.
            if (entry != nullptr && entry->is_object()) json_object_insert(entry->as_object(), "reedited", JsonValue(true));
        },
        clock);
}

Expected<void, CommandError> set_ledger_file_key(SystemContext& context, const LedgerSession& session,
                                                 std::string_view path, JsonObject entry, const ServiceClock& clock) {
    // Replaces the path's whole entry through the same locked change as presence records.
    return record_presence_said(context, LedgerWrite::entry_write(std::string(path), std::move(entry)), session, clock);
}

Expected<void, CommandError> record_presence_said(SystemContext& context, const LedgerWrite& write,
                                                  const LedgerSession& session, const ServiceClock& clock) {
    return change_edit_warnings_ledger(
        context, session, [&](EditWarningsLedger& ledger) { apply_write(ledger, write); }, clock);
}

}  // namespace quorvanel
