// What the edit checks report about themselves, and the breaker that spares
// a failing service the warnings request.
//
// `edit_checks.json` holds one record per repository identity: named counts,
// bounded samples (request times, cited and re-edited warning ids, fallback
// ages) and the decisions that cover the whole repository. Hooks add to it;
// `anchors sync` reports each record to the service and takes away what was
// accepted.
//
// A record also keeps when `anchors sync` last failed to refresh the
// repository's index (`refresh_failed`, epoch seconds), so that while the
// service is down the hooks do not start a sync on every call (the Stop
// hook's, which scans the turn's citations, starts but skips the refresh). A
// record that holds nothing else is not reported.
//
// `edit_breaker.json` opens after three failed warnings requests in a row:
// for 60 seconds the tool hook renders warnings locally instead of asking.
//
// Both files change only by read-modify-write under the named lock of the
// file, with atomic replacement, so concurrent hooks never lose each other's
// counts. A damaged file of either kind counts as empty and is overwritten by
// the next update.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/command_error.hpp"
#include "base/pyjson.hpp"
#include "base/result.hpp"
#include "service/sign_in.hpp"

namespace quorvanel {

struct SystemContext;

inline constexpr std::string_view edit_checks_file_name = "edit_checks.json";
inline constexpr std::string_view edit_breaker_file_name = "edit_breaker.json";
// Each sample list keeps at most this many of its newest values.
inline constexpr std::size_t edit_check_samples_limit = 500;
// How long an opened breaker keeps the service from being asked.
inline constexpr double edit_breaker_open_seconds = 60.0;
// The record's member that keeps the time of the last failed index refresh.
inline constexpr std::string_view refresh_failed_key = "refresh_failed";
// How long after a failed index refresh the hooks start no sync for the
// repository, and the Stop hook's sync refreshes nothing.
inline constexpr double anchors_refresh_retry_seconds = 60.0;

// `edit_checks.json`: repository identity -> record.
using EditCheckCounters = JsonObject;
// `edit_breaker.json`: `failures` and `until`.
using EditBreaker = JsonObject;

// One change of a repository's record.
struct CounterDelta {
    enum class Kind {
        // counters[name] += amount.
        Add,
        // `value` goes to the end of the list `name`.
        Append,
        // `numbers` are united with `broad`.
        Merge,
    };

    std::string name;
    Kind kind = Kind::Add;
    std::int64_t amount = 0;
    JsonValue value;
    std::vector<std::int64_t> numbers;

    static CounterDelta add(std::string name, std::int64_t amount);
    static CounterDelta append(std::string name, JsonValue value);
    static CounterDelta merge(std::vector<std::int64_t> numbers);
};

// Applies the deltas in order to the repository's record, creating the
// record first when it is missing (also for an empty list). A record that is
// not an object takes no deltas and is written back as found. Sums stop at
// the 64-bit limits. Errors: "Could not safely lock local state." and "Could
// not safely write local state.".
Expected<void, CommandError> update_edit_check_counters(SystemContext& context, std::string_view repository,
                                                        const std::vector<CounterDelta>& deltas);
// The same for a single delta.
inline Expected<void, CommandError> update_edit_check_counter(SystemContext& context, std::string_view repository,
                                                              CounterDelta delta) {
    return update_edit_check_counters(context, repository, {std::move(delta)});
}

// Keeps the time of a failed index refresh in the repository's record, or
// (without a time) forgets it; a record left with nothing else is removed.
// Forgetting reads the file first and takes the lock only when there is
// something to forget. Errors: those of update_edit_check_counters.
Expected<void, CommandError> note_anchors_refresh(SystemContext& context, std::string_view repository,
                                                  std::optional<double> failed_at);

// Whether an index refresh of the repository failed less than 60 s before
// `now` (epoch seconds). A time further ahead of the clock than that comes
// from a clock since set back or from a damaged file and does not count.
// Reads without a lock; a missing or damaged file holds nothing back.
bool anchors_refresh_held_back(const SystemContext& context, std::string_view repository, double now);

// Whether the record holds nothing but the time of a failed refresh.
bool only_refresh_failure(const JsonValue& record);

// How a warnings request went, as the breaker counts it.
enum class BreakerOutcome { Success, Failure };

// A success empties the breaker; a failure counts one, and the third in a row
// opens the breaker until now + 60 s with the count back at 0.
Expected<void, CommandError> update_edit_breaker(SystemContext& context, BreakerOutcome outcome,
                                                 const ServiceClock& clock = system_service_clock());

// Whether the breaker keeps the service from being asked at `now` (epoch
// seconds): its `until` lies after now, but no more than the 60 s an opening
// sets. An `until` further ahead comes from a clock since set back or from a
// damaged file and counts as closed, since nothing else would ever close it.
// Reads without a lock; a missing or damaged file is closed.
bool edit_breaker_open(const SystemContext& context, double now);

}  // namespace quorvanel
