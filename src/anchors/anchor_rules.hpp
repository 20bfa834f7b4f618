// Which decisions of an anchor index cover one file, judged by their path
// rules, and the one order in which matches are shown everywhere.
//
// A decision's `paths` hold rules such as "src/billing/", "src/app.py" or
// "src/**/*.sql". Each rule is tidied (blanks, backslashes, "~", leading "./",
// absolute paths inside the repository), then read as a glob, a folder or an
// exact path and tested against the file's repository-relative path. A rule
// that names the whole repository sets its decision aside as too broad
// instead of matching every file.
//
// Nothing here reads a file or calls the service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/command_error.hpp"
#include "base/globmatch.hpp"
#include "base/pyjson.hpp"
#include "base/result.hpp"

namespace quorvanel {

// The kinds of a match, closest first.
inline constexpr std::string_view anchor_kind_exact = "exact";
inline constexpr std::string_view anchor_kind_glob = "glob";
inline constexpr std::string_view anchor_kind_folder = "folder";
inline constexpr std::string_view anchor_kind_identifier = "identifier";

inline constexpr std::string_view bad_anchor_glob_text = "bad character range in an anchor glob";

// One decision that applies to one file.
struct AnchorMatch {
    // Commits that changed the file since the decision; filled in later, never
    // by the matching itself.
    std::optional<std::int64_t> changed_since;
    // The rule exactly as the decision lists it (blanks included), or the
    // identifier as listed, trimmed.
    std::string anchor;
    // One of the anchor_kind_* texts.
    std::string_view kind;
    std::int64_t number = 0;

    friend bool operator==(const AnchorMatch&, const AnchorMatch&) = default;
};

// The decisions of one file.
struct FileAnchorMatches {
    // At most one per decision number, in anchor_match_order.
    std::vector<AnchorMatch> matches;
    // Decisions with a rule naming the whole repository and no match for this
    // file; ascending, no repeats.
    std::vector<std::int64_t> broad;

    friend bool operator==(const FileAnchorMatches&, const FileAnchorMatches&) = default;
};

// 0 exact, 1 glob, 2 folder, 3 identifier, 4 anything else: lower is closer.
int anchor_kind_precedence(std::string_view kind);

// True when `a` is shown before `b`: the closer kind first, then the higher
// decision number. Matches equal in both keep their order (sort stably).
bool anchor_match_order(const AnchorMatch& a, const AnchorMatch& b);

// The tokens of one glob rule (already in "/" form): "**/", "**", "*", "?",
// bracket classes ("[!...]" negated; "[]" and "[!]" plain text; an unclosed
// "[" plain text), every other character literal. A class range whose end
// lies below its start is the Error "bad character range in an anchor glob".
Expected<std::vector<GlobToken>, CommandError> compile_anchor_glob(std::string_view rule);

// One path rule after tidying: what it is and the relative text it matches
// with (a folder rule without its trailing "/").
enum class AnchorRuleKind { Ignored, TooBroad, Exact, Folder, Glob };
struct AnchorRule {
    AnchorRuleKind kind = AnchorRuleKind::Ignored;
    std::string text;
};

// Tidies and classifies one rule as listed: blanks trimmed, backslashes
// turned, "~" expanded, absolute rules made relative to the root (ignored
// without a root or outside it), leading "./" removed; rules that name the
// whole repository are too broad.
AnchorRule classify_anchor_rule(std::string_view listed, const std::optional<std::string>& root,
                                std::string_view home);

// True when the path lies below the folder ("a/b" below "a", not "ab/c").
bool starts_with_folder(std::string_view path, std::string_view folder);

// The path-rule matches of one file. `relative_path` is the file's path below
// the repository root with "/" separators; `decisions` the index's decisions
// (items that are not objects, non-array `paths` and non-text rules are
// skipped); `root` the repository's top folder, without which absolute rules
// never apply; `home` the home folder that "~" stands for.
//
// A glob rule that does not compile never matches; the decision's other rules
// and all other decisions still apply, so that one bad rule from the service
// cannot silence every warning of the repository.
FileAnchorMatches match_anchor_paths(std::string_view relative_path, const JsonArray& decisions,
                                     const std::optional<std::string>& root, std::string_view home);

// The numbers of the decisions that hold at least one glob rule that does not
// compile, ascending. Absolute rules count whatever the repository root.
std::vector<std::int64_t> decisions_with_bad_globs(const JsonArray& decisions);

// The matches as a JSON array of objects: number, kind, anchor, and
// changed_since only when it is known.
JsonValue local_warnings_json(const std::vector<AnchorMatch>& matches);

}  // namespace quorvanel
