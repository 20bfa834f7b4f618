/*
 * Keeps per-session records in a state file, keyed by agent, session id and sign-in, each with a
 * random epoch and the profiles confirmed under it. start_session_context, when a new epoch is
 * due, drops every record of the session and writes a fresh epoch for each sign-in.
 * lookup_session_profile then takes a record made by that start, or reads, validates or creates
 * one under the file lock. load_session_context first tries a plain read. Start and lookup reread
 * and prune stale entries under lock_session_context_file before writing. Reset and removal change
 * a record only while the file still holds the same epoch, so a record that a newer start replaced
 * is left alone.
 */
#include "hooks/session_context.hpp"

#include <cmath>
#include <utility>

#include "base/crypto.hpp"
#include "base/locations.hpp"
#include "base/locks.hpp"
#include "base/pypath.hpp"
#include "base/random_source.hpp"
#include "base/state_files.hpp"

namespace quorvanel {

namespace {

constexpr std::string_view key_prefix = "instructions-v1:scoped:";
constexpr std::size_t max_receipt_bytes = 4096;

bool is_uuid_digit(char c, bool upper_allowed) {
    if (c >= '0' && c <= '9') return true;
    if (c >= 'a' && c <= 'f') return true;
    return upper_allowed && c >= 'A' && c <= 'F';
}

// Checks only the 8-4-4-4-12 layout of hex digits, not the version bits. Epochs go through
// is_uuid_text, lower-case only, while scope ids also allow upper case.
bool is_uuid_shaped(std::string_view text, bool upper_allowed) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash_place ? text[i] != '-' : !is_uuid_digit(text[i], upper_allowed)) return false;
    }
    return true;
}

// Booleans read as 1 or 0 and integers are widened to double. Any other kind gives none, which is
// never fresh.
std::optional<double> number_value(const JsonValue* value) {
    if (value == nullptr) return std::nullopt;
    if (const bool* b = value->if_bool()) return *b ? 1.0 : 0.0;
    if (const std::int64_t* i = value->if_int()) return static_cast<double>(*i);
    if (const double* d = value->if_float()) return *d;
    return std::nullopt;
}

const JsonValue* member(const JsonObject& object, std::string_view key) { return json_object_get(object, key); }

bool is_profile_name(std::string_view name) {
    return name == session_notes_profile || name == prompt_automation_profile;
}

const SessionContext* find_record(const std::vector<SessionContext>& records, std::string_view key) {
    for (const SessionContext& record : records) {
        if (record.key == key) return &record;
    }
    return nullptr;
}

// The stored member under the record's key, when it is an object carrying
// the record's epoch as its "epoch".
bool holds_same_epoch(const JsonObject& file, const SessionContext& record) {
    const JsonValue* stored = member(file, record.key);
    if (stored == nullptr || !stored->is_object()) return false;
    const JsonValue* epoch = member(stored->as_object(), "epoch");
    return epoch != nullptr && epoch->is_string() && epoch->as_string() == record.epoch;
}

// A profile whose scope or receipt fails the checks counts as not held rather than as an error.
std::optional<HeldProfile> held_profile(const SessionContext& record, std::string_view profile_name) {
    const JsonValue* profile = member(record.profiles, profile_name);
    if (profile == nullptr || !profile->is_object()) return std::nullopt;
    auto scope = parse_context_scope(member(profile->as_object(), "scope"));
    auto receipt = is_receipt_text(member(profile->as_object(), "receipt"));
    if (!scope || !receipt) return std::nullopt;
    return HeldProfile{std::move(*scope), std::move(*receipt)};
}

// startup, compact and clear always start a new epoch. Otherwise a new epoch starts only when the
// caller asks for one and the source is not resume. Source "startup" with No gives true, no source
// with Yes gives true, and "resume" with Yes gives false.
bool new_epoch_decided(const std::optional<std::string>& source, NewEpochOnStart new_epoch) {
    if (source && (*source == "startup" || *source == "compact" || *source == "clear")) return true;
    return new_epoch == NewEpochOnStart::Yes && source != std::optional<std::string>("resume");
}

}  // namespace

std::string_view context_agent_word(const SystemContext& context) {
    return context.codex_agent ? "codex" : "claude_code";
}

