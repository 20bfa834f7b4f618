// What became of a session's background captures, told to the agent by the
// prompt and session-start hooks: new delivery receipts, outbox entries that
// are still pending (with their delivery state), and capture context issues.
//
// Each thing is told once. Receipts and issues are marked `notified`; the
// state last told for each outbox entry is kept in
// `capture_delivery_notices.json`, so an entry is told again only when its
// state changes. When the local state needed for this cannot be read or
// written, a single line says that the delivery status is unavailable, once
// per session until it is readable again (`capture_delivery_health.json`).
#pragma once

#include <string>
#include <string_view>

#include "base/core.hpp"
#include "base/pyjson.hpp"
#include "service/sign_in.hpp"

namespace quorvanel {

inline constexpr std::string_view capture_delivery_notices_file_name = "capture_delivery_notices.json";
inline constexpr std::string_view capture_delivery_health_file_name = "capture_delivery_health.json";
inline constexpr std::string_view capture_delivery_unavailable_text =
    "Quorvanel capture delivery status is unavailable. Pending results remain on this device; do not report them "
    "as saved.";

// The notice lines for the agent word ("claude_code" or "codex") and the
// session, joined with "\n"; empty when there is nothing new. Every file
// update is done before it returns. Never fails.
std::string capture_notices_for_hook(SystemContext& context, std::string_view agent, std::string_view session_id,
                                     const ServiceClock& clock = system_service_clock());

// The line that tells one capture context issue.
std::string pending_capture_notice(const JsonValue& issue);

// The line of one delivery receipt: "Quorvanel acknowledged capture for
// turns #F-#L: ...", followed by the lines on its revisions and retained
// candidates when it has any. None for an empty receipt (nothing to tell).
std::optional<std::string> capture_receipt_lines(const JsonValue& receipt);

}  // namespace quorvanel
