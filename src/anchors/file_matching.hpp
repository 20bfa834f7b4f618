// Which recorded decisions apply to one file: its path below the repository
// root, its path rules, and, when some decision names code identifiers, the
// names its text defines. The entry point of the tool hook's file checks,
// the pre-edit check and `anchors check`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "anchors/anchor_rules.hpp"
#include "base/pyjson.hpp"

namespace quorvanel {

struct SystemContext;

// Largest file whose text is read for identifiers; larger files are matched
// by path and name only.
inline constexpr std::uint64_t anchor_text_limit = 524'288;

// The target's path below the repository root, "/" separated, with links
// resolved (a relative target is read relative to the root); none without a
// root, for the root itself and for anything outside it.
std::optional<std::string> repo_relative_path(const SystemContext& context, std::string_view target,
                                              const std::optional<std::string>& root);

// Path matches and identifier matches of one file merged, at most one per
// decision (a path match wins), in anchor_match_order; `broad` without the
// decisions that matched either way. `file_path` is only read, and only when
// a decision lists an identifier that needs the text.
FileAnchorMatches match_file_anchors(const SystemContext& context, std::string_view file_path,
                                     std::string_view relative_path, const JsonArray& decisions,
                                     const std::optional<std::string>& root);

// True when some decision lists an identifier of more than three characters
// without "/": only those can need the file's text.
bool identifiers_need_text(const JsonArray& decisions);

// The file's text for identifier extraction: none when it is not a regular
// file, larger than anchor_text_limit, unreadable, holds a NUL byte or is not
// UTF-8.
std::optional<std::string> read_anchor_text(std::string_view file_path);

// Adds identifier matches of decisions without a match, sorts, and takes
// the matched decisions out of `broad`.
void merge_identifier_matches(FileAnchorMatches& result, std::vector<AnchorMatch> identifier_matches);

}  // namespace quorvanel
