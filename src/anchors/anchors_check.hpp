// `quorvanel anchors check PATH`: which recorded decisions are anchored to
// one file, through which rule or identifier, and how many commits touched
// the file since each decision. It refreshes the anchor index of every
// sign-in and writes nothing else (but one event when a sign-in is signed
// out).
#pragma once

#include <chrono>
#include <string_view>

#include "base/command_error.hpp"
#include "base/core.hpp"
#include "base/result.hpp"

namespace quorvanel {

// All commit counts of one report together get this long.
inline constexpr auto anchors_check_count_budget = std::chrono::milliseconds(300);
// Each anchor index fetch gets this long.
inline constexpr double anchors_check_fetch_timeout_seconds = 10.0;

// Prints the report for the path (as the user typed it, relative to the
// context's working folder); gives 0, or the error of the sign-ins or of a
// fetch.
Expected<int, CommandError> run_anchors_check(SystemContext& context, std::string_view path);
// The same with the commit counts given `count_budget` instead.
Expected<int, CommandError> run_anchors_check(SystemContext& context, std::string_view path,
                                              SteadyClock::duration count_budget);

}  // namespace quorvanel
