/*
 * Decides which decisions' path rules cover one repository-relative path. normalize_rule and
 * relative_rule tidy each listed rule into relative text, or set it aside as ignored or too broad.
 * classify_anchor_rule then reads the text as a glob, a folder or an exact path, and
 * compile_anchor_glob turns globs into tokens, with bracket classes built by class_items and
 * compile_class. match_anchor_paths tries every rule of every decision and keeps one match per
 * decision number through its record step. It sorts the matches with anchor_match_order and
 * reports a too-broad decision only when nothing else of it matched. decisions_with_bad_globs and
 * local_warnings_json reuse the same glob compiler and match records for reporting.
 */
#include "anchors/anchor_rules.hpp"

#include <algorithm>
#include <array>

#include "base/pypath.hpp"
#include "base/pystr.hpp"

namespace quorvanel {

namespace {

// Ignored rules never match, TooBroad rules name the whole repository, and Relative rules carry
// root-relative text on to classify_anchor_rule.
enum class RuleShape { Ignored, TooBroad, Relative };

// Any "*", "?" or "[" makes a rule a glob, even an unclosed "[" that compile_anchor_glob later
// reads as plain text.
bool is_glob_rule(std::string_view rule) { return rule.find_first_of("*?[") != std::string_view::npos; }

struct NormalizedRule {
    RuleShape shape = RuleShape::Ignored;
    std::string text;
};

// Rules that, relative to the root, name the whole repository.
constexpr std::array<std::string_view, 6> whole_repository_rules = {"", "*", ".", "/", "**", "**/*"};

// Strips each leading "./" in turn, so "././src/a.py" becomes "src/a.py", and "./" alone becomes
// empty, which then counts as the whole repository.
NormalizedRule relative_rule(std::string text) {
    std::size_t start = 0;
    while (text.size() - start >= 2 && text.compare(start, 2, "./") == 0) start += 2;
    text.erase(0, start);
    if (std::find(whole_repository_rules.begin(), whole_repository_rules.end(), text) !=
        whole_repository_rules.end()) {
        return {RuleShape::TooBroad, {}};
    }
    return {RuleShape::Relative, std::move(text)};
}

// Trimming and turning backslashes come first, so " ~\src " and "~/src" expand alike; only a bare
// "~" or a "~/" prefix takes the home folder, so "~user/x" stays a relative rule.
NormalizedRule normalize_rule(std::string_view listed, const std::optional<std::string>& root,
                              std::string_view home) {
    std::string rule = to_forward_slashes(trim_unicode_whitespace(listed));
    if (rule == "~" || rule.starts_with("~/")) rule = std::string(home) + rule.substr(1);
    if (!is_abs_path(rule)) return relative_rule(std::move(rule));
    // Without a root an absolute rule cannot be placed inside the repository, so it never applies.
    if (!root) return {RuleShape::Ignored, {}};
    const std::string absolute = normpath(rule);
    const std::string top = normpath(*root);
    // Equal ignoring ASCII case covers byte-for-byte equality too.
    if (equals_ignore_ascii_case(absolute, top)) return {RuleShape::TooBroad, {}};
    auto below = relative_path_under(absolute, top);
    // Absolute paths outside the root are ignored rather than failing; those inside go through the
    // same "./" and whole-repository checks as relative rules.
    if (!below) return {RuleShape::Ignored, {}};
    return relative_rule(std::move(*below));
}


// One item of a bracket class: a character, and whether it stands for itself
// even where a "-" or "!" would otherwise mean a range or a negation.
struct ClassItem {
    char32_t cp;
    bool literal;
};

// True only for an item that may act as "!" or "-" syntax; items flagged literal never do.
bool is_operator(const ClassItem& item, char32_t cp) { return item.cp == cp && !item.literal; }

// Without "--" in the content, every "-" may form a range and only backslashes are flagged
// literal.
std::vector<ClassItem> class_items(std::u32string_view content) {
    std::vector<ClassItem> items;
    if (content.find(U"--") != std::u32string_view::npos) {
        // Chunks between "-" separators; inside a chunk "-" is plain text,
        // so "a--z" cannot be read as two ranges sharing an end.
        std::vector<std::u32string_view> chunks;
        std::size_t start = 0;
        // A "-" first in the class, or right after a leading "!", is never a separator, so it
        // stays inside the first chunk.
        std::size_t search = !content.empty() && content.front() == U'!' ? 2 : 1;
        while (search < content.size()) {
            const std::size_t k = content.find(U'-', search);
            if (k == std::u32string_view::npos) break;
            chunks.push_back(content.substr(start, k - start));
            start = k + 1;
            // The next separator is sought only from two places on; for "+--/" this gives the
            // chunks "+" and "-/".
            search = k + 3;
        }
        // A separator at the very end leaves an empty last chunk, yet the loop below still adds
        // the operator "-" before it.
        chunks.push_back(start < content.size() ? content.substr(start) : std::u32string_view());
        for (std::size_t c = 0; c < chunks.size(); ++c) {
            // Separators become operator "-" items between chunks, while every "-" inside a chunk
            // is flagged literal.
            if (c > 0) items.push_back({U'-', false});
            for (char32_t cp : chunks[c]) items.push_back({cp, cp == U'\\' || cp == U'-'});
        }
    } else {
        for (char32_t cp : content) items.push_back({cp, cp == U'\\'});
    }
    for (ClassItem& item : items) {
        if (item.cp == U'&' || item.cp == U'~' || item.cp == U'|') item.literal = true;
    }
    return items;
}

// Builds a CharClass of inclusive code point ranges; a single character is stored as a range from
// itself to itself.
Expected<CharClass, CommandError> compile_class(std::u32string_view content) {
    std::vector<ClassItem> items = class_items(content);
    CharClass cls;
    std::size_t i = 0;
    // Only a non-literal "!" as the very first item negates; a "!" anywhere else is an ordinary
    // character.
    if (!items.empty() && is_operator(items.front(), U'!')) {
        cls.negated = true;
        i = 1;
    }
    // A leading "^" or "[" is plain text: flagging it changes nothing here.
    while (i < items.size()) {
        // A range needs three items with an operator "-" in the middle, so a trailing "a-" yields
        // the characters "a" and "-". For "+--/" the items give the range "+" to "-" and then "/".
        if (i + 2 < items.size() && is_operator(items[i + 1], U'-')) {
            const char32_t low = items[i].cp;
            const char32_t high = items[i + 2].cp;
            // Equal ends are allowed and form one character; a reversed range such as "z-a" fails
            // the whole glob.
            if (high < low) {
                return unexpected(CommandError{CommandErrorKind::Error, std::string(bad_anchor_glob_text)});
            }
            cls.ranges.emplace_back(low, high);
            i += 3;
        } else {
            cls.ranges.emplace_back(items[i].cp, items[i].cp);
            ++i;
        }
    }
    return cls;
}

}  // namespace

// Needs a "/" right after the prefix, so "src" covers "src/a.py" but neither "srcx/a.py" nor "src"
// itself.
bool starts_with_folder(std::string_view path, std::string_view folder) {
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

AnchorRule classify_anchor_rule(std::string_view listed, const std::optional<std::string>& root,
                                std::string_view home) {
    NormalizedRule rule = normalize_rule(listed, root, home);
    if (rule.shape == RuleShape::Ignored) return {AnchorRuleKind::Ignored, {}};
    if (rule.shape == RuleShape::TooBroad) return {AnchorRuleKind::TooBroad, {}};
    if (is_glob_rule(rule.text)) return {AnchorRuleKind::Glob, std::move(rule.text)};
    if (rule.text.ends_with('/')) {
        while (rule.text.ends_with('/')) rule.text.pop_back();
        return {AnchorRuleKind::Folder, std::move(rule.text)};
    }
    return {AnchorRuleKind::Exact, std::move(rule.text)};
}

int anchor_kind_precedence(std::string_view kind) {
    if (kind == anchor_kind_exact) return 0;
    if (kind == anchor_kind_glob) return 1;
    if (kind == anchor_kind_folder) return 2;
    if (kind == anchor_kind_identifier) return 3;
    return 4;
}

bool anchor_match_order(const AnchorMatch& a, const AnchorMatch& b) {
    const int pa = anchor_kind_precedence(a.kind);
    const int pb = anchor_kind_precedence(b.kind);
    if (pa != pb) return pa < pb;
    return a.number > b.number;
}

Expected<std::vector<GlobToken>, CommandError> compile_anchor_glob(std::string_view rule) {
    // Decoding to code points lets "?" and class ranges act on whole characters rather than on
    // UTF-8 bytes.
    const std::u32string text = utf8_decode(rule);
    const std::u32string_view view = text;
    std::vector<GlobToken> tokens;
    std::size_t i = 0;
    while (i < view.size()) {
        const std::u32string_view rest = view.substr(i);
        if (rest.starts_with(U"**/")) {
            tokens.push_back(GlobToken::any_folders());
            i += 3;
        } else if (rest.starts_with(U"**")) {
            tokens.push_back(GlobToken::any_text());
            i += 2;
        } else if (rest.front() == U'*') {
            tokens.push_back(GlobToken::any_in_segment());
            ++i;
        } else if (rest.front() == U'?') {
            tokens.push_back(GlobToken::any_char());
            ++i;
        } else if (rest.front() == U'[') {
            // The first "]" after "[" closes the class, so "[]]" reads as plain "[]" followed by a
            // literal "]".
            const std::size_t close = view.find(U']', i + 1);
            if (close == std::u32string_view::npos) {
                // An unclosed "[" becomes one literal and scanning goes on, so wildcards after it
                // still count.
                tokens.push_back(GlobToken::literal(U'['));
                ++i;
                continue;
            }
            if (close == i + 1 || (close == i + 2 && view[i + 1] == U'!')) {
                // "[]" and "[!]" cannot close a class: plain text.
                for (std::size_t k = i; k <= close; ++k) tokens.push_back(GlobToken::literal(view[k]));
                i = close + 1;
                continue;
            }
            auto cls = compile_class(view.substr(i + 1, close - i - 1));
            // One bad range fails the whole rule; match_anchor_paths then skips that rule, and
            // decisions_with_bad_globs lists its decision.
            if (!cls) return unexpected(cls.error());
            tokens.push_back(GlobToken::char_class_token(std::move(*cls)));
            i = close + 1;
        } else {
            tokens.push_back(GlobToken::literal(rest.front()));
            ++i;
        }
    }
    return tokens;
}

// Walks every rule of every decision in order, so its cost grows with the number of rules.
FileAnchorMatches match_anchor_paths(std::string_view relative_path, const JsonArray& decisions,
                                     const std::optional<std::string>& root, std::string_view home) {
    FileAnchorMatches result;
    std::vector<std::int64_t> broad;
    const std::u32string path_chars = utf8_decode(relative_path);
    const std::size_t last_slash = relative_path.rfind('/');
    const std::u32string last_component =
        last_slash == std::string_view::npos ? path_chars : utf8_decode(relative_path.substr(last_slash + 1));

    // Keeps one match per decision number: a later rule replaces the held one only when its kind
    // is strictly closer, so an exact match beats an earlier folder match, while among equal kinds
    // the first rule found stays.
    auto record = [&](std::int64_t number, const std::string& anchor, std::string_view kind) {
        auto held = std::find_if(result.matches.begin(), result.matches.end(),
                                 [&](const AnchorMatch& m) { return m.number == number; });
        if (held == result.matches.end()) {
            result.matches.push_back({std::nullopt, anchor, kind, number});
        } else if (anchor_kind_precedence(kind) < anchor_kind_precedence(held->kind)) {
            held->anchor = anchor;
            held->kind = kind;
            held->changed_since.reset();
        }
    };

    for (const JsonValue& decision : decisions) {
        const JsonObject* object = decision.if_object();
        if (object == nullptr) continue;
        const JsonValue* paths = json_object_get(*object, "paths");
        if (paths == nullptr || !paths->is_array()) continue;
        const std::int64_t number = json_as_int(json_object_get(*object, "number"));
        for (const JsonValue& item : paths->as_array()) {
            const std::string* listed = item.if_string();
            if (listed == nullptr) continue;
            const AnchorRule rule = classify_anchor_rule(*listed, root, home);
            switch (rule.kind) {
                case AnchorRuleKind::Ignored: break;
                // A too-broad rule only collects the number here; whether it is reported depends
                // on the decision's other rules.
                case AnchorRuleKind::TooBroad: broad.push_back(number); break;
                case AnchorRuleKind::Glob: {
                    auto tokens = compile_anchor_glob(rule.text);
                    // A glob that fails to compile is skipped on its own; the decision's other
                    // rules still run.
                    if (!tokens) break;
                    // A glob without "/" is also tried against the last path part, so "*.sql"
                    // matches "src/db/x.sql" through "x.sql".
                    const bool matched = glob_match(*tokens, std::u32string_view(path_chars)) ||
                                         (rule.text.find('/') == std::string::npos &&
                                          glob_match(*tokens, std::u32string_view(last_component)));
                    if (matched) record(number, *listed, anchor_kind_glob);
                    break;
                }
                case AnchorRuleKind::Folder:
                    if (starts_with_folder(relative_path, rule.text)) record(number, *listed, anchor_kind_folder);
                    break;
                case AnchorRuleKind::Exact:
                    // An exact rule without a trailing "/" also covers a folder: "src" matches
                    // "src/a.py" as a folder match.
                    if (relative_path == rule.text) {
                        record(number, *listed, anchor_kind_exact);
                    } else if (starts_with_folder(relative_path, rule.text)) {
                        record(number, *listed, anchor_kind_folder);
                    }
                    break;
            }
        }
    }

    std::stable_sort(result.matches.begin(), result.matches.end(), anchor_match_order);
    // Sorting and removing repeats lists a decision with several too-broad rules, such as "*" and
    // "**", only once.
    std::sort(broad.begin(), broad.end());
    broad.erase(std::unique(broad.begin(), broad.end()), broad.end());
    // A decision that matched this file through any rule is not reported as broad, so D-4 with
    // "**" and "src/" shows only its folder match for "src/a.py".
    for (std::int64_t number : broad) {
        const bool matched = std::any_of(result.matches.begin(), result.matches.end(),
                                         [&](const AnchorMatch& m) { return m.number == number; });
        if (!matched) result.broad.push_back(number);
    }
    return result;
}

// Only trims and turns backslashes before compiling, without the root or home that
// match_anchor_paths applies.
std::vector<std::int64_t> decisions_with_bad_globs(const JsonArray& decisions) {
    std::vector<std::int64_t> numbers;
    for (const JsonValue& decision : decisions) {
        const JsonObject* object = decision.if_object();
        if (object == nullptr) continue;
        const JsonValue* paths = json_object_get(*object, "paths");
        if (paths == nullptr || !paths->is_array()) continue;
        for (const JsonValue& item : paths->as_array()) {
            const std::string* listed = item.if_string();
            if (listed == nullptr) continue;
            const std::string rule = to_forward_slashes(trim_unicode_whitespace(*listed));
            if (is_glob_rule(rule) && !compile_anchor_glob(rule)) {
                numbers.push_back(json_as_int(json_object_get(*object, "number")));
                // One bad glob is enough to list a decision, so the rest of its rules are not
                // compiled.
                break;
            }
        }
    }
    // Decisions that share a number yield it once.
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    return numbers;
}

// Writes one object per match in the given order; changed_since is left out, not written as null,
// when unknown.
JsonValue local_warnings_json(const std::vector<AnchorMatch>& matches) {
    JsonArray items;
    items.reserve(matches.size());
    for (const AnchorMatch& match : matches) {
        JsonObject object;
        json_object_insert(object, "number", JsonValue(match.number));
        json_object_insert(object, "kind", JsonValue(match.kind));
        json_object_insert(object, "anchor", JsonValue(match.anchor));
        if (match.changed_since) json_object_insert(object, "changed_since", JsonValue(*match.changed_since));
        items.emplace_back(std::move(object));
    }
    return JsonValue(std::move(items));
}

}  // namespace quorvanel