// The pair is hashed as a JSON array, so the boundary between agent and session id cannot shift.
// The trailing ':' ends the part shared by every sign-in's key for the session, which
// start_session_context matches by prefix.
std::string scoped_identity_digest(std::string_view agent, std::string_view session_id) {
    const JsonValue identity(JsonArray{json_string(agent), json_string(session_id)});
    return std::string(key_prefix) + sha256_hex(json_dumps_compact(identity)) + ":";
}

std::string session_context_key(const SignIn& sign_in, std::string_view agent, std::string_view session_id) {
    return scoped_identity_digest(agent, session_id) + sha256_hex(sign_in_generation_key(sign_in));
}

bool is_uuid_text(std::string_view text) { return is_uuid_shaped(text, false); }

// A stamp in the future, or older than the maximum age, is not fresh, and NaN and infinities fail.
// With a maximum age of 100, now 1000 accepts 900 through 1000 and rejects 899 and 1001.
bool is_fresh_timestamp(const JsonValue* value, double now) {
    auto seconds = number_value(value);
    if (!seconds || !std::isfinite(*seconds)) return false;
    return *seconds <= now && now - *seconds <= session_context_max_age_seconds;
}

// Accepts 1 to 4096 bytes of printable ASCII with no space (0x21 to 0x7E). The text itself comes
// back so callers can keep it.
std::optional<std::string> is_receipt_text(const JsonValue* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    const std::string& text = value->as_string();
    if (text.empty() || text.size() > max_receipt_bytes) return std::nullopt;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x21 || byte > 0x7E) return std::nullopt;
    }
    return text;
}

// Requires exactly three members, so an extra or missing one is rejected. member and workspace
// must be UUID-shaped in either case; project must be present and be null or UUID-shaped.
std::optional<ContextScope> parse_context_scope(const JsonValue* value) {
    if (value == nullptr || !value->is_object() || value->as_object().size() != 3) return std::nullopt;
    const JsonObject& object = value->as_object();
    const JsonValue* member_id = member(object, "member");
    const JsonValue* workspace = member(object, "workspace");
    const JsonValue* project = member(object, "project");
    auto is_id = [](const JsonValue* v) { return v != nullptr && v->is_string() && is_uuid_shaped(v->as_string(), true); };
    if (!is_id(member_id) || !is_id(workspace) || project == nullptr) return std::nullopt;
    if (!project->is_null() && !is_id(project)) return std::nullopt;
    ContextScope scope{member_id->as_string(), workspace->as_string(), std::nullopt};
    if (!project->is_null()) scope.project = project->as_string();
    return scope;
}

bool context_scope_equal(const ContextScope& a, const ContextScope& b) { return a == b; }

JsonValue context_scope_to_json(const ContextScope& scope) {
    return JsonValue(json_object_from_entries({
        {"member", json_string(scope.member)},
        {"workspace", json_string(scope.workspace)},
        {"project", scope.project ? json_string(*scope.project) : JsonValue()},
    }));
}

// Sets the version nibble of byte 6 to 4 and the top two bits of byte 8 to 10, as a version 4 UUID
// requires. The dashes go before bytes 4, 6, 8 and 10 to give the 8-4-4-4-12 layout.
std::string uuid_v4_text(std::array<std::uint8_t, 16> bytes) {
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text += hex_encode(&bytes[i], 1);
    }
    return text;
}

// Gives none when the random source fails, and callers then make no record.
std::optional<std::string> new_uuid_v4() {
    std::array<std::uint8_t, 16> bytes{};
    if (!random_bytes(bytes.data(), bytes.size())) return std::nullopt;
    return uuid_v4_text(bytes);
}

