/*
 * Compiles an index's decisions once into lookup tables, then answers which decisions match a
 * repository-relative path, optionally using the file's text. The constructor sorts each path rule
 * into exact, folder, glob or too-broad tables. It files each identifier under name, path-ending
 * or ticket tables. match probes those tables with the path's prefixes, its endings, and the names
 * and tickets found in the text. For each decision number only the best-ranked rule is kept, with
 * ties going to the earlier place. Identifier matches are then merged in by
 * merge_identifier_matches.
 */
#include "anchors/anchor_lookup.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "anchors/file_matching.hpp"
#include "anchors/identifiers.hpp"
#include "base/globmatch.hpp"
#include "base/pystr.hpp"
#include "base/unicode_tables.hpp"

namespace quorvanel {

namespace {

// Hash maps looked up by views of the path, without copying it.
template <typename Char>
struct ViewHash {
    using is_transparent = void;
    // A transparent hash together with std::equal_to<> lets find take a string view directly,
    // without building a key string.
    std::size_t operator()(std::basic_string_view<Char> text) const {
        return std::hash<std::basic_string_view<Char>>{}(text);
    }
};
template <typename Value>
using TextMap = std::unordered_map<std::string, Value, ViewHash<char>, std::equal_to<>>;
template <typename Value>
using CodePointMap = std::unordered_map<std::u32string, Value, ViewHash<char32_t>, std::equal_to<>>;

// Where a rule or identifier stands in the index: earlier wins ties.
struct Place {
    std::size_t decision = 0;
    std::size_t item = 0;
    // Ordered by decision index, then by position in that decision's list: {2,0} < {2,3} < {3,0}.
    friend bool operator<(const Place& a, const Place& b) {
        return a.decision != b.decision ? a.decision < b.decision : a.item < b.item;
    }
};

struct RuleRef {
    Place place;
    std::int64_t number = 0;
    // Points into Compiled::anchors; it stays valid because that vector is reserved before any
    // rule is added.
    const std::string* anchor = nullptr;  // the rule as listed
};

struct GlobRule {
    RuleRef ref;
    std::vector<GlobToken> tokens;
    // A glob without a slash may also match the path's last component alone.
    bool has_slash = false;
};

// Globs that share a literal leading folder, by the length and text of the
// literal ending they require.
struct GlobBucket {
    // Kept ascending so try_bucket can stop at the first length longer than the path.
    std::vector<std::size_t> suffix_lengths;  // distinct, ascending
    CodePointMap<std::vector<std::size_t>> by_suffix;  // into Compiled::globs
};

struct IdentifierRef {
    std::size_t decision = 0;  // into Compiled::identifier_decisions
    std::size_t position = 0;  // in the decision's identifier list
};

struct IdentifierDecision {
    std::int64_t number = 0;
    // Identifiers that identifier_form rejects still take a trimmed slot, so a position counts the
    // list's string items in order; those slots are never looked up.
    std::vector<std::string> identifiers;  // trimmed, in list order
};

struct Best {
    // The maximum stands for nothing offered yet; a lower precedence wins.
    int precedence = std::numeric_limits<int>::max();
    Place place;
    std::string_view kind;
    const std::string* anchor = nullptr;
};

// Word characters are the underscore and Python's alphanumerics, the same test used on both sides
// of a ticket.
bool is_word_code_point(char32_t cp) { return cp == U'_' || is_py_alnum(cp); }
bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Every whole-word "LETTERS-digits" occurrence of the text, in one pass.
std::vector<std::string_view> whole_word_tickets(std::string_view text) {
    std::vector<std::string_view> tickets;
    bool previous_is_word = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const Utf8Char c = utf8_char_at(text, pos);
        // A single-byte character is an ASCII byte, so this only starts a candidate at a capital
        // letter that is not preceded by a word character.
        if (!previous_is_word && c.length == 1 && is_ascii_upper(text[pos])) {
            std::size_t end = pos;
            while (end < text.size() && (is_ascii_upper(text[end]) || is_ascii_digit(text[end]) || text[end] == '_')) {
                ++end;
            }
            // The run must be followed by a hyphen and one or more digits, and the digits must end
            // the text or be followed by a non-word character.
            if (end < text.size() && text[end] == '-') {
                std::size_t digits_end = end + 1;
                while (digits_end < text.size() && is_ascii_digit(text[digits_end])) ++digits_end;
                if (digits_end > end + 1 &&
                    (digits_end == text.size() || !is_word_code_point(utf8_char_at(text, digits_end).code_point))) {
                    tickets.push_back(text.substr(pos, digits_end - pos));
                }
            }
            // Everything up to `end` is a word character: no ticket starts there.
            pos = end;
            // The run consisted of word characters, so whatever follows it is treated as preceded
            // by a word character.
            previous_is_word = true;
            continue;
        }
        previous_is_word = is_word_code_point(c.code_point);
        pos += c.length;
    }
    return tickets;
}

}  // namespace

