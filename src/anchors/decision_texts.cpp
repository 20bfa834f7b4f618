/*
 * Supplies the facts and text shown with matched decisions. A match's decision is found by number,
 * its `commit` is accepted only as 7 to 40 hex digits, and git counts the commits that touched the
 * file since then. A per-call cache means a commit shared by several matches costs one git run.
 * Summary lines and "D-" lists are built from trimmed, non-blank string members taken through
 * json_nonempty_string.
 */
#include "anchors/decision_texts.hpp"

#include <charconv>
#include <map>

#include "base/pystr.hpp"
#include "base/system.hpp"

namespace quorvanel {

namespace {

// Accepts ASCII hex digits in either case; an empty text passes, so callers check the length
// first.
bool is_hex_text(std::string_view text) {
    for (char c : text) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

// The decision's commit, trimmed, when it is 7 to 40 hexadecimal digits.
std::optional<std::string> decision_commit(const JsonValue& decision) {
    const JsonObject* object = decision.if_object();
    const JsonValue* commit = object != nullptr ? json_object_get(*object, "commit") : nullptr;
    if (commit == nullptr || !commit->is_string() || commit->as_string().empty()) return std::nullopt;
    std::string text = trim_unicode_whitespace(commit->as_string());
    // Trimming comes before the length check, so seven digits with spaces around them still
    // qualify; a 41-digit or non-hex value gives no commit, and its matches get no count.
    if (text.size() < 7 || text.size() > 40 || !is_hex_text(text)) return std::nullopt;
    return text;
}

// A signed decimal integer that fits 64 bits, and nothing else.
std::optional<std::int64_t> parse_count(std::string_view text) {
    // std::from_chars rejects a leading '+', so one is stripped here; "+-5" is refused so that the
    // sign is not read as a negative number, and "+42" gives 42.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    // A second '+' (from "++5"), an empty text or a bare "-" is refused before parsing.
    if (text.empty() || text.front() == '+' || text == "-") return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Trailing characters such as "12x" and values beyond 64 bits are refused rather than
    // truncated.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::int64_t> count_commits(const std::string& root, const std::string& commit,
                                          std::string_view relative_path, SteadyClock::duration time_left) {
    // Literal pathspecs: a file name such as ":x.py" would otherwise be read
    // as pathspec magic and counted wrongly.
    auto run = run_bounded("git",
                           {"-C", root, "--literal-pathspecs", "rev-list", "--count", commit + "..HEAD", "--",
                            std::string(relative_path)},
                           time_left);
    // A run that run_bounded reports as failed, or a non-zero git exit such as an unknown commit,
    // gives no count.
    if (!run || run->exit_code != 0) return std::nullopt;
    // Git's output ends with a newline, so it is trimmed before parsing: "3\n" gives 3.
    return parse_count(trim_unicode_whitespace(run->standard_output));
}

}  // namespace

const JsonValue* decision_numbered(const JsonArray& decisions, std::int64_t number) {
    for (const JsonValue& decision : decisions) {
        const JsonObject* object = decision.if_object();
        // Elements that are not objects take number 0, so a search for 0 can return one of them.
        const std::int64_t own = object != nullptr ? json_as_int(json_object_get(*object, "number")) : 0;
        if (own == number) return &decision;
    }
    return nullptr;
}

void commits_since_decisions(std::vector<AnchorMatch>& matches, const JsonArray& decisions,
                             const std::optional<std::string>& root, std::string_view relative_path,
                             SteadyTime deadline) {
    // With too many matches or no root, every match keeps whatever `changed_since` it already had.
    if (matches.size() > commit_count_match_limit || !root) return;
    // The cache also keeps a failed count (none), so a commit git could not count is not run
    // again.
    std::map<std::string, std::optional<std::int64_t>> counted;
    for (AnchorMatch& match : matches) {
        const JsonValue* decision = decision_numbered(decisions, match.number);
        if (decision == nullptr) continue;
        auto commit = decision_commit(*decision);
        if (!commit) continue;
        const auto time_left = deadline - SteadyClock::now();
        // The time is checked before the cache lookup, so once the budget is spent even matches
        // whose commit is already cached stay without a count.
        if (time_left <= SteadyClock::duration::zero()) return;
        auto known = counted.find(*commit);
        if (known == counted.end()) {
            known = counted.emplace(*commit, count_commits(*root, *commit, relative_path, time_left)).first;
        }
        // Matches that share a commit all receive the single cached result.
        match.changed_since = known->second;
    }
}

std::vector<std::string> decision_summary_text(const JsonValue& decision) {
    std::string first;
    // Example: only a question present gives just the question; neither present leaves the first
    // line empty, but it is still returned.
    for (const char* key : {"area", "question"}) {
        if (auto part = json_nonempty_string(decision, key)) {
            if (!first.empty()) first += " \xC2\xB7 ";
            first += *part;
        }
    }
    std::vector<std::string> lines{std::move(first)};
    if (auto choice = json_nonempty_string(decision, "choice")) {
        const JsonValue* confirmed = decision.is_object() ? json_object_get(decision.as_object(), "confirmed") : nullptr;
        // Only a truthy `confirmed` counts as confirmed by a person; a missing member reads as
        // inferred.
        const bool by_person = confirmed != nullptr && json_truthy(*confirmed);
        lines.push_back("  Choice: " + *choice + (by_person ? " (confirmed by a person)" : " (inferred, not confirmed)"));
    }
    return lines;
}

std::string join_numbers_text(const std::vector<std::int64_t>& numbers) {
    std::string text;
    for (std::int64_t number : numbers) {
        if (!text.empty()) text += ", ";
        // Example: {5, 12} gives "D-5, D-12".
        text += "D-" + std::to_string(number);
    }
    return text;
}

std::optional<std::string> json_nonempty_string(const JsonValue& value, std::string_view key) {
    const JsonObject* object = value.if_object();
    const JsonValue* member = object != nullptr ? json_object_get(*object, key) : nullptr;
    if (member == nullptr || !member->is_string()) return std::nullopt;
    // A whitespace-only member trims to empty and is refused.
    std::string text = trim_unicode_whitespace(member->as_string());
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace quorvanel
