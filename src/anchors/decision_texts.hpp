// The short facts and texts shown with a matched decision: how many commits
// touched the file since the decision, the decision's summary lines, and
// "D-" references.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "anchors/anchor_rules.hpp"
#include "base/process.hpp"
#include "base/pyjson.hpp"

namespace quorvanel {

// Files with more matches than this get no counts at all.
inline constexpr std::size_t commit_count_match_limit = 10;

// Fills `changed_since` of the matches with the number of commits that
// touched the file (`relative_path` below `root`) since each decision's
// `commit`: one git run per distinct commit, each bounded by the time left
// before the deadline; once none is left, the remaining matches keep no
// count. A commit git cannot count leaves its matches without a count.
void commits_since_decisions(std::vector<AnchorMatch>& matches, const JsonArray& decisions,
                             const std::optional<std::string>& root, std::string_view relative_path,
                             SteadyTime deadline);

// "<area> · <question>" (the parts present; empty when neither is), then,
// when the decision has a choice, "  Choice: <choice> (confirmed by a
// person)" or "(inferred, not confirmed)".
std::vector<std::string> decision_summary_text(const JsonValue& decision);

// The first decision whose number (json_as_int of its `number`; 0 for
// anything but an object) equals `number`; none when there is none.
const JsonValue* decision_numbered(const JsonArray& decisions, std::int64_t number);

// "D-5, D-12"; empty for no numbers.
std::string join_numbers_text(const std::vector<std::int64_t>& numbers);

// The member as trimmed text when the value is an object whose member is a
// string that is not blank; none otherwise.
std::optional<std::string> json_nonempty_string(const JsonValue& value, std::string_view key);

}  // namespace quorvanel
