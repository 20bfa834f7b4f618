#include "capture/confirmation_check.hpp"

#include "base/pystr.hpp"
#include "base/unicode_tables.hpp"

namespace quorvanel {

namespace {

constexpr char32_t no_char = 0xFFFFFFFF;

// The character that closes an inline quotation opened by `c`, or no_char
// when `c` opens none. An apostrophe opens one only where it cannot be part
// of a word (at the line start or after a character that is not a letter or
// digit).
char32_t inline_closer(char32_t c, char32_t prev) {
    switch (c) {
        case U'"': return U'"';
        case U'`': return U'`';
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

// The lines of a message: split at "\n", a "\r" right before it dropped with
// it, no empty line after a final "\n".
std::vector<std::string_view> message_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t newline = text.find('\n', start);
        if (newline == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::size_t end = newline;
        if (end > start && text[end - 1] == '\r') --end;
        lines.push_back(text.substr(start, end - start));
        start = newline + 1;
    }
    return lines;
}

// Reading state carried from line to line of one message.
struct OwnWordsState {
    char32_t fence_char = no_char;
    std::size_t fence_run = 0;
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
        if (c != state.awaited_closer) continue;
        // An apostrophe inside a word ("don't") does not end a quotation
        // that an apostrophe opened.
        if (c == U'\'' && prev != no_char && is_py_alnum(prev) && i + 1 < line.size() && is_py_alnum(line[i + 1])) {
            continue;
        }
        state.awaited_closer = no_char;
    }
}

}  // namespace

std::string user_own_words(std::string_view text) {
    std::string out;
    OwnWordsState state;
    for (std::string_view raw_line : message_lines(text)) {
        const std::u32string line = utf8_decode(raw_line);
        std::size_t indent = 0;
        while (indent < line.size() && is_py_space(line[indent])) ++indent;
        const std::u32string_view rest = std::u32string_view(line).substr(indent);

        std::size_t run = 0;
        if (!rest.empty() && is_fence_char(rest[0])) {
            while (run < rest.size() && rest[run] == rest[0]) ++run;
        }
        const bool fence_line = run >= 3;

        if (state.fence_char != no_char) {
            out += quoted_evidence_marker;
            if (fence_line && rest[0] == state.fence_char && run >= state.fence_run && all_py_space(rest.substr(run))) {
                state.fence_char = no_char;
                state.fence_run = 0;
            }
        } else if (fence_line) {
            out += quoted_evidence_marker;
            state.fence_char = rest[0];
            state.fence_run = run;
        } else if (starts_with(rest, U">") || starts_with(rest, U"USER:") || starts_with(rest, U"ASSISTANT:")) {
            out += quoted_evidence_marker;
        } else {
            scan_inline(line, state, out);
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
        if (!first) out += '\n';
        first = false;
        out += message.role == MessageRole::User ? user_own_words(message.text) : message.text;
    }
    return out;
}

std::string normalize_quote_text(std::string_view text) {
    std::string joined;
    for (const std::string& word : split_unicode_whitespace(text)) {
        if (!joined.empty()) joined += ' ';
        joined += word;
    }
    return py_lower(joined);
}

bool mentions_decision_number(std::string_view text, std::int64_t number) {
    const std::u32string lowered = utf8_decode(py_lower(text));
    std::u32string needle = U"d-";
    for (char c : std::to_string(number)) needle += static_cast<char32_t>(c);

    std::size_t from = 0;
    while (true) {
        const std::size_t at = lowered.find(needle, from);
        if (at == std::u32string::npos) return false;
        const std::size_t after = at + needle.size();
        const bool clear_before = at == 0 || !is_py_alnum(lowered[at - 1]);
        const bool clear_after = after == lowered.size() || lowered[after] < U'0' || lowered[after] > U'9';
        if (clear_before && clear_after) return true;
        from = at + 1;
    }
}

const TranscriptTurn* find_turn(const std::vector<TranscriptTurn>& turns, std::uint64_t number) {
    for (const TranscriptTurn& turn : turns) {
        if (turn.number == number) return &turn;
    }
    return nullptr;
}

std::optional<std::uint64_t> previous_user_turn(const std::vector<TranscriptTurn>& turns, std::uint64_t limit) {
    std::optional<std::uint64_t> best;
    for (const TranscriptTurn& turn : turns) {
        if (turn.number >= limit || (best && turn.number <= *best)) continue;
        if (!role_text_of_turn(turn, "USER").empty()) best = turn.number;
    }
    return best;
}

std::vector<std::int64_t> recorded_between_turns(const Transcript& transcript, std::uint64_t first,
                                                 std::uint64_t low, std::uint64_t high) {
    std::vector<std::int64_t> numbers;
    for (const RecordedDecisionRef& ref : transcript.recorded_decisions) {
        if (first <= ref.turn && low < ref.turn && ref.turn < high) numbers.push_back(ref.number);
    }
    return numbers;
}

}  // namespace quorvanel
