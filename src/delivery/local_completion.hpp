// Local completion: once the service has acknowledged a capture, the local
// state follows in a fixed order (the session's handoff state, the capture
// cursor, a delivery receipt, then the removal of the outbox entry), each
// step flushed to disk before the next. A completion stopped part-way is
// repeated whole by a later call; every step already done changes nothing
// the second time.
//
// Completion never runs ahead of coverage: an entry completes only when no
// earlier range of its session waits in the outbox and the turns before its
// range are covered locally (by the cursor or a recovered `covered_through`).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/command_error.hpp"
#include "base/core.hpp"
#include "base/pyjson.hpp"
#include "base/result.hpp"
#include "delivery/capture_outbox.hpp"
#include "delivery/outbox_delivery.hpp"

namespace quorvanel {

inline constexpr std::string_view capture_receipts_file_name = "capture_delivery_receipts.json";
inline constexpr std::string_view local_state_unreadable_text =
    "Local capture state is unreadable; the acknowledgement is retained and coverage has not advanced. Check local "
    "permissions and quorvanel status.";

// Receipts older than this are dropped when another one is added.
inline constexpr double receipt_max_age_seconds = 86'400.0;

// A delivery receipt: agent, session, workspace, first, last, recorded,
// duplicates, dropped, revisions, candidates, progress, at, notified.
using CaptureReceipt = JsonObject;

// Completes one acknowledged entry: true when it is done (the entry is
// gone), false when it must wait for an earlier range (nothing changed).
// `clock` gives the receipt's time and judges the age of older receipts.
Expected<bool, CommandError> complete_acknowledged_capture(SystemContext& context, const CaptureOutboxEntry& entry,
                                                           const EpochClock& clock = EpochClock(now_epoch_seconds));

// Fails (ClientError) when the cursor file, `handoffs.json` or the receipts
// file exists as a file but does not read as a JSON object: completing over
// it would lose what it holds.
Expected<void, CommandError> check_local_capture_state(const SystemContext& context);

// Whether the entry may complete now: imported text always; otherwise no
// other entry of its scope, agent and session starts earlier, and the turns
// before its range are covered. Error: the outbox listing's.
Expected<bool, CommandError> is_earliest_pending_range(const SystemContext& context, const CaptureOutboxEntry& entry);

// The `capture` object of an outbox payload; null when there is none.
const JsonObject* outbox_capture_object(const JsonValue& payload);
// The text of an object's member; empty when the object or the member is
// missing or the member is no text.
std::string json_text_member(const JsonObject* object, std::string_view key);

// The capture's `trigger` text; empty when missing.
std::string capture_trigger(const JsonValue& capture);

// The receipt of the acknowledged entry, made at `now`.
CaptureReceipt build_capture_receipt(const CaptureOutboxEntry& entry, double now);

// Adds the receipt under the key unless one is there, after dropping expired
// receipts, under the file's lock. Errors: the lock or write failure.
Expected<void, CommandError> update_capture_receipts(const SystemContext& context, std::string_view path,
                                                     const CaptureReceipt& receipt, std::string_view key,
                                                     const EpochClock& clock = EpochClock(now_epoch_seconds));

// The keys, in order, of the entries whose `at` lies more than one day
// before the clock's time (read afresh for each entry). An `at` that is not
// a number or a numeric text counts as 0.
std::vector<std::string> expired_entry_keys(const JsonObject& object,
                                            const EpochClock& clock = EpochClock(now_epoch_seconds));

}  // namespace quorvanel
