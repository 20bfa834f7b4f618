// One anchor index compiled for asking, path after path, which decisions
// apply: the answers of match_anchor_paths and extract_defined_identifiers
// merged as match_file_anchors merges them, at a cost that follows the path
// and the text rather than the number of rules.
//
// Exact and folder rules are found by hashing the path and its parent
// folders; globs are bucketed by their literal leading folder and by the
// literal text they must end with, so only the few that can match are run;
// identifiers are found through the names the file defines, the path's
// trailing parts and the ticket keys the text holds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "anchors/anchor_rules.hpp"
#include "base/pyjson.hpp"

namespace quorvanel {

class AnchorLookup {
public:
    // Compiles the decisions for one repository root and home folder (both
    // take part in reading absolute and "~" rules).
    AnchorLookup(const JsonArray& decisions, const std::optional<std::string>& root, std::string_view home);
    ~AnchorLookup();
    AnchorLookup(AnchorLookup&&) noexcept;
    AnchorLookup& operator=(AnchorLookup&&) noexcept;

    // Whether some decision lists an identifier that needs the file's text.
    bool needs_text() const;

    // The merged matches of one file: its relative path and, when at hand,
    // its text (valid UTF-8 without NUL characters).
    FileAnchorMatches match(std::string_view relative_path, std::optional<std::string_view> text) const;

private:
    struct Compiled;
    std::unique_ptr<Compiled> compiled_;
};

// match_file_anchors through a compiled lookup: the file is read only when
// the lookup needs its text.
FileAnchorMatches match_file_anchors(const AnchorLookup& lookup, std::string_view file_path,
                                     std::string_view relative_path);

}  // namespace quorvanel