// Filled only by the constructor; match only reads it.
struct AnchorLookup::Compiled {
    // The rules as listed, kept so that matches can name them.
    std::vector<std::string> anchors;
    // Keyed by the rule's text as classify_anchor_rule gives it, compared against the whole path.
    TextMap<std::vector<RuleRef>> exact;
    // An exact rule also names a folder: exact "src/app" matches "src/app/main.c" as a folder.
    TextMap<std::vector<RuleRef>> folder;  // exact rules too, as folders
    std::vector<GlobRule> globs;
    CodePointMap<GlobBucket> glob_buckets;  // by leading folder ("" for none)
    std::vector<std::u32string> glob_folders;                      // the bucket keys, for a quick miss
    // Numbers of decisions with any too-broad rule; they are reported for every path.
    std::vector<std::int64_t> broad;                               // ascending, no repeats

    std::vector<IdentifierDecision> identifier_decisions;
    TextMap<std::vector<IdentifierRef>> by_name;      // lower-cased
    TextMap<std::vector<IdentifierRef>> by_path_end;   // "./" removed
    TextMap<std::vector<IdentifierRef>> by_ticket;
    // Set when any identifier is not a path identifier, which means the file's text is needed to
    // find names.
    bool needs_text = false;

    void add_glob(RuleRef ref, const std::string& text) {
        auto tokens = compile_anchor_glob(text);
        if (!tokens) return;  // never matches
        GlobRule rule{ref, std::move(*tokens), text.find('/') != std::string::npos};
        // The literal text the glob starts with (its folder part) and ends with.
        std::u32string leading;
        for (const GlobToken& token : rule.tokens) {
            if (token.kind != GlobTokenKind::Literal) break;
            leading.push_back(token.code_point);
        }
        std::u32string folder;
        // Only globs containing a slash get a folder; the folder runs up to the last slash of the
        // leading literal run.
        if (rule.has_slash) {
            const std::size_t slash = leading.rfind(U'/');
            if (slash != std::u32string::npos) folder = leading.substr(0, slash + 1);
        }
        std::u32string ending;
        for (auto it = rule.tokens.rbegin(); it != rule.tokens.rend() && it->kind == GlobTokenKind::Literal; ++it) {
            ending.insert(ending.begin(), it->code_point);
        }
        GlobBucket& bucket = glob_buckets[folder];
        if (bucket.by_suffix.empty()) glob_folders.push_back(folder);
        auto& lengths = bucket.suffix_lengths;
        // Lengths stay distinct and ascending: a new length is inserted at its sorted place only
        // when absent.
        if (std::find(lengths.begin(), lengths.end(), ending.size()) == lengths.end()) {
            lengths.insert(std::upper_bound(lengths.begin(), lengths.end(), ending.size()), ending.size());
        }
        // The index is taken before the push, so it is the new rule's index in globs.
        bucket.by_suffix[ending].push_back(globs.size());
        globs.push_back(std::move(rule));
    }

    // Path identifiers go to by_path_end only; the others go to by_name, and those in ticket form
    // also go to by_ticket under their exact text.
    void add_identifiers(std::int64_t number, const JsonArray& items) {
        IdentifierDecision decision{number, {}};
        const std::size_t index = identifier_decisions.size();
        for (std::string_view listed : json_string_items_ref(items)) {
            const std::size_t position = decision.identifiers.size();
            std::optional<IdentifierForm> form = identifier_form(listed);
            if (!form) {
                decision.identifiers.push_back(trim_unicode_whitespace(listed));
                continue;
            }
            if (form->names_path) {
                by_path_end[form->key].push_back({index, position});
            } else {
                needs_text = true;
                by_name[form->key].push_back({index, position});
                if (is_ticket_form(form->identifier)) by_ticket[form->identifier].push_back({index, position});
            }
            decision.identifiers.push_back(std::move(form->identifier));
        }
        identifier_decisions.push_back(std::move(decision));
    }
};

