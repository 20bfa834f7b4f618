// `anchors sync`, the background job of the edit checks: it refreshes the
// anchor indexes of the repository that are older than 30 seconds (a run
// given a transcript not during the minute after a failed refresh), records
// which shown warnings the agent cited, reports the records of
// `edit_checks.json` to the service (taking away what the service accepted)
// and deletes warnings ledgers nobody has written for seven days.
//
// One run at a time: the lock "anchors-sync" is only tried, so a hook that
// starts the job while another run is busy costs a process start and no more.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/command_error.hpp"
#include "base/pyjson.hpp"
#include "base/result.hpp"
#include "service/sign_in.hpp"

namespace quorvanel {

struct SystemContext;

// An index stored no longer ago than this is not fetched again.
inline constexpr double anchors_sync_refresh_seconds = 30.0;
// A ledger not written for this long is deleted.
inline constexpr double warnings_ledger_max_age_seconds = 604'800.0;

// The options of the command; an empty value counts as absent.
struct AnchorsSyncOptions {
    std::optional<std::string> remote;
    std::optional<std::string> cwd;
    std::optional<std::string> transcript;
    std::optional<std::string> session_id;
};

// A copy of the object's truthy value under the key; an empty array when the
// value is not an object or the member is absent or falsy.
JsonValue copy_truthy_key(const JsonValue& value, std::string_view key);

// The body of POST /api/v1/edit_checks for one record of `edit_checks.json`.
JsonObject edit_checks_report_body(std::string_view repository, const JsonValue& record);

// Takes away from the stored record what `sent` (a report body) carried:
// the counts from its counters, as many items from the front of each list as
// were sent, and the sent numbers from `broad`. Amounts and items added since
// the report was built survive. Gives false when the record is left empty
// and is to be removed.
bool subtract_reported(JsonObject& record, const JsonObject& sent);

// One run of the job. A run that finds another one busy succeeds at once.
// Errors: NotSignedIn without a sign-in, and the Errors of locks, state
// writes and requests that end the run.
Expected<void, CommandError> run_anchors_sync(SystemContext& context, const AnchorsSyncOptions& options,
                                              const ServiceClock& clock = system_service_clock());

}  // namespace quorvanel
