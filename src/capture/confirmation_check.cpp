/*
 * Validates the extractor's confirmations and asks about recorded decisions against one block of
 * transcript turns. user_own_words removes fenced blocks, quoted lines and inline quotations from
 * USER messages, and role_text_of_turn joins one role's messages of a turn through it.
 * check_confirmation requires the normalized quote to occur in those own words and the decision to
 * be named via decision_was_named. validated_confirmations first drops items superseded by
 * revisions, skips checking for imported captures, checks at most max_checked_confirmations items
 * while counting each rejection word in `dropped`, then attaches snapshot versions when revisions
 * exist. validated_asks keeps asks whose cited turn's ASSISTANT text names the decision.
 */
#include "capture/confirmation_check.hpp"

#include <algorithm>
#include <utility>

#include "base/pystr.hpp"
#include "base/unicode_tables.hpp"
#include "capture/evidence_check.hpp"
#include "capture/revision_check.hpp"
#include "delivery/capture_cursor.hpp"

namespace quorvanel {

namespace {

// Sentinel for "no character": the previous character at a line start, no closer awaited, or no
// fence open.
constexpr char32_t no_char = 0xFFFFFFFF;

// The character that closes an inline quotation opened by `c`, or no_char
// when `c` opens none. An apostrophe opens one only where it cannot be part
// of a word (at the line start or after a character that is not a letter or
// digit).
char32_t inline_closer(char32_t c, char32_t prev) {
    switch (c) {
        case U'"': return U'"';
        case U'`': return U'`';
        // Because prev is no_char at a line start, a leading apostrophe opens a quotation, while
        // the one in "it's" follows a letter and opens none.
        case U'\'': return prev == no_char || !is_py_alnum(prev) ? U'\'' : no_char;
        case U'\u2018': return U'\u2019';
        case U'\u201A': return U'\u2018';
        case U'\u201C': return U'\u201D';
        case U'\u201E': return U'\u201C';
        case U'\u00AB': return U'\u00BB';
        default: return no_char;
    }
}

bool is_fence_char(char32_t c) { return c == U'`' || c == U'~'; }

bool starts_with(std::u32string_view text, std::u32string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool all_py_space(std::u32string_view text) {
    for (char32_t c : text) {
        if (!is_py_space(c)) return false;
    }
    return true;
}

// Reading state carried from line to line of one message.
struct OwnWordsState {
    // Fence character of the open fenced block, or no_char when none is open; fence_run is its
    // opening run length, which a closing run must reach.
    char32_t fence_char = no_char;
    std::size_t fence_run = 0;
    // Closer of the open inline quotation. It carries over to later lines, so an unclosed
    // quotation hides the following text until its closer appears.
    char32_t awaited_closer = no_char;
};

void scan_inline(std::u32string_view line, OwnWordsState& state, std::string& out) {
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char32_t c = line[i];
        const char32_t prev = i > 0 ? line[i - 1] : no_char;
        if (state.awaited_closer == no_char) {
            const char32_t closer = inline_closer(c, prev);
            if (closer == no_char) {
                utf8_append(out, c);
            } else {
                out += quoted_evidence_marker;
                state.awaited_closer = closer;
            }
            continue;
        }
        // Inside a quotation every character is dropped until the awaited closer arrives.
        if (c != state.awaited_closer) continue;
        // An apostrophe inside a word ("don't") does not end a quotation
        // that an apostrophe opened.
        if (c == U'\'' && prev != no_char && is_py_alnum(prev) && i + 1 < line.size() && is_py_alnum(line[i + 1])) {
            continue;
        }
        state.awaited_closer = no_char;
    }
}

bool is_text(const JsonValue* value, std::string_view text) {
    return value != nullptr && value->is_string() && value->as_string() == text;
}

// The decision number of a confirmation or ask: an integer of at least 1,
// or true read as 1.
std::optional<std::int64_t> decision_number(const JsonValue* value) {
    if (value == nullptr) return std::nullopt;
    if (const bool* flag = value->if_bool()) return *flag ? std::optional<std::int64_t>(1) : std::nullopt;
    const std::int64_t* n = value->if_int();
    if (n == nullptr || *n < 1) return std::nullopt;
    return *n;
}

// Exactly these four verdicts are allowed; any other value, including a non-string, makes the
// confirmation invalid.
bool is_confirmation_verdict(const JsonValue* verdict) {
    return is_text(verdict, "area") || is_text(verdict, "retired") || is_text(verdict, "confirmed") ||
           is_text(verdict, "corrected");
}

// An unknown or non-string area gives nullopt, which rejects the item only when its verdict is
// "area".
std::optional<std::string> decision_area(const JsonValue* area) {
    for (std::string_view known : {"product", "technical", "business"}) {
        if (is_text(area, known)) return std::string(known);
    }
    return std::nullopt;
}

// Whether the user stands behind naming this decision: they wrote its number
// themselves; or, for a correction, the agent recorded exactly this decision
// since the user last spoke; or the agent asked about it in the turn right
// before.
bool decision_was_named(const JsonObject& item, std::int64_t number, std::string_view verdict,
                        const TranscriptTurn& turn, const std::string& user_text, const Transcript& transcript,
                        std::uint64_t first_turn) {
    if (mentions_decision_number(user_text, number)) return true;
    if (verdict == "corrected") {
        // since is the last earlier turn with non-empty USER own words, or 0 when there is none,
        // so the window then opens at the block start.
        const std::uint64_t since = previous_user_turn(transcript.turns, turn.number).value_or(0);
        // The window must hold exactly one recorded decision. If the agent recorded D-3 and D-4
        // after the user last spoke, a correction of D-3 does not pass this way.
        if (recorded_between_turns(transcript, first_turn, since, turn.number) == std::vector<std::int64_t>{number}) {
            return true;
        }
    }
    const std::optional<std::uint64_t> asked = json_turn_number(json_object_get(item, "asked_in_turn"));
    // asked_in_turn must be exactly the previous turn: turn 7 accepts only 6. The >= test returns
    // first, so *asked + 1 cannot wrap at the uint64 maximum.
    if (!asked || *asked >= turn.number || *asked + 1 != turn.number) return false;
    const TranscriptTurn* asked_turn = find_turn(transcript.turns, *asked);
    // The agent's text in the asking turn must itself name D-<number>. That turn is looked up in
    // the whole transcript, not only in the block.
    return asked_turn != nullptr && mentions_decision_number(role_text_of_turn(*asked_turn, "ASSISTANT"), number);
}

// Checks one confirmation; fills `accepted` and gives an empty word when it
// passes, else the reason word.
std::string_view check_confirmation(const JsonValue& value, const Transcript& transcript, std::uint64_t first_turn,
                                    std::uint64_t last_turn, JsonObject& accepted) {
    // The checks run in a fixed order, and the first failure decides the reason word that is
    // counted.
    const JsonObject* item = value.if_object();
    if (item == nullptr) return "invalid";
    const std::optional<std::int64_t> number = decision_number(json_object_get(*item, "number"));
    if (!number) return "invalid";
    const JsonValue* verdict = json_object_get(*item, "verdict");
    if (!is_confirmation_verdict(verdict)) return "invalid";
    const JsonValue* quote_value = json_object_get(*item, "quote");
    if (quote_value == nullptr || !quote_value->is_string()) return "invalid";
    const std::string quote = trim_unicode_whitespace(quote_value->as_string());
    if (quote.empty()) return "invalid";
    const std::optional<std::string> area = decision_area(json_object_get(*item, "area"));
    const JsonValue* choice_value = json_object_get(*item, "choice");
    const std::string choice =
        choice_value != nullptr && choice_value->is_string() ? trim_unicode_whitespace(choice_value->as_string()) : "";
    // An "area" verdict needs a known area, and a "corrected" verdict needs a choice that is not
    // blank.
    if ((verdict->as_string() == "area" && !area) || (verdict->as_string() == "corrected" && choice.empty())) {
        return "invalid";
    }
    const std::optional<std::uint64_t> turn_number = json_turn_number(json_object_get(*item, "turn"));
    if (!turn_number) return "invalid";
    // Turns outside first..last give outside_block. A turn inside the block that is missing from
    // the transcript gives turn_not_found.
    if (*turn_number < first_turn || *turn_number > last_turn) return "outside_block";
    const TranscriptTurn* turn = find_turn(transcript.turns, *turn_number);
    if (turn == nullptr) return "turn_not_found";

    const std::string user_text = role_text_of_turn(*turn, "USER");
    const std::string normalized_quote = normalize_quote_text(quote);
    // Both sides are normalized, so spacing and letter case are ignored. Text the user quoted or
    // pasted was replaced by markers and cannot match. A quote found only in the agent's text is
    // reported as not_user_words rather than quote_not_found.
    if (normalize_quote_text(user_text).find(normalized_quote) == std::string::npos) {
        const std::string assistant_text = normalize_quote_text(role_text_of_turn(*turn, "ASSISTANT"));
        return assistant_text.find(normalized_quote) != std::string::npos ? "not_user_words" : "quote_not_found";
    }
    if (!decision_was_named(*item, *number, verdict->as_string(), *turn, user_text, transcript, first_turn)) {
        return "number_not_asked";
    }

    // asked_in_turn is read again only for the output and becomes null when absent or not a turn
    // number.
    const std::optional<std::uint64_t> asked = json_turn_number(json_object_get(*item, "asked_in_turn"));
    json_object_insert(accepted, "number", JsonValue(*number));
    json_object_insert(accepted, "verdict", *verdict);
    // The stored quote is the trimmed, unnormalized text cut to max_quote_chars characters;
    // matching used the full quote.
    json_object_insert(accepted, "quote", JsonValue(str_prefix_chars(quote, max_quote_chars)));
    json_object_insert(accepted, "turn", JsonValue(*turn_number));
    json_object_insert(accepted, "asked_in_turn", asked ? JsonValue(*asked) : JsonValue());
    json_object_insert(accepted, "turn_at", json_string_or_null(turn->timestamp));
    if (verdict->as_string() == "area") json_object_insert(accepted, "area", JsonValue(*area));
    if (verdict->as_string() == "corrected") json_object_insert(accepted, "choice", JsonValue(choice));
    // An empty view signals acceptance to validated_confirmations.
    return {};
}

}  // namespace

std::string user_own_words(std::string_view text) {
    std::string out;
    OwnWordsState state;
    for (std::string_view raw_line : split_lf_lines(text)) {
        // Decoding to UTF-32 makes each index a character, which the run counting and prefix tests
        // rely on.
        const std::u32string line = utf8_decode(raw_line);
        std::size_t indent = 0;
        while (indent < line.size() && is_py_space(line[indent])) ++indent;
        const std::u32string_view rest = std::u32string_view(line).substr(indent);

        // run counts the leading repeats of ` or ~. Three or more make a fence line, so "````"
        // gives run 4.
        std::size_t run = 0;
        if (!rest.empty() && is_fence_char(rest[0])) {
            while (run < rest.size() && rest[run] == rest[0]) ++run;
        }
        const bool fence_line = run >= 3;

        // Inside a fence every line, the closing one included, becomes a marker. The fence closes
        // only on its own character with a run at least as long and nothing but white space after
        // it, so ``` does not close a ```` fence and ~~~ never closes ```.
        if (state.fence_char != no_char) {
            out += quoted_evidence_marker;
            if (fence_line && rest[0] == state.fence_char && run >= state.fence_run && all_py_space(rest.substr(run))) {
                state.fence_char = no_char;
                state.fence_run = 0;
            }
        } else if (fence_line) {
            // Text after the opening run, such as ```cpp, is hidden along with the block.
            out += quoted_evidence_marker;
            state.fence_char = rest[0];
            state.fence_run = run;
        } else if (starts_with(rest, U">") || starts_with(rest, U"USER:") || starts_with(rest, U"ASSISTANT:")) {
            out += quoted_evidence_marker;
        } else {
            scan_inline(line, state, out);
            // Only kept lines get "\n", so a marker line's marker runs into the next kept line.
            out += '\n';
        }
    }
    return out;
}

std::string role_text_of_turn(const TranscriptTurn& turn, std::string_view role) {
    std::string out;
    bool first = true;
    for (const TranscriptMessage& message : turn.messages) {
        if (message_role_label(message.role) != role) continue;
        // first puts "\n" only between matching messages, so a turn without any gives an empty
        // string.
        if (!first) out += '\n';
        first = false;
        // Only MessageRole::User messages go through user_own_words; any other message matching
        // the label keeps its full text.
        out += message.role == MessageRole::User ? user_own_words(message.text) : message.text;
    }
    return out;
}

std::string normalize_quote_text(std::string_view text) {
    std::string joined;
    // Leading and trailing white space disappears as well: "  Go\tWith  X " becomes "go with x".
    for (const std::string& word : split_unicode_whitespace(text)) {
        if (!joined.empty()) joined += ' ';
        joined += word;
    }
    return py_lower(joined);
}

bool mentions_decision_number(std::string_view text, std::int64_t number) {
    const std::u32string lowered = utf8_decode(py_lower(text));
    std::u32string needle = U"d-";
    // std::to_string yields ASCII digits, so the needle for 12 is "d-12".
    for (char c : std::to_string(number)) needle += static_cast<char32_t>(c);

    std::size_t from = 0;
    while (true) {
        const std::size_t at = lowered.find(needle, from);
        if (at == std::u32string::npos) return false;
        const std::size_t after = at + needle.size();
        // Before the match any Unicode letter or digit blocks it; after the match only ASCII
        // digits do. So "d-12a" names 12, but "xd-12" and "d-120" do not.
        const bool clear_before = at == 0 || !is_py_alnum(lowered[at - 1]);
        const bool clear_after = after == lowered.size() || lowered[after] < U'0' || lowered[after] > U'9';
        if (clear_before && clear_after) return true;
        // Searching resumes one past the failed match, so in "d-120 d-12" the second occurrence is
        // still found.
        from = at + 1;
    }
}

std::optional<std::uint64_t> previous_user_turn(const std::vector<TranscriptTurn>& turns, std::uint64_t limit) {
    std::optional<std::uint64_t> best;
    for (const TranscriptTurn& turn : turns) {
        // Turns may come in any order. Turns at or above limit, and turns not above the best so
        // far, are skipped without building their text.
        if (turn.number >= limit || (best && turn.number <= *best)) continue;
        // A turn whose USER messages are entirely quoted still counts, because the markers make
        // its text non-empty.
        if (!role_text_of_turn(turn, "USER").empty()) best = turn.number;
    }
    return best;
}

std::vector<std::int64_t> recorded_between_turns(const Transcript& transcript, std::uint64_t first,
                                                 std::uint64_t low, std::uint64_t high) {
    std::vector<std::int64_t> numbers;
    for (const RecordedDecisionRef& ref : transcript.recorded_decisions) {
        // low and high are exclusive bounds and first is inclusive, so with first 1, low 3 and
        // high 5 only turn 4 qualifies.
        if (first <= ref.turn && low < ref.turn && ref.turn < high) numbers.push_back(ref.number);
    }
    return numbers;
}

bool is_imported_capture(std::string_view trigger, std::string_view session_id) {
    return trigger == "paste" || session_id.starts_with("paste-");
}

std::vector<JsonValue> filter_revised_confirmations(const std::vector<JsonValue>& confirmations,
                                                    const JsonArray& accepted_revisions, bool has_revisions) {
    // Without a revisions list the input is returned unchanged.
    if (!has_revisions) return confirmations;
    std::vector<JsonValue> kept;
    for (const JsonValue& item : confirmations) {
        const JsonObject* object = item.if_object();
        // Non-object items are kept, so check_confirmation later counts them as invalid.
        if (object != nullptr) {
            if (is_text(json_object_get(*object, "verdict"), "corrected")) continue;
            const JsonValue* number = json_object_get(*object, "number");
            const bool revised = number != nullptr && std::any_of(accepted_revisions.begin(), accepted_revisions.end(),
                                                                  [&](const JsonValue& proposal) {
                                                                      const JsonValue* revised_number = json_object_get(
                                                                          proposal.as_object(), "number");
                                                                      return revised_number != nullptr &&
                                                                             json_values_equal(*number, *revised_number);
                                                                  });
            if (revised) continue;
        }
        kept.push_back(item);
    }
    return kept;
}

ConfirmationCheckResult validated_confirmations(const std::vector<JsonValue>& confirmations,
                                                const JsonArray& accepted_revisions, bool has_revisions,
                                                const std::vector<RevisionSnapshot>& snapshots,
                                                const Transcript& transcript, std::uint64_t first_turn,
                                                std::uint64_t last_turn, std::string_view trigger,
                                                std::string_view session_id) {
    const std::vector<JsonValue> filtered =
        filter_revised_confirmations(confirmations, accepted_revisions, has_revisions);
    // This count is taken before the examination cap, so every removed item is counted even past
    // max_checked_confirmations.
    const std::size_t removed_for_revisions = confirmations.size() - filtered.size();

    ConfirmationCheckResult result;
    // Imported captures check nothing and accept nothing. The number of items that would have been
    // examined is recorded instead, so 25 filtered items record 20.
    if (is_imported_capture(trigger, session_id)) {
        if (!filtered.empty()) {
            json_object_insert(result.dropped, "imported_evidence",
                               JsonValue(static_cast<std::uint64_t>(std::min(filtered.size(), max_checked_confirmations))));
        }
    } else {
        // Items beyond the cap are neither accepted nor counted as dropped.
        const std::size_t examined = std::min(filtered.size(), max_checked_confirmations);
        for (std::size_t i = 0; i < examined; ++i) {
            JsonObject accepted;
            const std::string_view rejection = check_confirmation(filtered[i], transcript, first_turn, last_turn, accepted);
            if (rejection.empty()) {
                result.accepted.emplace_back(std::move(accepted));
            } else {
                count_rejection(result.dropped, rejection);
            }
        }
    }

    if (has_revisions) {
        JsonArray with_versions;
        std::uint64_t without_snapshot = 0;
        for (JsonValue& confirmation : result.accepted) {
            JsonObject& object = confirmation.as_object();
            const RevisionSnapshot* snapshot =
                find_snapshot(snapshots, json_object_get(object, "number")->as_int());
            if (snapshot == nullptr) {
                ++without_snapshot;
                continue;
            }
            json_object_insert(object, "expected_version", JsonValue(snapshot->version));
            // Only confirmations with a snapshot survive; each carries the snapshot's version as
            // expected_version.
            with_versions.push_back(std::move(confirmation));
        }
        result.accepted = std::move(with_versions);
        if (without_snapshot > 0) json_object_insert(result.dropped, "snapshot_unavailable", JsonValue(without_snapshot));
    }
    // This reason is inserted last, after every rejection word from the checks.
    if (removed_for_revisions > 0) {
        json_object_insert(result.dropped, "revision_requires_version",
                           JsonValue(static_cast<std::uint64_t>(removed_for_revisions)));
    }
    return result;
}

JsonArray validated_asks(const std::vector<JsonValue>& asks, const std::vector<TranscriptTurn>& turns,
                         std::uint64_t first_turn, std::uint64_t last_turn) {
    JsonArray accepted;
    const std::size_t examined = std::min(asks.size(), max_checked_asks);
    for (std::size_t i = 0; i < examined; ++i) {
        const JsonObject* item = asks[i].if_object();
        // Non-object asks and asks failing any test below are skipped without being counted.
        if (item == nullptr) continue;
        const std::optional<std::int64_t> number = decision_number(json_object_get(*item, "number"));
        const std::optional<std::uint64_t> turn_number = json_turn_number(json_object_get(*item, "turn"));
        if (!number || !turn_number || *turn_number < first_turn || *turn_number > last_turn) continue;
        const TranscriptTurn* turn = find_turn(turns, *turn_number);
        if (turn == nullptr || !mentions_decision_number(role_text_of_turn(*turn, "ASSISTANT"), *number)) continue;
        const JsonValue* answered = json_object_get(*item, "answered");
        JsonObject ask;
        json_object_insert(ask, "number", JsonValue(*number));
        json_object_insert(ask, "turn", JsonValue(*turn_number));
        // A missing "answered" gives false; otherwise json_truthy decides.
        json_object_insert(ask, "answered", JsonValue(answered != nullptr && json_truthy(*answered)));
        accepted.emplace_back(std::move(ask));
    }
    return accepted;
}

}  // namespace quorvanel
