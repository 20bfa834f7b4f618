// Sending one outbox entry to the service and recording the outcome in it:
// the acknowledgement, or an error code with the next retry time. Remote
// failures are never errors of the caller: they stay in the entry, which the
// watcher sends again when it is due.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/command_error.hpp"
#include "base/core.hpp"
#include "base/result.hpp"
#include "delivery/capture_outbox.hpp"
#include "service/sign_in.hpp"

namespace quorvanel {

// Seconds since 1970 (UTC) with the fraction of the precise clock; 0.0
// for a clock set before 1970.
double now_epoch_seconds();

// Where delivery reads the time, so that tests can set it.
using EpochClock = std::function<double()>;

enum class DeliveryMode {
    // Only an entry whose retry time has come (the watcher).
    WhenDue,
    // Whatever the retry time (a manual capture, `record`).
    Forced,
};

// The seconds to wait after the given number of failed attempts: 60, 300,
// 900, then 3600 from the fourth on.
double delivery_retry_delay(std::int64_t attempts);

// Delivers the entry under its lock "capture-outbox-<key>", held across the
// request. True when the entry is acknowledged (now or before); false when
// it was not sent (not due, past the capture boundary) or the failure is now
// recorded in it. The caller's entry is replaced by the stored one as it was
// updated. Errors are local only: M-unreadable or M-save.
Expected<bool, CommandError> deliver_outbox_entry(SystemContext& context, CaptureOutboxEntry& entry,
                                                  DeliveryMode mode,
                                                  const EpochClock& clock = EpochClock(now_epoch_seconds));

// Counts a failed attempt: attempts + 1, the retry time by the schedule, the
// error code; writes the entry. False, or M-save. The caller holds the
// entry's lock.
Expected<bool, CommandError> record_delivery_failure(const SystemContext& context, CaptureOutboxEntry& entry,
                                                     std::string_view code,
                                                     const EpochClock& clock = EpochClock(now_epoch_seconds));

// The index of the next sign-in at or after `position` that may deliver the
// entry (same url, workspace and account; the same token when the entry is
// bound to one), or none; `position` moves past the match.
std::optional<std::size_t> find_entry_sign_in(const std::vector<SignIn>& sign_ins, std::size_t& position,
                                              const CaptureOutboxEntry& entry);

// Asked after an answer 423: true when the session's capture boundary covers
// the entry's range, so that the capture must never be sent again. Every
// doubt (a manual or task capture, a failed request, a malformed answer)
// gives false.
bool check_capture_boundary(SystemContext& context, const CaptureOutboxEntry& entry, std::string_view token);

// An entry's state in words for the user.
struct DeliveryState {
    std::string code;
    std::string message;

    friend bool operator==(const DeliveryState&, const DeliveryState&) = default;
};
DeliveryState delivery_state(const CaptureOutboxEntry& entry);

}  // namespace quorvanel