// A record needs exactly four members. format must be the integer 1, so a float 1.0 fails. "at"
// must be fresh, epoch must be lower-case UUID text, and profiles must be an object, which may be
// empty. Each profile must be a known name holding exactly three members: a fresh at, a valid
// scope and a receipt.
std::optional<SessionContext> validate_session_context(std::string_view key, const JsonValue* value, double now) {
    if (value == nullptr || !value->is_object() || value->as_object().size() != 4) return std::nullopt;
    const JsonObject& object = value->as_object();
    const JsonValue* format = member(object, "format");
    if (format == nullptr || format->if_int() == nullptr || format->as_int() != 1) return std::nullopt;
    if (!is_fresh_timestamp(member(object, "at"), now)) return std::nullopt;
    const JsonValue* epoch = member(object, "epoch");
    if (epoch == nullptr || !epoch->is_string() || !is_uuid_text(epoch->as_string())) return std::nullopt;
    const JsonValue* profiles = member(object, "profiles");
    if (profiles == nullptr || !profiles->is_object()) return std::nullopt;

    std::optional<ContextScope> first_scope;
    for (const JsonEntry& entry : profiles->as_object()) {
        if (!is_profile_name(entry.key)) return std::nullopt;
        if (!entry.value.is_object() || entry.value.as_object().size() != 3) return std::nullopt;
        const JsonObject& profile = entry.value.as_object();
        if (!is_fresh_timestamp(member(profile, "at"), now)) return std::nullopt;
        auto scope = parse_context_scope(member(profile, "scope"));
        if (!scope || !is_receipt_text(member(profile, "receipt"))) return std::nullopt;
        // Every profile of a record was confirmed for the same member,
        // workspace and project; a mixture cannot be trusted for either.
        if (first_scope && !context_scope_equal(*first_scope, *scope)) return std::nullopt;
        if (!first_scope) first_scope = std::move(scope);
    }
    // The profiles are kept as stored JSON, and held_profile parses one again when it is asked
    // for.
    return SessionContext{std::string(key), epoch->as_string(), profiles->as_object()};
}

// Stamps now as the record's at, so each write extends its life; each profile keeps its own at.
JsonValue session_context_to_json(const SessionContext& record, double now) {
    return JsonValue(json_object_from_entries({
        {"format", JsonValue(1)},
        {"epoch", json_string(record.epoch)},
        {"at", JsonValue(now)},
        {"profiles", JsonValue(record.profiles)},
    }));
}

// Only object entries with a fresh at survive. Every other member of the file is dropped.
void prune_stale_session_entries(JsonObject& file, double now) {
    JsonObject kept;
    kept.reserve(file.size());
    for (const JsonEntry& entry : file) {
        if (entry.value.is_object() && is_fresh_timestamp(member(entry.value.as_object(), "at"), now)) {
            json_object_insert(kept, entry.key, entry.value);
        }
    }
    file = std::move(kept);
}

// A record that another start replaced carries a new epoch and fails here even when the stored one
// is valid.
bool session_context_still_current(const SessionContext& record, const JsonObject& file, const ServiceClock& clock) {
    auto stored = validate_session_context(record.key, member(file, record.key), clock.epoch_seconds());
    return stored && stored->epoch == record.epoch;
}

std::string session_context_path(const SystemContext& context) {
    return state_file_path(context, session_context_file_name);
}

JsonObject read_session_context_file(const SystemContext& context) {
    return read_json_object_file(session_context_path(context));
}

// Waits for the lock. Either failure, an error or no lock obtained, gives none.
std::optional<StateLock> lock_session_context_file(const SystemContext& context) {
    auto lock = state_lock(context, session_context_file_name, LockMode::Wait);
    if (!lock || !lock->has_value()) return std::nullopt;
    return std::move(**lock);
}

bool write_session_context_file(const SystemContext& context, JsonObject file) {
    return write_json_file_atomic(session_context_path(context), JsonValue(std::move(file))).has_value();
}

SessionContextStart start_session_context(SystemContext& context, const std::optional<std::string>& session_id,
                                          const std::optional<std::string>& source, NewEpochOnStart new_epoch,
                                          const ServiceClock& clock) {
    // The session id is cleared when locking or writing fails, so lookup_session_profile then
    // answers none instead of using records that were never stored.
    SessionContextStart start{{}, session_id, std::string(context_agent_word(context))};
    if (!session_id || !new_epoch_decided(source, new_epoch)) return start;

    const SignInStore sign_ins = load_sign_ins(context);
    // With no sign-ins and no file there is nothing to drop or create, so the lock is skipped.
    if (sign_ins.empty() && !path_exists(session_context_path(context))) return start;

    auto failed = [&] {
        start.records.clear();
        start.session_id.reset();
        return start;
    };
    auto lock = lock_session_context_file(context);
    if (!lock) return failed();
    const double now = clock.epoch_seconds();
    JsonObject file = read_session_context_file(context);
    prune_stale_session_entries(file, now);

    // The session starts over for every sign-in at once: its old records
    // (under every credential it ever had) go.
    const std::string prefix = scoped_identity_digest(start.agent, *session_id);
    JsonObject kept;
    for (const JsonEntry& entry : file) {
        if (!entry.key.starts_with(prefix)) json_object_insert(kept, entry.key, entry.value);
    }
    file = std::move(kept);

    // A sign-in whose epoch cannot be generated gets no record here. lookup_session_profile can
    // create it later under the lock.
    for (const SignIn& sign_in : sign_ins) {
        auto epoch = new_uuid_v4();
        if (!epoch) continue;
        SessionContext record{session_context_key(sign_in, start.agent, *session_id), std::move(*epoch), {}};
        json_object_insert(file, record.key, session_context_to_json(record, now));
        start.records.push_back(std::move(record));
    }
    if (!write_session_context_file(context, std::move(file))) return failed();
    return start;
}

