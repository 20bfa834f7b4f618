// The one-time receipt of a background capture, kept per agent session in
// `capture_receipts.json` and told by the session's next prompt. The prompt
// hook only reads, prunes and consumes the file; entries live one day.
#pragma once

#include <string>
#include <string_view>

#include "base/core.hpp"
#include "service/sign_in.hpp"

namespace quorvanel {

inline constexpr std::string_view background_capture_receipts_file_name = "capture_receipts.json";

// Takes this session's receipt out of the file (dropping entries older than a
// day, and writing the file back every time) and gives its notice; empty when
// there is none, it is too old, or the file cannot be locked, read or written.
std::string take_capture_receipt_notice(SystemContext& context, std::string_view agent, std::string_view session_id,
                                        const ServiceClock& clock = system_service_clock());

}  // namespace quorvanel
