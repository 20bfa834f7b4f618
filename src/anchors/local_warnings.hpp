// Warnings rendered from the local anchor index alone, for the times the
// tool hook cannot use the service: it lists the decisions anchored to each
// file and records the file as examined, without counting the decisions as
// shown.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "anchors/service_warnings.hpp"
#include "base/command_error.hpp"
#include "base/result.hpp"

namespace quorvanel {

struct SystemContext;

// Why the service was not used, as said to the agent.
inline constexpr std::string_view local_reason_late = "this hook ran out of time";
inline constexpr std::string_view local_reason_breaker =
    "the server failed a moment ago and is not asked again yet";
inline constexpr std::string_view local_reason_timeout = "the server did not answer in time";
inline constexpr std::string_view local_reason_unreachable = "the client could not reach the server";
inline constexpr std::string_view local_reason_server_error = "the server answered with an error";

// At most this many decisions get a line of their own.
inline constexpr std::size_t local_warning_decision_lines = 5;

// One piece per check with a ledger entry, in order (presence-only checks say
// nothing here), each counted in `edit_checks.json` with "local_warnings",
// the index age and the reason counter when one is given. The first failed
// counter update is the result.
Expected<std::vector<WarningPart>, CommandError> local_warnings_text(SystemContext& context,
                                                                    const std::vector<FileCheck>& checks,
                                                                    const std::optional<std::string>& reason_counter,
                                                                    std::string_view reason);

}  // namespace quorvanel
