#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agents/claude_transcript.hpp"
#include "base/pyjson.hpp"
#include "capture/confirmation_check.hpp"

namespace quorvanel {
namespace {

const std::string M(quoted_evidence_marker);

TEST(UserOwnWords, QuotedPastedAndFencedTextBecomesMarkers) {
    struct Case {
        std::string text;
        std::string own_words;
    };
    const Case cases[] = {
        {"", ""},
        {"\n", "\n"},
        {"plain words", "plain words\n"},
        {"a\r\nb\r\n", "a\nb\n"},
        {"a\rb", "a\rb\n"},
        // Quoted lines, with or without indentation; the prefixes are case-sensitive.
        {"> quoted line", M},
        {"   > indented quote\nmine", M + "mine\n"},
        {"USER: hi\nASSISTANT: yo\nuser: x\nAssistant: y", M + M + "user: x\nAssistant: y\n"},
        // Inline quotations.
        {"ok \"some quote\" thanks", "ok " + M + " thanks\n"},
        {"run `ls -la` now", "run " + M + " now\n"},
        {"a \xE2\x80\x9C" "b\xE2\x80\x9D c", "a " + M + " c\n"},               // U+201C ... U+201D
        {"\xE2\x80\x9E" "b\xE2\x80\x9C c", M + " c\n"},                          // U+201E ... U+201C
        {"\xE2\x80\x9A" "b\xE2\x80\x98 c", M + " c\n"},                          // U+201A ... U+2018
        {"x\xE2\x80\x98y\xE2\x80\x99z", "x" + M + "z\n"},                        // U+2018 ... U+2019
        {"\xC2\xAB" "b\xC2\xBB!", M + "!\n"},                                    // U+00AB ... U+00BB
        {"it\xE2\x80\x99s fine \xE2\x80\x9D", "it\xE2\x80\x99s fine \xE2\x80\x9D\n"},  // closers alone stay
        // An apostrophe inside a word is part of it; after a blank or at the start it opens a quotation.
        {"don't stop", "don't stop\n"},
        {"say 'hello' now", "say " + M + " now\n"},
        {"'quoted' start", M + " start\n"},
        {"5'6 tall", "5'6 tall\n"},
        {"caf\xC3\xA9's menu", "caf\xC3\xA9's menu\n"},
        // Inside an apostrophe quotation, an apostrophe between two letters does not end it.
        {"'don't do it' ok", M + " ok\n"},
        {"'it ends' here's", M + " here's\n"},
        // Two backticks are no fence: each pair is an inline quotation.
        {"``x`` y", M + "x" + M + " y\n"},
        // A quotation left open swallows the following lines up to its closer; each line keeps its newline.
        {"a \"b\nc\nd\" e", "a " + M + "\n\n e\n"},
        {"a 'b\nc' d", "a " + M + "\n d\n"},
        // Fences.
        {"```\nline one\nline two\nline three\n```", M + M + M + M + M},
        {"before\n```\ncode\n```\nafter", "before\n" + M + M + M + "after\n"},
        {"````\nx\n```\ny\n````\nafter", M + M + M + M + M + "after\n"},
        {"~~~\nx\n```\n~~~\nz", M + M + M + M + "z\n"},
        {"  ```python\ncode\n   ```  \nx", M + M + M + "x\n"},
        {"```\ncode\n``` not a close\n```\nx", M + M + M + M + "x\n"},
        {"```\nnever closed\n\"text", M + M + M},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(user_own_words(c.text), c.own_words) << c.text;
    }
}

TEST(QuoteText, NormalizedForComparison) {
    EXPECT_EQ(normalize_quote_text("  Use\tSQLite\xC2\xA0NOW \n "), "use sqlite now");
    EXPECT_EQ(normalize_quote_text("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82");  // final sigma
    EXPECT_EQ(normalize_quote_text(""), "");
}

TEST(QuoteText, MentionsDecisionNumber) {
    struct Case {
        std::string text;
        std::int64_t number;
        bool named;
    };
    const Case cases[] = {
        {"I still want D-12.", 12, true},
        {"d-12.", 12, true},
        {"D-12", 12, true},
        {"(D-12)", 12, true},
        {"-d-12", 12, true},
        {"D-12a", 12, true},
        {"D-12\xD9\xA3", 12, true},  // an Arabic-Indic digit after it is no ASCII digit
        {"D-120", 12, false},
        {"xd-12", 12, false},
        {"2D-12", 12, false},
        {"\xC3\xA9" "D-12", 12, false},  // a letter of another script before it
        {"D-120 and then D-12", 12, true},
        {"xD-12 then D-123 then D-12!", 12, true},
        {"D-1", 12, false},
        {"D- 12", 12, false},
        {"", 1, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mentions_decision_number(c.text, c.number), c.named) << c.text << " / " << c.number;
    }
}

TranscriptTurn turn(std::uint64_t number, std::vector<TranscriptMessage> messages) {
    TranscriptTurn t;
    t.number = number;
    t.messages = std::move(messages);
    return t;
}

TEST(QuoteText, RoleTextAndPreviousUserTurn) {
    const std::vector<TranscriptTurn> turns = {
        turn(1, {{MessageRole::User, "first"}}),
        turn(2, {{MessageRole::Assistant, "reply"}, {MessageRole::ToolUse, "Bash: ls"}}),
        turn(3, {{MessageRole::User, "> only a quote"}}),
        turn(4, {{MessageRole::User, "mine \"pasted\""}, {MessageRole::Assistant, "a"}, {MessageRole::User, ""},
                 {MessageRole::Assistant, "b"}}),
        turn(5, {{MessageRole::Assistant, "c"}}),
    };
    EXPECT_EQ(role_text_of_turn(turns[3], "USER"), "mine " + M + "\n\n");
    EXPECT_EQ(role_text_of_turn(turns[3], "ASSISTANT"), "a\nb");
    EXPECT_EQ(role_text_of_turn(turns[1], "TOOL_USE"), "Bash: ls");
    EXPECT_EQ(role_text_of_turn(turns[1], "USER"), "");

    EXPECT_EQ(previous_user_turn(turns, 6), 4u);
    EXPECT_EQ(previous_user_turn(turns, 4), 3u);  // a marker is still text
    EXPECT_EQ(previous_user_turn(turns, 3), 1u);
    EXPECT_EQ(previous_user_turn(turns, 1), std::nullopt);
}

TEST(QuoteText, RecordedBetweenTurns) {
    Transcript transcript;
    for (auto [t, n] : {std::pair<std::uint64_t, std::int64_t>{3, 7}, {5, 7}, {6, 9}, {9, 8}}) {
        RecordedDecisionRef ref;
        ref.turn = t;
        ref.number = n;
        transcript.recorded_decisions.push_back(ref);
    }
    EXPECT_EQ(recorded_between_turns(transcript, 1, 0, 10), (std::vector<std::int64_t>{7, 7, 9, 8}));
    EXPECT_EQ(recorded_between_turns(transcript, 4, 0, 9), (std::vector<std::int64_t>{7, 9}));
    EXPECT_EQ(recorded_between_turns(transcript, 1, 5, 9), (std::vector<std::int64_t>{9}));
    EXPECT_EQ(recorded_between_turns(transcript, 1, 6, 9), (std::vector<std::int64_t>{}));
}

}  // namespace
}  // namespace quorvanel