AnchorLookup::AnchorLookup(const JsonArray& decisions, const std::optional<std::string>& root, std::string_view home)
    : compiled_(std::make_unique<Compiled>()) {
    Compiled& c = *compiled_;
    // Anchors are referred to by pointer: size the store first.
    std::size_t rule_count = 0;
    for (const JsonValue& decision : decisions) {
        const JsonObject* object = decision.if_object();
        const JsonValue* paths = object ? json_object_get(*object, "paths") : nullptr;
        if (paths != nullptr && paths->is_array()) rule_count += paths->as_array().size();
    }
    c.anchors.reserve(rule_count);

    for (std::size_t d = 0; d < decisions.size(); ++d) {
        const JsonObject* object = decisions[d].if_object();
        // A non-object decision is skipped but still uses up its index d, so each Place stays
        // aligned with the decision's position in the array.
        if (object == nullptr) continue;
        const std::int64_t number = json_as_int(json_object_get(*object, "number"));
        if (const JsonValue* paths = json_object_get(*object, "paths"); paths != nullptr && paths->is_array()) {
            const JsonArray& items = paths->as_array();
            for (std::size_t r = 0; r < items.size(); ++r) {
                const std::string* listed = items[r].if_string();
                if (listed == nullptr) continue;
                AnchorRule rule = classify_anchor_rule(*listed, root, home);
                // Ignored rules never match; a too-broad rule records only its decision's number.
                if (rule.kind == AnchorRuleKind::Ignored) continue;
                if (rule.kind == AnchorRuleKind::TooBroad) {
                    c.broad.push_back(number);
                    continue;
                }
                c.anchors.push_back(*listed);
                // The place counts the rule's position in the paths array, including skipped
                // items.
                const RuleRef ref{{d, r}, number, &c.anchors.back()};
                switch (rule.kind) {
                    case AnchorRuleKind::Exact:
                        c.exact[rule.text].push_back(ref);
                        c.folder[rule.text].push_back(ref);
                        break;
                    case AnchorRuleKind::Folder: c.folder[rule.text].push_back(ref); break;
                    case AnchorRuleKind::Glob: c.add_glob(ref, rule.text); break;
                    default: break;
                }
            }
        }
        if (const JsonValue* identifiers = json_object_get(*object, "identifiers");
            identifiers != nullptr && identifiers->is_array() && !identifiers->as_array().empty()) {
            c.add_identifiers(number, identifiers->as_array());
        }
    }
    // Sorted and deduplicated once, because one decision can have several too-broad rules.
    std::sort(c.broad.begin(), c.broad.end());
    c.broad.erase(std::unique(c.broad.begin(), c.broad.end()), c.broad.end());
}

AnchorLookup::~AnchorLookup() = default;
AnchorLookup::AnchorLookup(AnchorLookup&&) noexcept = default;
AnchorLookup& AnchorLookup::operator=(AnchorLookup&&) noexcept = default;

bool AnchorLookup::needs_text() const { return compiled_->needs_text; }

