// The tool hook's look at each file a tool call touches: its repository, the
// anchor index that applies, the decisions anchored to it, and whether the
// session was already told about them. A file that still has something to
// say becomes a FileCheck; the work is counted in `edit_checks.json`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "anchors/anchor_rules.hpp"
#include "anchors/service_warnings.hpp"
#include "base/command_error.hpp"
#include "base/pyjson.hpp"
#include "base/result.hpp"
#include "service/sign_in.hpp"

namespace quorvanel {

struct SystemContext;

// One file a tool call touches, and whether the call writes it.
struct FileTarget {
    std::string path;
    bool written = false;

    friend bool operator==(const FileTarget&, const FileTarget&) = default;
};

// At most this many files are examined per tool call.
inline constexpr std::size_t file_check_target_limit = 3;
// At most this many edited ranges are read from a tool response.
inline constexpr std::size_t edited_range_limit = 20;
// The git runs behind the commit counts of all files share this much time.
inline constexpr std::int64_t commit_count_budget_ms = 300;

// What the hook event says about the call.
struct ToolCallFacts {
    std::string_view tool_name;
    std::string_view session_id;
    // The event's `tool_response`; null when it has none.
    const JsonValue* tool_response = nullptr;
    bool pre_tool = false;
};

// The FileChecks of the first three eligible targets (the written ones for a
// pre-tool event, all otherwise), in target order, or the first error of the
// root lookup, the matching, a counter update or a ledger write.
Expected<std::vector<FileCheck>, CommandError> run_file_checks(SystemContext& context,
                                                              const std::vector<FileTarget>& targets,
                                                              const ToolCallFacts& call,
                                                              const std::vector<SignIn>& sign_ins,
                                                              const ServiceClock& clock = system_service_clock());

// [newStart, newStart + max(newLines, 1) - 1] of one hunk, saturating at the
// 64-bit limit; none for an element that is not an object or whose newStart
// is 0 or below.
std::optional<LineRange> hunk_line_range(const JsonValue& hunk);

// The first 20 ranges of the response's `structuredPatch`; none when the
// response is not an object or the patch is not a non-empty array.
std::vector<LineRange> patch_line_ranges(const JsonValue* tool_response);

// 16 hex characters identifying the matches ([number, kind] each, in order)
// under the index digest.
std::string short_json_digest(const std::vector<AnchorMatch>& matches, const std::optional<std::string>& index_digest);

}  // namespace quorvanel
