/*
 * Keeps each pending capture as one JSON file, `<key>.json`, in the outbox folder; the key is a
 * SHA-256 of the sign-in binding and the capture identity. A writer takes lock_outbox_entry, reads
 * with read_outbox_entry, then writes with write_outbox_entry or deletes with remove_outbox_entry.
 * read_outbox_entry checks each member through parse_entry and recomputes the key from the
 * contents, which must match the file name. It then checks the binding, the error code and the
 * acknowledgement. list_outbox_entries reads every file in key order and fails as a whole on any
 * item it cannot account for, and outbox_delivery_order sorts entries for sending.
 */
#include "delivery/capture_outbox.hpp"

#include <algorithm>
#include <cmath>

#include "base/crypto.hpp"
#include "base/locations.hpp"
#include "base/pystr.hpp"
#include "base/safe_files.hpp"
#include "delivery/ack_validation.hpp"
#include "delivery/capture_identity.hpp"

namespace quorvanel {

namespace {

constexpr std::string_view entry_suffix = ".json";
// 64 hex digits, the length of a SHA-256 digest in hex; used for both keys and credential digests.
constexpr std::size_t key_length = 64;

Unexpected<CommandError> unreadable() { return unexpected(outbox_unreadable_error()); }
Unexpected<CommandError> save_failed() { return unexpected(outbox_save_error()); }

// True for an empty text; callers check the length first.
bool is_lower_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string entry_file_name(std::string_view key) { return std::string(key) + std::string(entry_suffix); }

// A member that must be null or a non-empty text.
bool read_optional_text(const JsonValue* value, std::optional<std::string>& out) {
    if (value == nullptr) return false;
    if (value->is_null()) {
        out.reset();
        return true;
    }
    if (!value->is_string() || value->as_string().empty()) return false;
    out = value->as_string();
    return true;
}

// The file's members by the read rules, or none at the first broken rule.
std::optional<CaptureOutboxEntry> parse_entry(const JsonObject& file, std::string_view key) {
    CaptureOutboxEntry entry;
    const JsonValue* format = json_object_get(file, "format");
    if (format == nullptr || !format->is_int() || format->as_int() != 1) return std::nullopt;
    const JsonValue* stored_key = json_object_get(file, "key");
    if (stored_key == nullptr || !stored_key->is_string() || stored_key->as_string() != key) return std::nullopt;
    entry.key = stored_key->as_string();
    const JsonValue* url = json_object_get(file, "url");
    if (url == nullptr || !url->is_string()) return std::nullopt;
    entry.url = url->as_string();
    if (!read_optional_text(json_object_get(file, "workspace"), entry.workspace)) return std::nullopt;
    if (!read_optional_text(json_object_get(file, "account"), entry.account)) return std::nullopt;
    const JsonValue* digest = json_object_get(file, "credential_digest");
    // Null or any text here; read_outbox_entry later demands 64 hex digits.
    if (digest == nullptr) return std::nullopt;
    if (!digest->is_null()) {
        if (!digest->is_string()) return std::nullopt;
        entry.credential_digest = digest->as_string();
    }
    const JsonValue* payload = json_object_get(file, "payload");
    const JsonValue* local = json_object_get(file, "local");
    const JsonValue* ack = json_object_get(file, "ack");
    if (payload == nullptr || local == nullptr || ack == nullptr) return std::nullopt;
    entry.payload = *payload;
    entry.local = *local;
    if (!ack->is_null()) entry.ack = *ack;
    const JsonValue* attempts = json_object_get(file, "attempts");
    if (attempts == nullptr || !attempts->is_int() || attempts->as_int() < 0) return std::nullopt;
    entry.attempts = attempts->as_int();
    const JsonValue* retry_at = json_object_get(file, "retry_at");
    if (retry_at == nullptr) return std::nullopt;
    // Accepts a number of either kind, or a boolean read as 1.0 or 0.0. The value must then be
    // finite and not negative, so -1 is refused.
    if (retry_at->is_float()) {
        entry.retry_at = retry_at->as_float();
    } else if (retry_at->is_int()) {
        entry.retry_at = static_cast<double>(retry_at->as_int());
    } else if (retry_at->is_bool()) {
        entry.retry_at = retry_at->as_bool() ? 1.0 : 0.0;
    } else {
        return std::nullopt;
    }
    if (!std::isfinite(entry.retry_at) || entry.retry_at < 0) return std::nullopt;
    const JsonValue* error = json_object_get(file, "error");
    if (error == nullptr) return std::nullopt;
    if (!error->is_null()) {
        if (!error->is_string()) return std::nullopt;
        entry.error = error->as_string();
    }
    return entry;
}

// Writes every member in the order parse_entry reads them, with missing optionals and a missing
// ack as null, so the document reads back.
JsonValue entry_document(const CaptureOutboxEntry& entry) {
    return JsonValue(json_object_from_entries({
        {"format", JsonValue(1)},
        {"key", JsonValue(entry.key)},
        {"url", JsonValue(entry.url)},
        {"workspace", json_string_or_null(entry.workspace)},
        {"account", json_string_or_null(entry.account)},
        {"credential_digest", json_string_or_null(entry.credential_digest)},
        {"payload", entry.payload},
        {"local", entry.local},
        {"ack", entry.ack ? *entry.ack : JsonValue()},
        {"attempts", JsonValue(entry.attempts)},
        {"retry_at", JsonValue(entry.retry_at)},
        {"error", json_string_or_null(entry.error)},
    }));
}

// Gives an empty text when the object or member is missing or not a text, so such entries sort
// before named ones.
std::string text_member(const JsonValue* object, std::string_view key) {
    if (object == nullptr || !object->is_object()) return {};
    const JsonValue* value = json_object_get(object->as_object(), key);
    return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

FileResult<PrivateDir> open_outbox_dir(const SystemContext& context) {
    return open_private_dir(outbox_dir_path(context), DirCreation::OpenExisting, DirRule::Plain);
}

// The items of the outbox folder; none when there is no folder (a folder
// that vanishes while it is listed counts as none too).
FileResult<std::optional<std::vector<DirItem>>> outbox_items(const SystemContext& context) {
    using Items = std::optional<std::vector<DirItem>>;
    // A missing folder, whether found at opening or at listing, means no entries rather than an
    // error.
    auto dir = open_outbox_dir(context);
    if (!dir) {
        if (dir.error().kind == FileErrorKind::NotFound) return Items();
        return unexpected(dir.error());
    }
    auto items = list_dir_items(*dir);
    if (!items) {
        if (items.error().kind == FileErrorKind::NotFound) return Items();
        return unexpected(items.error());
    }
    return Items(std::move(*items));
}

// Deletes the entry's leftover temporary files ".<key>-<hex>.tmp"; false
// when there is no outbox folder at all.
Expected<bool, CommandError> sweep_temporary_files(const SystemContext& context, std::string_view key) {
    auto items = outbox_items(context);
    if (!items) return save_failed();
    if (!*items) return false;
    const std::string prefix = "." + std::string(key) + "-";
    for (const DirItem& item : **items) {
        if (!item.valid_name || !item.name.starts_with(prefix) || !ends_with(item.name, ".tmp")) continue;
        auto folder = open_outbox_dir(context);
        if (!folder) return save_failed();
        if (!delete_file_in_dir(*folder, item.name)) return save_failed();
    }
    return true;
}

}  // namespace

CommandError outbox_unreadable_error() {
    return CommandError{CommandErrorKind::ClientError, std::string(outbox_unreadable_text)};
}

CommandError outbox_save_error() {
    return CommandError{CommandErrorKind::ClientError, std::string(outbox_save_failed_text)};
}

std::string outbox_dir_path(const SystemContext& context) { return state_file_path(context, "capture_outbox"); }

bool is_outbox_key(std::string_view key) { return key.size() == key_length && is_lower_hex(key); }

std::string outbox_lock_name(std::string_view key) { return "capture-outbox-" + std::string(key); }

Expected<StateLock, CommandError> lock_outbox_entry(const SystemContext& context, std::string_view key) {
    // A failed call and an empty result both count as M-save; otherwise the lock is moved out to
    // the caller.
    auto lock = state_lock(context, outbox_lock_name(key), LockMode::Wait);
    if (!lock || !*lock) return save_failed();
    return std::move(**lock);
}

// The key document has a fixed member order and carries the capture's four identity members
// exactly as stored, so its compact text and hash stay the same. Attempts, retry_at, error, ack
// and the rest of the payload stay out of it, so updating them never moves the file. The four
// lookups below find members that capture_identity has already required.
Expected<std::string, CommandError> outbox_key(const CaptureOutboxEntry& entry) {
    const auto identity = capture_identity(entry.payload);
    if (!identity || entry.url.empty() || !entry.local.is_object()) return unreadable();
    if ((entry.workspace && entry.workspace->empty()) || (entry.account && entry.account->empty())) {
        return unreadable();
    }
    const JsonObject& capture = *identity->capture;
    const JsonValue key_document(json_object_from_entries({
        {"url", JsonValue(entry.url)},
        {"workspace", json_string_or_null(entry.workspace)},
        {"account", json_string_or_null(entry.account)},
        {"credential_digest", json_string_or_null(entry.credential_digest)},
        {"agent", *json_object_get(capture, "agent")},
        {"session_id", *json_object_get(capture, "session_id")},
        {"first_turn", *json_object_get(capture, "first_turn")},
        {"last_turn", *json_object_get(capture, "last_turn")},
    }));
    return sha256_hex(json_dumps_compact(key_document));
}

Expected<std::optional<CaptureOutboxEntry>, CommandError> read_outbox_entry(const SystemContext& context,
                                                                             std::string_view key) {
    // The key is checked first, so only a name of 64 hex digits is ever joined onto the folder
    // path.
    if (!is_outbox_key(key)) return unreadable();
    auto bytes = read_file_safely(outbox_dir_path(context) + "/" + entry_file_name(key));
    if (!bytes) {
        // A missing file is no entry. Any other read failure, bad UTF-8, or a document that is not
        // an object is M-unreadable.
        if (bytes.error().kind == FileErrorKind::NotFound) return std::optional<CaptureOutboxEntry>();
        return unreadable();
    }
    if (!is_valid_utf8(*bytes)) return unreadable();
    auto document = json_loads(*bytes);
    if (!document || !document->is_object()) return unreadable();
    auto entry = parse_entry(document->as_object(), key);
    if (!entry) return unreadable();

    // Recomputing the key rejects a file whose binding or capture identity does not belong to the
    // name it sits under.
    auto computed = outbox_key(*entry);
    if (!computed) return unexpected(computed.error());
    if (*computed != key) return unreadable();
    // An entry is bound either to a token digest of 64 hex digits or, without one, to both
    // workspace and account; enqueue_capture adds a digest whenever either is missing.
    if (entry->credential_digest) {
        if (!is_outbox_key(*entry->credential_digest)) return unreadable();
    } else if (!entry->workspace || !entry->account) {
        return unreadable();
    }
    if (entry->error && !is_valid_delivery_error(*entry->error)) return unreadable();
    // A stored acknowledgement must still pass validate_capture_ack against this payload.
    if (entry->ack && !validate_capture_ack(entry->payload, *entry->ack)) return unreadable();
    return std::optional<CaptureOutboxEntry>(std::move(*entry));
}

Expected<void, CommandError> write_outbox_entry(const SystemContext& context, const CaptureOutboxEntry& entry) {
    // Written indented, with non-ASCII text kept as it is.
    const std::string text = json_dumps_to_string(entry_document(entry), /*ensure_ascii=*/false, /*indent=*/true);
    if (!write_file_atomic(outbox_dir_path(context) + "/" + entry_file_name(entry.key), text)) return save_failed();
    return {};
}

Expected<std::vector<CaptureOutboxEntry>, CommandError> list_outbox_entries(const SystemContext& context) {
    std::vector<CaptureOutboxEntry> entries;
    auto items = outbox_items(context);
    if (!items) return unreadable();
    if (!*items) return entries;
    std::vector<std::string> keys;
    for (const DirItem& item : **items) {
        if (!item.valid_name) return unreadable();
        // Leftover temporary files are skipped; any other item whose name starts with "." fails
        // the test below.
        if (item.name.starts_with(".") && ends_with(item.name, ".tmp")) continue;
        const std::string_view name = item.name;
        // Only `<64 hex>.json` passes, 69 characters in all; a directory or link under such a name
        // also fails the whole listing.
        if (name.size() != key_length + entry_suffix.size() || !ends_with(name, entry_suffix) ||
            !is_outbox_key(name.substr(0, key_length))) {
            return unreadable();
        }
        if (item.directory || item.link) return unreadable();
        keys.emplace_back(name.substr(0, key_length));
    }
    // Sorted so the result does not depend on the order in which the folder lists its items. An
    // entry deleted between listing and reading comes back as none and is left out.
    std::sort(keys.begin(), keys.end());
    for (const std::string& key : keys) {
        auto entry = read_outbox_entry(context, key);
        if (!entry) return unexpected(entry.error());
        if (*entry) entries.push_back(std::move(**entry));
    }
    return entries;
}

OutboxOrderKey outbox_order_key(const CaptureOutboxEntry& entry) {
    const JsonValue* capture =
        entry.payload.is_object() ? json_object_get(entry.payload.as_object(), "capture") : nullptr;
    const JsonValue* first_turn =
        capture != nullptr && capture->is_object() ? json_object_get(capture->as_object(), "first_turn") : nullptr;
    return OutboxOrderKey{text_member(&entry.local, "scope"), text_member(capture, "agent"),
                          text_member(capture, "session_id"), json_as_int(first_turn)};
}

bool outbox_delivery_order(const CaptureOutboxEntry& a, const CaptureOutboxEntry& b) {
    // Compares scope, then agent, then session, then first turn through the defaulted <=>. For
    // example, two ranges of one session starting at turns 5 and 12 go out with 5 first.
    return outbox_order_key(a) < outbox_order_key(b);
}

Expected<void, CommandError> remove_outbox_entry(const SystemContext& context, const CaptureOutboxEntry& entry) {
    // Only an acknowledged entry with a well-formed key may be removed; anything else is refused
    // as unreadable before the lock is taken.
    if (!is_outbox_key(entry.key) || !entry.ack) return unreadable();
    auto lock = lock_outbox_entry(context, entry.key);
    if (!lock) return unexpected(lock.error());

    // Read again under the lock: the acknowledgement must be equal by value, and the payload by
    // compact text.
    auto stored = read_outbox_entry(context, entry.key);
    if (!stored) return unexpected(stored.error());
    // When no stored file is left, the removal still clears temporary files and succeeds, so a
    // second removal of the same entry also succeeds.
    if (*stored) {
        const CaptureOutboxEntry& current = **stored;
        // An entry replaced since the caller read it is not the one that was
        // completed; deleting it could lose a capture.
        if (!current.ack || !json_values_equal(*current.ack, *entry.ack) ||
            !json_text_equal(current.payload, entry.payload)) {
            return unreadable();
        }
        auto dir = open_outbox_dir(context);
        if (!dir || !delete_file_in_dir(*dir, entry_file_name(entry.key))) return save_failed();
    }
    auto swept = sweep_temporary_files(context, entry.key);
    if (!swept) return unexpected(swept.error());
    // When a folder was found, it must still open after the sweep; otherwise the removal reports a
    // save failure.
    if (*swept && !open_outbox_dir(context)) return save_failed();
    return {};
}

// Example: "http_404" is 8 characters, and its three digits make 404, so it is accepted.
// "http_099" makes 99 and "http_4x4" holds a letter, so both are refused, as is "http_1000" by its
// length.
bool is_valid_delivery_error(std::string_view code) {
    static constexpr std::string_view words[] = {"network",          "not_signed_in",   "capture_disabled",
                                                 "capture_boundary", "invalid_response", "unsafe_repository"};
    if (std::find(std::begin(words), std::end(words), code) != std::end(words)) return true;
    constexpr std::string_view http = "http_";
    if (code.size() != http.size() + 3 || !code.starts_with(http)) return false;
    int status = 0;
    for (char c : code.substr(http.size())) {
        if (c < '0' || c > '9') return false;
        status = status * 10 + (c - '0');
    }
    return status >= 100 && status <= 599;
}

// Compares serialisations, so objects with the same members in another order, or 1 against 1.0,
// differ.
bool json_text_equal(const JsonValue& a, const JsonValue& b) { return json_dumps_compact(a) == json_dumps_compact(b); }

}  // namespace quorvanel
