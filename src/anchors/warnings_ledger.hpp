// The edit warnings ledger: what one agent session was told about the files
// of one repository (files examined, decision numbers shown, re-edits after a
// warning, presence said, warnings cited, the signed-out notice), so that the
// tool hook does not say the same thing twice.
//
// A ledger belongs to the session's context epoch: a ledger of another epoch
// reads as empty, so a new start, a compaction or a clear begins afresh.
// Every write runs under the lock "session_context.json" (the session context
// store's own lock) and first checks that the session's record is still the
// stored one, so that no ledger write lands for an epoch just replaced and no
// writer loses what another process wrote meanwhile. Loads take no lock: the
// file is replaced atomically.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/command_error.hpp"
#include "base/pyjson.hpp"
#include "base/result.hpp"
#include "hooks/session_context.hpp"
#include "service/sign_in.hpp"

namespace quorvanel {

struct SystemContext;

// The folder of the ledgers in the state folder.
inline constexpr std::string_view edit_warnings_folder_name = "warnings";

// The ledger's JSON object: `files` (entries keyed by repository-relative
// path), `epoch`, and the members other writers add (`scanned_bytes`,
// `signed_out_said`).
using EditWarningsLedger = JsonObject;

// The session record a ledger belongs to: the session's key and epoch, and
// the repository text its loader was given (each repository of a session has
// its own ledger). As load_session_context gives it; absent when the session
// has none.
using LedgerSession = std::optional<LoadedSessionContext>;

// One pending change of a session's ledger.
struct LedgerWrite {
    enum class Kind {
        // files[path] becomes `entry`, replacing whatever was there.
        Entry,
        // files[path] gets presence = true (an absent entry is made first).
        Presence,
        // The top-level signed_out_said becomes true.
        SignedOut,
    };

    Kind kind = Kind::SignedOut;
    std::string path;
    JsonObject entry;

    static LedgerWrite entry_write(std::string path, JsonObject entry);
    static LedgerWrite presence_write(std::string path);
    static LedgerWrite signed_out_write();
};

// "<state>/warnings/v3-<sha256>.json", the digest taken over the JSON text of
// [session key, repository or null] as json.dumps writes it with non-ASCII
// characters kept. None without a session record. Touches no file.
std::optional<std::string> edit_warnings_ledger_path(const SystemContext& context, const LedgerSession& session);

// The session's ledger; an object holding only an empty `files` when there
// is none, when the file is damaged or not an object, or when it belongs to
// another epoch. A `files` of another kind is left as found. Never fails.
EditWarningsLedger load_edit_warnings_ledger(const SystemContext& context, const LedgerSession& session);

// The ledger's `files` object, made an empty object first when it is absent
// or of another kind.
JsonObject& ledger_files_object(EditWarningsLedger& ledger);

// The three writes. Each succeeds without writing when there is no session
// record or the record is no longer the stored one; otherwise it reloads the
// ledger under the lock, stamps the epoch, applies its change and replaces
// the file, also when the change found nothing to do. Errors: "Could not
// safely lock local state." and "Could not safely write local state.".

// Marks an existing object entry of the path as edited again after a warning.
Expected<void, CommandError> mark_file_reedited(SystemContext& context, const LedgerSession& session,
                                                std::string_view path,
                                                const ServiceClock& clock = system_service_clock());

// Sets files[path] to the entry (a new path goes to the end of `files`).
Expected<void, CommandError> set_ledger_file_key(SystemContext& context, const LedgerSession& session,
                                                 std::string_view path, JsonObject entry,
                                                 const ServiceClock& clock = system_service_clock());

// Applies one pending write.
Expected<void, CommandError> record_presence_said(SystemContext& context, const LedgerWrite& write,
                                                  const LedgerSession& session,
                                                  const ServiceClock& clock = system_service_clock());

// The frame the three writes share, for writers with changes of their own
// (the citation scan): under the lock, when the record is still current,
// `change` gets the reloaded ledger with its epoch already stamped, and the
// ledger is then written whole.
Expected<void, CommandError> change_edit_warnings_ledger(SystemContext& context, const LedgerSession& session,
                                                         const std::function<void(EditWarningsLedger&)>& change,
                                                         const ServiceClock& clock = system_service_clock());

}  // namespace quorvanel
