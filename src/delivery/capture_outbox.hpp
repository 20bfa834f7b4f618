// The capture outbox: every capture record waits in `capture_outbox/<key>.json`
// of the state folder from before its first send until the local state has
// been completed after the service acknowledged it. A failed send leaves the
// file with a retry time; nothing but completion removes it.
//
// Reading is strict: a file that breaks any rule makes the entry unreadable,
// and one unreadable file makes every listing fail, so that no caller acts on
// a partial view of what is pending. Writers of an entry hold its named lock
// "capture-outbox-<key>" (outbox_lock_name) around read, change and write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/command_error.hpp"
#include "base/core.hpp"
#include "base/locks.hpp"
#include "base/pyjson.hpp"
#include "base/result.hpp"

namespace quorvanel {

inline constexpr std::string_view outbox_unreadable_text =
    "Capture delivery state is unreadable or invalid; pending results were kept.";
inline constexpr std::string_view outbox_save_failed_text =
    "Could not save capture delivery state; the capture is not marked saved.";

// The ClientError of each text.
CommandError outbox_unreadable_error();
CommandError outbox_save_error();

// One pending capture.
struct CaptureOutboxEntry {
    // 64 lowercase hex digits: outbox_key of the entry, and its file name.
    std::string key;
    // The server origin of the sign-in that may deliver it.
    std::string url;
    std::optional<std::string> workspace;
    // The sign-in's e-mail address.
    std::optional<std::string> account;
    // SHA-256 hex of the one token that may deliver it, when it is bound to one.
    std::optional<std::string> credential_digest;
    // The `{"capture": {...}}` record that is posted.
    JsonValue payload;
    // Local bookkeeping for completion (`scope`, `path`, `covered_through`, `actions`).
    JsonValue local;
    // The service's acknowledgement, once it accepted the record.
    std::optional<JsonValue> ack;
    // Failed delivery attempts; never negative.
    std::int64_t attempts = 0;
    // Epoch seconds before which automatic delivery waits; 0.0 is due.
    double retry_at = 0.0;
    // The last delivery error code (is_valid_delivery_error).
    std::optional<std::string> error;
};

// Where the entries live: the state file "capture_outbox".
std::string outbox_dir_path(const SystemContext& context);
// Exactly 64 characters of 0-9 and a-f.
bool is_outbox_key(std::string_view key);
// "capture-outbox-<key>", the lock every writer of the entry holds.
std::string outbox_lock_name(std::string_view key);
// Takes that lock, waiting; a failure is M-save.
Expected<StateLock, CommandError> lock_outbox_entry(const SystemContext& context, std::string_view key);

// The entry's key: SHA-256 of the sign-in identity and the capture identity,
// so that it never changes while the entry waits. M-unreadable when the
// payload has no capture identity, the url is empty, local is not an object,
// or a workspace or account is present but empty.
Expected<std::string, CommandError> outbox_key(const CaptureOutboxEntry& entry);

// The stored entry under the key; none when there is no such file; every
// other failure, and every broken rule of the file, is M-unreadable.
Expected<std::optional<CaptureOutboxEntry>, CommandError> read_outbox_entry(const SystemContext& context,
                                                                             std::string_view key);

// Writes the entry atomically under its key (the caller holds its lock);
// every failure is M-save.
Expected<void, CommandError> write_outbox_entry(const SystemContext& context, const CaptureOutboxEntry& entry);

// Every entry of the outbox in ascending key order; M-unreadable when any
// item of the folder is not a valid entry (leftover temporary files aside).
Expected<std::vector<CaptureOutboxEntry>, CommandError> list_outbox_entries(const SystemContext& context);

// The sort key of delivery: scope, agent, session, first turn.
struct OutboxOrderKey {
    std::string scope;
    std::string agent;
    std::string session_id;
    std::int64_t first_turn = 0;

    friend auto operator<=>(const OutboxOrderKey&, const OutboxOrderKey&) = default;
};
OutboxOrderKey outbox_order_key(const CaptureOutboxEntry& entry);
// True when `a` goes out before `b`: the ranges of one session oldest first.
// Use with a stable sort.
bool outbox_delivery_order(const CaptureOutboxEntry& a, const CaptureOutboxEntry& b);

// Deletes a completed (acknowledged) entry and its leftover temporary files.
// Refuses (M-unreadable) when the stored entry is no longer the one given.
Expected<void, CommandError> remove_outbox_entry(const SystemContext& context, const CaptureOutboxEntry& entry);

// The codes an entry's `error` may hold: "network", "not_signed_in",
// "capture_disabled", "capture_boundary", "invalid_response",
// "unsafe_repository", and "http_" with a status from 100 to 599.
bool is_valid_delivery_error(std::string_view code);

// Equal compact JSON texts: member order and 1 against 1.0 matter.
bool json_text_equal(const JsonValue& a, const JsonValue& b);

}  // namespace quorvanel
