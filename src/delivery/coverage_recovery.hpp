// Coverage recovery: an acknowledged capture completes locally only when the
// turns before its range are covered. When the cursor lags (another machine
// or a lost local state captured them), the service is asked how far it holds
// the session, and when it covers the turns before the range, the entry
// records that as `covered_through` so that completion can go on.
#pragma once

#include <cstdint>

#include "base/command_error.hpp"
#include "base/core.hpp"
#include "base/pyjson.hpp"
#include "base/result.hpp"
#include "delivery/capture_outbox.hpp"

namespace quorvanel {

// True for a `coverage` object of contract 1 whose `through` is an integer
// of at least first_turn - 1.
bool is_valid_recovered_coverage(std::int64_t first_turn, const JsonValue* coverage);

// Stores `covered_through` in the entry file when it still holds the same
// acknowledged capture (first turn covered_through + 1, equal ack and
// payload), under the entry's lock; an existing value stays. On success the
// given entry is replaced by the stored one. Errors (ClientError): the lock
// or write failure (M-save), or the stored entry gone or changed
// (M-unreadable).
Expected<void, CommandError> apply_recovered_coverage(const SystemContext& context, CaptureOutboxEntry& entry,
                                                      std::int64_t covered_through);

// Asks the service for the session's coverage when the entry is acknowledged,
// carries no delivery contract, has no `covered_through`, and the cursor has
// not reached the turn before its range. Any problem with the request or its
// answer changes nothing and is no error: only saving the entry can fail.
Expected<void, CommandError> recover_capture_coverage(SystemContext& context, CaptureOutboxEntry& entry);

}  // namespace quorvanel