FileAnchorMatches AnchorLookup::match(std::string_view relative_path, std::optional<std::string_view> text) const {
    const Compiled& c = *compiled_;
    std::unordered_map<std::int64_t, Best> best;
    // For each decision number, keeps the lowest precedence and then the earliest place; entries
    // that share a number are treated as one decision.
    auto offer = [&](const RuleRef& ref, std::string_view kind) {
        const int precedence = anchor_kind_precedence(kind);
        Best& held = best[ref.number];
        if (precedence < held.precedence || (precedence == held.precedence && ref.place < held.place)) {
            held = Best{precedence, ref.place, kind, ref.anchor};
        }
    };

    if (auto found = c.exact.find(relative_path); found != c.exact.end()) {
        for (const RuleRef& ref : found->second) offer(ref, anchor_kind_exact);
    }
    // Each prefix ending just before a slash is tried as a folder: for "a/b/c.txt" these are "a"
    // and "a/b". The whole path is never a folder key.
    for (std::size_t slash = relative_path.find('/'); slash != std::string_view::npos;
         slash = relative_path.find('/', slash + 1)) {
        if (auto found = c.folder.find(relative_path.substr(0, slash)); found != c.folder.end()) {
            for (const RuleRef& ref : found->second) offer(ref, anchor_kind_folder);
        }
    }

    if (!c.globs.empty()) {
        // Decoded to code points because glob tokens and bucket keys are code points.
        const std::u32string path = utf8_decode(relative_path);
        const std::size_t slash = path.rfind(U'/');
        const std::u32string_view last = slash == std::u32string::npos
                                             ? std::u32string_view(path)
                                             : std::u32string_view(path).substr(slash + 1);
        // For each literal-ending length the path can hold, takes the globs whose ending equals
        // the path's last that many code points. Each one is matched against the whole path, and a
        // slash-free glob also against the last component.
        auto try_bucket = [&](const GlobBucket& bucket) {
            for (std::size_t length : bucket.suffix_lengths) {
                if (length > path.size()) break;
                auto found = bucket.by_suffix.find(std::u32string_view(path).substr(path.size() - length));
                if (found == bucket.by_suffix.end()) continue;
                for (std::size_t index : found->second) {
                    const GlobRule& rule = c.globs[index];
                    if (glob_match(rule.tokens, std::u32string_view(path)) ||
                        (!rule.has_slash && glob_match(rule.tokens, last))) {
                        offer(rule.ref, anchor_kind_glob);
                    }
                }
            }
        };
        // The "" bucket always applies; then each prefix up to and including a slash selects a
        // bucket: for "src/lib/x.py" these are "src/" and "src/lib/".
        if (auto found = c.glob_buckets.find(std::u32string_view()); found != c.glob_buckets.end()) try_bucket(found->second);
        for (std::size_t at = path.find(U'/'); at != std::u32string::npos; at = path.find(U'/', at + 1)) {
            if (auto found = c.glob_buckets.find(std::u32string_view(path).substr(0, at + 1)); found != c.glob_buckets.end()) {
                try_bucket(found->second);
            }
        }
    }

    FileAnchorMatches result;
    result.matches.reserve(best.size());
    // The hash map's order is arbitrary; the sort below restores a fixed order.
    for (const auto& [number, held] : best) {
        result.matches.push_back(AnchorMatch{std::nullopt, *held.anchor, held.kind, number});
    }
    // Numbers are unique here, so kind and number order them completely.
    std::sort(result.matches.begin(), result.matches.end(), anchor_match_order);
    // Too-broad numbers are copied into every result, whatever the path.
    result.broad = c.broad;

    // With no identifier decisions the result still goes through merge_identifier_matches, with
    // nothing to add.
    if (c.identifier_decisions.empty()) {
        merge_identifier_matches(result, {});
        return result;
    }
    // The earliest carried identifier of each decision.
    std::vector<std::size_t> first(c.identifier_decisions.size(), std::numeric_limits<std::size_t>::max());
    auto carried = [&](const std::vector<IdentifierRef>& refs) {
        for (const IdentifierRef& ref : refs) first[ref.decision] = std::min(first[ref.decision], ref.position);
    };
    if (!c.by_name.empty()) {
        // Names come from collect_defined_names over the path and the text, which may be absent.
        for (const std::string& name : collect_defined_names(relative_path, text)) {
            if (auto found = c.by_name.find(name); found != c.by_name.end()) carried(found->second);
        }
    }
    if (!c.by_path_end.empty()) {
        // The whole path and each ending after a slash are tried: for "a/b/c.py" these are
        // "a/b/c.py", "b/c.py" and "c.py".
        if (auto found = c.by_path_end.find(relative_path); found != c.by_path_end.end()) {
            carried(found->second);
        }
        for (std::size_t at = relative_path.find('/'); at != std::string_view::npos;
             at = relative_path.find('/', at + 1)) {
            if (auto found = c.by_path_end.find(relative_path.substr(at + 1)); found != c.by_path_end.end()) {
                carried(found->second);
            }
        }
    }
    // Tickets are only scanned when text is given, and are looked up by their exact,
    // case-sensitive text.
    if (text && !c.by_ticket.empty()) {
        for (std::string_view ticket : whole_word_tickets(*text)) {
            if (auto found = c.by_ticket.find(ticket); found != c.by_ticket.end()) carried(found->second);
        }
    }
    std::vector<AnchorMatch> identifier_matches;
    for (std::size_t d = 0; d < c.identifier_decisions.size(); ++d) {
        // Each decision with a carried identifier yields one match, naming its earliest carried
        // identifier as listed and trimmed.
        if (first[d] == std::numeric_limits<std::size_t>::max()) continue;
        const IdentifierDecision& decision = c.identifier_decisions[d];
        identifier_matches.push_back(
            AnchorMatch{std::nullopt, decision.identifiers[first[d]], anchor_kind_identifier, decision.number});
    }
    merge_identifier_matches(result, std::move(identifier_matches));
    return result;
}

FileAnchorMatches match_file_anchors(const AnchorLookup& lookup, std::string_view file_path,
                                     std::string_view relative_path) {
    std::optional<std::string> text;
    // The file is read only when some identifier needs its text; otherwise match gets no text and
    // scans no tickets.
    if (lookup.needs_text()) text = read_anchor_text(file_path);
    return lookup.match(relative_path, text);
}

}  // namespace quorvanel