std::optional<SessionProfile> lookup_session_profile(SessionContextStart& start, SystemContext& context,
                                                     const SignIn& sign_in, std::string_view profile_name,
                                                     const ServiceClock& clock) {
    if (!start.session_id) return std::nullopt;
    const std::string key = session_context_key(sign_in, start.agent, *start.session_id);

    std::optional<SessionContext> record;
    // A record made by this start is used as it is, without rereading the file.
    if (const SessionContext* known = find_record(start.records, key)) {
        record = *known;
    } else {
        auto lock = lock_session_context_file(context);
        if (!lock) return std::nullopt;
        const double now = clock.epoch_seconds();
        JsonObject file = read_session_context_file(context);
        prune_stale_session_entries(file, now);
        // A valid stored record keeps its epoch and profiles; otherwise a new epoch with no
        // profiles is made. Either way the record is written back with now as its at.
        record = validate_session_context(key, member(file, key), now);
        if (!record) {
            if (auto epoch = new_uuid_v4()) record = SessionContext{key, std::move(*epoch), {}};
        }
        if (record) json_object_insert(file, key, session_context_to_json(*record, now));
        // The record joins start only after the write succeeds, so a later lookup for the same
        // sign-in tries the file again.
        if (!write_session_context_file(context, std::move(file)) || !record) return std::nullopt;
        start.records.push_back(*record);
    }

    auto held = held_profile(*record, profile_name);
    return SessionProfile{std::move(*record), std::move(held), std::string(profile_name)};
}

std::optional<LoadedSessionContext> load_session_context(SystemContext& context, std::string_view session_id,
                                                         const SignIn& sign_in,
                                                         const std::optional<std::string>& repository,
                                                         const ServiceClock& clock) {
    // A valid record found without the lock comes back with no held profile. Otherwise the start
    // has no source and No, so it makes no epoch, and the lookup creates or refreshes the record
    // under the lock.
    const std::string key = session_context_key(sign_in, context_agent_word(context), session_id);
    const JsonObject file = read_session_context_file(context);
    if (auto record = validate_session_context(key, member(file, key), clock.epoch_seconds())) {
        return LoadedSessionContext{SessionProfile{std::move(*record), std::nullopt, std::string(prompt_automation_profile)},
                                    repository};
    }
    SessionContextStart start =
        start_session_context(context, std::string(session_id), std::nullopt, NewEpochOnStart::No, clock);
    auto profile = lookup_session_profile(start, context, sign_in, prompt_automation_profile, clock);
    if (!profile) return std::nullopt;
    return LoadedSessionContext{std::move(*profile), repository};
}

// The lock is skipped when no record has profiles. Profiles are emptied only where the stored
// epoch still matches, and a failed write is ignored.
void reset_session_profiles(const std::vector<SessionContext>& records, SystemContext& context) {
    bool any_profile = false;
    for (const SessionContext& record : records) any_profile = any_profile || !record.profiles.empty();
    if (!any_profile) return;
    auto lock = lock_session_context_file(context);
    if (!lock) return;
    JsonObject file = read_session_context_file(context);
    for (const SessionContext& record : records) {
        if (!holds_same_epoch(file, record)) continue;
        json_object_insert(json_object_get_mut(file, record.key)->as_object(), "profiles", JsonValue(JsonObject{}));
    }
    (void)write_session_context_file(context, std::move(file));
}

// A record is removed only while the file holds the same epoch, so a record that a newer start
// wrote survives.
void remove_session_records(const std::vector<SessionContext>& records, SystemContext& context) {
    auto lock = lock_session_context_file(context);
    if (!lock) return;
    JsonObject file = read_session_context_file(context);
    for (const SessionContext& record : records) {
        if (holds_same_epoch(file, record)) (void)json_object_remove(file, record.key);
    }
    (void)write_session_context_file(context, std::move(file));
}

}  // namespace quorvanel
