/*
 * Matches one file against the anchor decisions. The file's path is first made relative to the
 * repository root. Path anchors are matched on that relative path, and the file's text is read
 * only when some decision lists an identifier that does not name a path. Identifier matches are
 * then merged in, and a number that path matching already found keeps its path match.
 */
#include "anchors/file_matching.hpp"

#include <algorithm>

#include "anchors/identifiers.hpp"
#include "base/core.hpp"
#include "base/locations.hpp"
#include "base/plain_files.hpp"
#include "base/pypath.hpp"
#include "base/pystr.hpp"

namespace quorvanel {

std::optional<std::string> repo_relative_path(const SystemContext& context, std::string_view target,
                                              const std::optional<std::string>& root) {
    if (!root) return std::nullopt;
    const std::string working = context.working_folder;
    // A relative target is joined to the resolved root, not to the working folder, and both sides
    // are resolved against the working folder.
    const std::string resolved_root = real_path_join(working, *root);
    const std::string resolved_target =
        is_abs_path(target) ? real_path_join(working, target) : real_path_join(working, path_join(resolved_root, target));
    auto below = relative_path_under(resolved_target, resolved_root);
    // A target outside the root, or the root itself (an empty relative path), gives none.
    if (!below || below->empty()) return std::nullopt;
    return below;
}

bool identifiers_need_text(const JsonArray& decisions) {
    for (const JsonValue& decision : decisions) {
        const JsonObject* object = decision.if_object();
        if (object == nullptr) continue;
        const JsonValue* identifiers = json_object_get(*object, "identifiers");
        if (identifiers == nullptr || !identifiers->is_array()) continue;
        for (std::string_view listed : json_string_items_ref(identifiers->as_array())) {
            const std::optional<IdentifierForm> form = identifier_form(listed);
            // Identifiers that name a path can be matched without the file's contents; any other
            // form needs the text.
            if (form && !form->names_path) return true;
        }
    }
    return false;
}

std::optional<std::string> read_anchor_text(std::string_view file_path) {
    auto text = read_plain_file(file_path, anchor_text_limit);
    if (!text) return std::nullopt;
    // Text that contains a NUL byte or is not valid UTF-8 is treated as unreadable; the read is
    // capped at anchor_text_limit.
    if (text->find('\0') != std::string::npos || !is_valid_utf8(*text)) return std::nullopt;
    return text;
}

void merge_identifier_matches(FileAnchorMatches& result, std::vector<AnchorMatch> identifier_matches) {
    auto has_match = [&](std::int64_t number) {
        return std::any_of(result.matches.begin(), result.matches.end(),
                           [&](const AnchorMatch& m) { return m.number == number; });
    };
    for (AnchorMatch& match : identifier_matches) {
        // An identifier match whose number already has a match is dropped, so a number is not
        // listed twice by the two passes.
        if (!has_match(match.number)) result.matches.push_back(std::move(match));
    }
    // The stable sort keeps the order of insertion among matches that anchor_match_order ranks
    // equal.
    std::stable_sort(result.matches.begin(), result.matches.end(), anchor_match_order);
    // Broad entries whose number now has a specific match are removed.
    std::erase_if(result.broad, has_match);
}

FileAnchorMatches match_file_anchors(const SystemContext& context, std::string_view file_path,
                                     std::string_view relative_path, const JsonArray& decisions,
                                     const std::optional<std::string>& root) {
    const std::string home = home_dir(context);
    FileAnchorMatches result = match_anchor_paths(relative_path, decisions, root, home);
    std::optional<std::string> text;
    // The text stays none when no decision needs it or the read fails, and identifier extraction
    // still runs with it.
    if (identifiers_need_text(decisions)) text = read_anchor_text(file_path);
    merge_identifier_matches(result, extract_defined_identifiers(relative_path, text, decisions));
    return result;
}

}  // namespace quorvanel
