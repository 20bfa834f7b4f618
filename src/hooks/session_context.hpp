// The per-session context store, `session_context.json`.
//
// For every agent session and every sign-in of the machine the file keeps the
// session's context epoch, a random UUID that changes whenever the agent
// starts the session over (a new start, a clear, a compaction), and the
// instruction profiles that the service confirmed for that epoch. Everything
// the hooks remember "for this session" (delivered context, instruction
// receipts, the edit-warnings ledger) names the epoch and lapses with it.
//
// The same file holds the delivery marks (context_marks.hpp) as further
// top-level members; pruning applies to both. Every change is a
// read-modify-write under the named lock "session_context.json". Lock and
// write failures are never reported: the hooks then simply deliver without
// the record.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core.hpp"
#include "base/locks.hpp"
#include "base/pyjson.hpp"
#include "service/sign_in.hpp"

namespace quorvanel {

inline constexpr std::string_view session_context_file_name = "session_context.json";
inline constexpr std::string_view session_notes_profile = "session_notes";
inline constexpr std::string_view prompt_automation_profile = "prompt_automation";
// Records, profiles and marks older than this lapse.
inline constexpr double session_context_max_age_seconds = 604800.0;

// "codex" when the context acts for Codex, else "claude_code": the agent word
// of state keys, request bodies and log details.
std::string_view context_agent_word(const SystemContext& context);

// Who an instruction or composition was made for. Ids are UUID-shaped, in
// either letter case as the service wrote them.
struct ContextScope {
    std::string member;
    std::string workspace;
    std::optional<std::string> project;

    friend bool operator==(const ContextScope&, const ContextScope&) = default;
};

// One session record as held in memory; "at" is set whenever it is written.
struct SessionContext {
    std::string key;
    std::string epoch;
    JsonObject profiles;
};

// The records made or read during this run, so that a second lookup for the
// same sign-in does not read the file again.
struct SessionContextStart {
    std::vector<SessionContext> records;
    std::optional<std::string> session_id;
    std::string agent;
};

// The instructions the agent already holds for one profile.
struct HeldProfile {
    ContextScope scope;
    std::string receipt;

    friend bool operator==(const HeldProfile&, const HeldProfile&) = default;
};

// The session record of one sign-in, with the profile asked for.
struct SessionProfile {
    SessionContext record;
    std::optional<HeldProfile> held;
    std::string profile_name;
};

// What load_session_context gives: the profile, and the repository text the
// caller passed, handed back unchanged.
struct LoadedSessionContext {
    SessionProfile session;
    std::optional<std::string> repository;
};

// Whether a session start with no source, or an unknown one, begins a new epoch.
enum class NewEpochOnStart { No, Yes };

// ---- Keys ------------------------------------------------------------------

// "instructions-v1:scoped:" + sha256([agent, session] as compact JSON) + ":"
// + sha256(credential generation key): one record per session and sign-in,
// renewed whenever the sign-in's token changes.
std::string session_context_key(const SignIn& sign_in, std::string_view agent, std::string_view session_id);
// The key up to and including the second ":": shared by one agent session's
// records for every sign-in.
std::string scoped_identity_digest(std::string_view agent, std::string_view session_id);

// ---- Values ----------------------------------------------------------------

// 36 characters, "-" at 8, 13, 18 and 23, lowercase hexadecimal elsewhere.
bool is_uuid_text(std::string_view text);
// A number (a boolean counting as 1 or 0), finite, not after `now` and at
// most seven days before it.
bool is_fresh_timestamp(const JsonValue* value, double now);
// A text of 1 to 4096 bytes, each visible ASCII (0x21 to 0x7E).
std::optional<std::string> is_receipt_text(const JsonValue* value);
// Exactly {member, workspace, project}, ids UUID-shaped in either case,
// project null or an id.
std::optional<ContextScope> parse_context_scope(const JsonValue* value);
bool context_scope_equal(const ContextScope& a, const ContextScope& b);
// {"member": ..., "workspace": ..., "project": id or null}
JsonValue context_scope_to_json(const ContextScope& scope);

// A version 4 UUID from the system's secure random source.
std::optional<std::string> new_uuid_v4();
// The UUID text of 16 random bytes, with the version and variant bits set.
std::string uuid_v4_text(std::array<std::uint8_t, 16> bytes);

// The stored record, or none when any rule of the record or of one of its
// profiles fails.
std::optional<SessionContext> validate_session_context(std::string_view key, const JsonValue* value, double now);
// {"format": 1, "epoch": ..., "at": now, "profiles": ...}
JsonValue session_context_to_json(const SessionContext& record, double now);
// Removes every member that is not an object with a fresh "at" (session
// records and delivery marks alike); the rest keep their order.
void prune_stale_session_entries(JsonObject& file, double now);

// True when the file holds a record under the record's key that is valid at
// `now` and has the record's epoch. Writers of data tied to a record check
// this on the file they read under the lock "session_context.json".
bool session_context_still_current(const SessionContext& record, const JsonObject& file,
                                   const ServiceClock& clock = system_service_clock());

// ---- The file ----------------------------------------------------------------

std::string session_context_path(const SystemContext& context);
// The file's object; empty when it is missing, unreadable or not an object.
JsonObject read_session_context_file(const SystemContext& context);
// The waiting lock "session_context.json"; none when it cannot be had, which
// callers take as "do nothing".
std::optional<StateLock> lock_session_context_file(const SystemContext& context);
// Replaces the file; whether that worked.
bool write_session_context_file(const SystemContext& context, JsonObject file);

// Decides the session's epoch. A new one (a record of its own for every
// sign-in, with no profiles) is made for the sources "startup", "compact"
// and "clear", and with NewEpochOnStart::Yes for every source but "resume";
// otherwise nothing is read or written. Never fails: a lock or write failure
// gives a start without session id or records.
SessionContextStart start_session_context(SystemContext& context, const std::optional<std::string>& session_id,
                                          const std::optional<std::string>& source, NewEpochOnStart new_epoch,
                                          const ServiceClock& clock = system_service_clock());

// The session's record for the sign-in (from this run's list, else from the
// file, else a new one with a new epoch, then stored with a fresh "at") and
// the profile of that name when it is held. None without a session id, or on
// a lock, write or random-source failure.
std::optional<SessionProfile> lookup_session_profile(SessionContextStart& start, SystemContext& context,
                                                     const SignIn& sign_in, std::string_view profile_name,
                                                     const ServiceClock& clock = system_service_clock());

// The session's current record for the sign-in, read without the lock; when
// there is none (or it is no longer valid) one is made as a lookup makes it.
// The profile is "prompt_automation" and never held.
std::optional<LoadedSessionContext> load_session_context(SystemContext& context, std::string_view session_id,
                                                         const SignIn& sign_in,
                                                         const std::optional<std::string>& repository,
                                                         const ServiceClock& clock = system_service_clock());

// Empties the profiles of the stored records that still have the given
// records' epochs. Nothing is touched when none of the given records holds a
// profile.
void reset_session_profiles(const std::vector<SessionContext>& records, SystemContext& context);
// Removes the stored records that still have the given records' epochs.
void remove_session_records(const std::vector<SessionContext>& records, SystemContext& context);

}  // namespace quorvanel
