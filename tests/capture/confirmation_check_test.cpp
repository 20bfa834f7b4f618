/*
 * Tests the confirmation-check helpers: reducing a user's text to their own words, normalizing
 * quotes, spotting D-n decision numbers, and validating JSON confirmation and ask items against a
 * transcript. Small helpers build turns and a shared fixture transcript with turns 4 to 16 and no
 * turn 11. Each validation call gets an explicit turn block, a trigger and a session id. Results
 * are compared as compact JSON, so key order in accepted objects and the exact counts in the
 * dropped map are part of every expectation.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agents/claude_transcript.hpp"
#include "base/pyjson.hpp"
#include "capture/capture_context.hpp"
#include "capture/confirmation_check.hpp"
#include "support/json_text.hpp"

namespace quorvanel {
namespace {

// Expected strings are built by concatenating this marker, so the tests hold whatever text the
// marker actually is.
const std::string M(quoted_evidence_marker);

// Each case shows the same few rules. Any non-empty result ends in a newline. "\r\n" becomes "\n"
// but a lone "\r" stays. A wholly quoted or fenced line becomes the marker with its newline
// swallowed, so "   > indented quote\nmine" gives M followed directly by "mine\n".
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
    // The input text is streamed on failure so the failing case can be told apart from the rest of
    // the table.
    for (const Case& c : cases) {
        EXPECT_EQ(user_own_words(c.text), c.own_words) << c.text;
    }
}

TEST(QuoteText, NormalizedForComparison) {
    // Leading and trailing blanks are dropped, inner runs of tab, space and the multibyte blank
    // become one space, and letters are lowercased.
    EXPECT_EQ(normalize_quote_text("  Use\tSQLite\xC2\xA0NOW \n "), "use sqlite now");
    EXPECT_EQ(normalize_quote_text("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82");  // final sigma
    EXPECT_EQ(normalize_quote_text(""), "");
}

// A match needs "D-" or "d-" directly followed by the digits. It must not be preceded by a letter
// or digit of any script, and not be followed by an ASCII digit. A later clean mention still
// counts after a rejected one, as in "D-120 and then D-12".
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

// Only the number and messages are set; the timestamp stays default, which is why most accepted
// items below get a null turn_at.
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
    // Only user messages pass through user_own_words and are joined with "\n". So turn 4's "mine
    // \"pasted\"" gives "mine " + M + "\n", and its empty second user message adds one more "\n".
    // Assistant text is joined raw, with no trailing newline.
    EXPECT_EQ(role_text_of_turn(turns[3], "USER"), "mine " + M + "\n\n");
    EXPECT_EQ(role_text_of_turn(turns[3], "ASSISTANT"), "a\nb");
    EXPECT_EQ(role_text_of_turn(turns[1], "TOOL_USE"), "Bash: ls");
    EXPECT_EQ(role_text_of_turn(turns[1], "USER"), "");

    // This returns the latest turn before the given number with non-empty user text. Turn 5 has no
    // user message, so asking from 6 lands on 4, and turn 1 has nothing before it.
    EXPECT_EQ(previous_user_turn(turns, 6), 4u);
    EXPECT_EQ(previous_user_turn(turns, 4), 3u);  // a marker is still text
    EXPECT_EQ(previous_user_turn(turns, 3), 1u);
    EXPECT_EQ(previous_user_turn(turns, 1), std::nullopt);
}

// The two trailing bounds are exclusive: with bounds 5 and 9, only turn 6's record remains, and 6
// and 9 leave nothing. The first argument cuts off earlier records, since turn 3 falls away at 4.
// Matches keep insertion order and duplicates.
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

// This is a thin wrapper so the test cases read as JSON literals.
JsonValue parse(std::string_view text) { return testing::parse_json_text(text); }

std::vector<JsonValue> items(std::string_view array_text) { return testing::json_array_items(array_text); }

// Builds a record of decision number being recorded in the given turn, the shape
// recorded_between_turns and corrections look up.
RecordedDecisionRef recorded(std::uint64_t turn_number, std::int64_t number) {
    RecordedDecisionRef ref;
    ref.turn = turn_number;
    ref.number = number;
    return ref;
}

// Turns 4 to 10 and 12 to 16 of a block 5..16; there is no turn 11.
Transcript confirmation_transcript() {
    // The fixture is shared by the ConfirmationCheck and AskCheck tests, which pass 5..16 as the
    // block, so turn 4 falls outside it.
    Transcript t;
    t.agent = "claude_code";
    t.session_id = "s-1";
    t.turns = {
        turn(4, {{MessageRole::Assistant, "Is D-12 still right?"}}),
        turn(5, {{MessageRole::Assistant, "Does D-12 still hold after the move?"}}),
        turn(6, {{MessageRole::User, "yes"}}),
        turn(7, {{MessageRole::User, "keep \"use Redis\" please"}, {MessageRole::Assistant, "use Redis is what you said"}}),
        turn(8, {{MessageRole::User, "D-120 is fine, xd-12 too"}}),
        turn(9, {{MessageRole::User, "d-12. fine, Keep  It"}}),
        turn(10, {{MessageRole::User, "D-1 holds; " + std::string(500, 'y')}}),
        turn(12, {{MessageRole::Assistant, "Recorded both."}}),
        turn(13, {{MessageRole::User, "no, 40 days"}}),
        turn(14, {{MessageRole::Assistant, "Recorded."}}),
        turn(15, {{MessageRole::ToolUse, "Bash: ls"}}),
        turn(16, {{MessageRole::User, "make it weekly"}}),
    };
    // Index 0 is turn 4 and index 2 is turn 6. The case accepted in turn 6 copies that timestamp
    // string unchanged into turn_at.
    t.turns[0].timestamp = "2024-05-01T10:00:00Z";
    t.turns[2].timestamp = "2024-05-01T12:00:00+02:00";
    // Turn 12 records two decisions, turn 14 records one, and turn 3 lies before every block used
    // here.
    t.recorded_decisions = {recorded(12, 30), recorded(12, 31), recorded(14, 32), recorded(3, 33)};
    return t;
}

// Each item is validated alone, so the dropped map holds at most one reason with count 1.
TEST(ConfirmationCheck, EachItemAcceptedOrCountedOnce) {
    struct Case {
        std::string item;
        std::string outcome;  // the accepted object, or the reason word
    };
    // The first case is accepted because turn 5, directly before turn 6, is an assistant turn
    // naming D-12. The "#5" and "6" strings come back as integers. With null, or with turn 4 which
    // also names D-12 but is not the turn right before, "yes" names no decision and the item is
    // dropped.
    const Case cases[] = {
        // Asked about in the turn right before.
        {R"({"number": 12, "verdict": "confirmed", "quote": "yes", "turn": "6", "asked_in_turn": "#5"})",
         R"({"number": 12, "verdict": "confirmed", "quote": "yes", "turn": 6, "asked_in_turn": 5, )"
         R"("turn_at": "2024-05-01T12:00:00+02:00"})"},
        {R"({"number": 12, "verdict": "confirmed", "quote": "yes", "turn": "6", "asked_in_turn": null})",
         "number_not_asked"},
        {R"({"number": 12, "verdict": "confirmed", "quote": "yes", "turn": "6", "asked_in_turn": "#4"})",
         "number_not_asked"},
        {R"({"number": 13, "verdict": "confirmed", "quote": "yes", "turn": "6", "asked_in_turn": 5})",
         "number_not_asked"},
        // The user's own words.
        {R"({"number": 12, "verdict": "confirmed", "quote": "use Redis", "turn": 7, "asked_in_turn": null})",
         "not_user_words"},
        {R"({"number": 12, "verdict": "confirmed", "quote": "use Mongo", "turn": 7})", "quote_not_found"},
        {R"({"number": 12, "verdict": "retired", "quote": " Fine,\tkeep it ", "turn": 9})",
         R"({"number": 12, "verdict": "retired", "quote": "Fine,\tkeep it", "turn": 9, "asked_in_turn": null, )"
         R"("turn_at": null})"},
        {R"({"number": 12, "verdict": "confirmed", "quote": "is fine", "turn": 8})", "number_not_asked"},
        {R"({"number": 120, "verdict": "area", "quote": "is fine", "turn": 8, "area": "product", "choice": "x"})",
         R"({"number": 120, "verdict": "area", "quote": "is fine", "turn": 8, "asked_in_turn": null, )"
         R"("turn_at": null, "area": "product"})"},
        // true counts as decision 1; a long quote is cut to 400 characters.
        {R"({"number": true, "verdict": "confirmed", "quote": ")" + std::string(500, 'y') + R"(", "turn": 10})",
         R"({"number": 1, "verdict": "confirmed", "quote": ")" + std::string(400, 'y') +
             R"(", "turn": 10, "asked_in_turn": null, "turn_at": null})"},
        // Corrections name the one decision recorded since the user last spoke.
        {R"({"number": 32, "verdict": "corrected", "quote": "weekly", "turn": 16, "choice": " every week "})",
         R"({"number": 32, "verdict": "corrected", "quote": "weekly", "turn": 16, "asked_in_turn": null, )"
         R"("turn_at": null, "choice": "every week"})"},
        {R"({"number": 30, "verdict": "corrected", "quote": "40 days", "turn": 13, "choice": "40 days"})",
         "number_not_asked"},
        {R"({"number": 32, "verdict": "confirmed", "quote": "weekly", "turn": 16})", "number_not_asked"},
        // Malformed items.
        {R"([12])", "invalid"},
        {R"({"number": 0, "verdict": "confirmed", "quote": "yes", "turn": 6})", "invalid"},
        {R"({"number": "12", "verdict": "confirmed", "quote": "yes", "turn": 6})", "invalid"},
        {R"({"number": false, "verdict": "confirmed", "quote": "yes", "turn": 6})", "invalid"},
        {R"({"number": 12.0, "verdict": "confirmed", "quote": "yes", "turn": 6})", "invalid"},
        {R"({"number": 12, "verdict": "Confirmed", "quote": "yes", "turn": 6})", "invalid"},
        {R"({"number": 12, "quote": "yes", "turn": 6})", "invalid"},
        {R"({"number": 12, "verdict": "confirmed", "quote": "  ", "turn": 6})", "invalid"},
        {R"({"number": 12, "verdict": "confirmed", "quote": 5, "turn": 6})", "invalid"},
        {R"({"number": 12, "verdict": "area", "quote": "yes", "turn": 6, "area": "Product"})", "invalid"},
        {R"({"number": 12, "verdict": "corrected", "quote": "yes", "turn": 6, "choice": null})", "invalid"},
        {R"({"number": 12, "verdict": "corrected", "quote": "yes", "turn": 6, "choice": " "})", "invalid"},
        {R"({"number": 12, "verdict": "confirmed", "quote": "yes", "turn": "six"})", "invalid"},
        {R"({"number": 12, "verdict": "confirmed", "quote": "yes"})", "invalid"},
        // Where the turn is.
        {R"({"number": 12, "verdict": "confirmed", "quote": "yes", "turn": 4})", "outside_block"},
        {R"({"number": 12, "verdict": "confirmed", "quote": "yes", "turn": 17})", "outside_block"},
        {R"({"number": 12, "verdict": "confirmed", "quote": "yes", "turn": 11})", "turn_not_found"},
    };
    const Transcript transcript = confirmation_transcript();
    for (const Case& c : cases) {
        // The arguments are the items, an empty revisions list with its flag off, no snapshots,
        // the fixture, block 5..16, the trigger and the session id.
        const ConfirmationCheckResult result = validated_confirmations({parse(c.item)}, {}, false, {}, transcript, 5,
                                                                       16, "manual", transcript.session_id);
        // A leading '{' marks an expected accepted object; any other outcome is a reason word
        // expected in dropped with count 1.
        if (c.outcome.front() == '{') {
            EXPECT_EQ(json_dumps_compact(JsonValue(result.accepted)), "[" + c.outcome + "]") << c.item;
            EXPECT_EQ(json_dumps_compact(JsonValue(result.dropped)), "{}") << c.item;
        } else {
            EXPECT_TRUE(result.accepted.empty()) << c.item;
            EXPECT_EQ(json_dumps_compact(JsonValue(result.dropped)), "{\"" + c.outcome + "\": 1}") << c.item;
        }
    }
}

TEST(ConfirmationCheck, CorrectionLooksOnlyInsideTheBlock) {
    // The user last spoke in turn 13; D-32 was recorded in turn 14. With the
    // block starting at 15 that record lies before it and does not count.
    const Transcript transcript = confirmation_transcript();
    // Turn 13 is the last user turn before 16, so only records after it and before 16 count; turn
    // 14's D-32 counts only while the block includes turn 14.
    const auto item = items(R"([{"number": 32, "verdict": "corrected", "quote": "weekly", "turn": 16, "choice": "w"}])");
    EXPECT_EQ(validated_confirmations(item, {}, false, {}, transcript, 15, 16, "hook", "s-1").accepted.size(), 0u);
    EXPECT_EQ(validated_confirmations(item, {}, false, {}, transcript, 14, 16, "hook", "s-1").accepted.size(), 1u);
}

// With the flag on, the filter drops the corrected item and the items for D-4 and D-1, where true
// reads as 1, before any other check. That gives revision_requires_version 3. D-5 and D-6 have no
// snapshot, and D-3 retired is accepted with its snapshot's version 2.
TEST(ConfirmationCheck, RevisionAndSnapshotFiltersCountedOnce) {
    const Transcript transcript = confirmation_transcript();
    RevisionSnapshot d3;
    d3.number = 3;
    d3.version = 2;
    RevisionSnapshot d4;
    d4.number = 4;
    d4.version = 1;
    RevisionSnapshot d1;
    d1.number = 1;
    d1.version = 7;
    const JsonArray accepted_revisions = parse(R"([{"number": 4}, {"number": 1}])").as_array();
    // Decision numbers are named in turn 16's user text for these checks.
    Transcript named = transcript;
    // Turn 16's text names D-3 through D-6 but not D-1, so in the unfiltered run the true item
    // falls to number_not_asked.
    named.turns.back().messages = {{MessageRole::User, "about D-3, D-4, D-5 and D-6: fine"}};
    const std::vector<JsonValue> confirmations = items(R"([
        {"number": 3, "verdict": "corrected", "quote": "fine", "turn": 16, "choice": "x"},
        {"number": 4, "verdict": "confirmed", "quote": "fine", "turn": 16},
        {"number": true, "verdict": "confirmed", "quote": "fine", "turn": 16},
        {"number": 5, "verdict": "confirmed", "quote": "fine", "turn": 16},
        {"number": 6, "verdict": "confirmed", "quote": "fine", "turn": 16},
        {"number": 3, "verdict": "confirmed", "quote": "missing words", "turn": 16},
        {"number": 3, "verdict": "retired", "quote": "fine", "turn": 16},
        "junk"
    ])");

    // The junk string survives the filter and is counted as invalid later, so filtering removes
    // only well-formed items.
    const ConfirmationCheckResult with_revisions =
        validated_confirmations(confirmations, accepted_revisions, true, {d3, d4, d1}, named, 5, 16, "manual", "s-1");
    EXPECT_EQ(json_dumps_compact(JsonValue(with_revisions.accepted)),
              R"([{"number": 3, "verdict": "retired", "quote": "fine", "turn": 16, "asked_in_turn": null, )"
              R"("turn_at": null, "expected_version": 2}])");
    EXPECT_EQ(json_dumps_compact(JsonValue(with_revisions.dropped)),
              R"({"quote_not_found": 1, "invalid": 1, "snapshot_unavailable": 2, "revision_requires_version": 3})");

    // Without snapshots every accepted confirmation goes.
    const ConfirmationCheckResult no_snapshots =
        validated_confirmations(confirmations, accepted_revisions, true, {}, named, 5, 16, "manual", "s-1");
    EXPECT_TRUE(no_snapshots.accepted.empty());
    EXPECT_EQ(json_dumps_compact(JsonValue(no_snapshots.dropped)),
              R"({"quote_not_found": 1, "invalid": 1, "snapshot_unavailable": 3, "revision_requires_version": 3})");

    // Without a revisions list nothing is filtered and no version is added;
    // a proposal that was rejected removes nothing either.
    const ConfirmationCheckResult no_list =
        validated_confirmations(confirmations, {}, false, {d3}, named, 5, 16, "manual", "s-1");
    // The five accepted are both D-3 items other than the missing-words one, plus D-4, D-5 and
    // D-6. A snapshot alone adds no expected_version.
    EXPECT_EQ(no_list.accepted.size(), 5u);
    EXPECT_EQ(json_object_get(no_list.accepted[0].as_object(), "expected_version"), nullptr);
    EXPECT_EQ(json_dumps_compact(JsonValue(no_list.dropped)), R"({"number_not_asked": 1, "quote_not_found": 1, "invalid": 1})");
    // With the flag on and an empty list, exactly one item goes: the corrected one.
    EXPECT_EQ(filter_revised_confirmations(confirmations, {}, true).size(), confirmations.size() - 1);
}

// Past the twentieth item nothing is counted at all, so 25 failing items give a count of 20.
TEST(ConfirmationCheck, OnlyTwentyExaminedAndImportedTextNotChecked) {
    const Transcript transcript = confirmation_transcript();
    std::vector<JsonValue> many;
    for (int i = 0; i < 25; ++i) {
        many.push_back(parse(R"({"number": 12, "verdict": "confirmed", "quote": "nowhere", "turn": 9})"));
    }
    const ConfirmationCheckResult examined =
        validated_confirmations(many, {}, false, {}, transcript, 5, 16, "watcher", "s-1");
    EXPECT_EQ(json_dumps_compact(JsonValue(examined.dropped)), R"({"quote_not_found": 20})");

    // A paste trigger or a paste-1 session id marks the text as imported. Every examined item is
    // then counted as imported_evidence without its quote being checked.
    for (auto [trigger, session] : {std::pair<const char*, const char*>{"paste", "s-1"}, {"manual", "paste-1"}}) {
        const ConfirmationCheckResult imported =
            validated_confirmations(many, {}, false, {}, transcript, 5, 16, trigger, session);
        EXPECT_TRUE(imported.accepted.empty());
        EXPECT_EQ(json_dumps_compact(JsonValue(imported.dropped)), R"({"imported_evidence": 20})");
    }
    const ConfirmationCheckResult few = validated_confirmations(
        std::vector<JsonValue>(3, many[0]), {}, false, {}, transcript, 5, 16, "paste", "s-1");
    EXPECT_EQ(json_dumps_compact(JsonValue(few.dropped)), R"({"imported_evidence": 3})");
    // With no items, dropped stays an empty object rather than gaining zero counts.
    const ConfirmationCheckResult none = validated_confirmations({}, {}, false, {}, transcript, 5, 16, "paste", "s-1");
    EXPECT_EQ(json_dumps_compact(JsonValue(none.dropped)), "{}");
}

// An ask is kept only when its turn lies in the block, exists, and has assistant text naming the
// number. Turn 7's assistant text names no decision, turn 11 is absent, and turn 4 is outside.
// "answered" reads by truthiness: "yes" and [0] give true, while "", 0.0 and a missing key give
// false. Kept items keep input order and are not merged.
TEST(AskCheck, KeptOnlyWhenTheAgentNamedTheDecision) {
    const Transcript transcript = confirmation_transcript();
    const std::vector<JsonValue> asks = items(R"([
        {"number": 12, "turn": "#5", "answered": "yes"},
        {"number": 12, "turn": 5, "answered": ""},
        {"number": 12, "turn": 5},
        {"number": 12, "turn": 5, "answered": [0]},
        {"number": 12, "turn": 5, "answered": 0.0},
        {"number": 13, "turn": 5, "answered": true},
        {"number": 12, "turn": 4, "answered": true},
        {"number": 12, "turn": 11, "answered": true},
        {"number": 12, "turn": 7, "answered": true},
        {"number": "12", "turn": 5, "answered": true},
        {"number": 12, "turn": "five", "answered": true},
        [12, 5]
    ])");
    EXPECT_EQ(json_dumps_compact(JsonValue(validated_asks(asks, transcript.turns, 5, 16))),
              R"([{"number": 12, "turn": 5, "answered": true}, {"number": 12, "turn": 5, "answered": false}, )"
              R"({"number": 12, "turn": 5, "answered": false}, {"number": 12, "turn": 5, "answered": true}, )"
              R"({"number": 12, "turn": 5, "answered": false}])");

    // true reads as decision 1; only the first twenty are looked at.
    Transcript one = transcript;
    // Turn 5 now names D-1, so a number of true can match there; the twenty turn-6 items fail
    // because turn 6 has no assistant text.
    one.turns[1].messages = {{MessageRole::Assistant, "And D-1?"}};
    std::vector<JsonValue> many(20, parse(R"({"number": 12, "turn": 6})"));
    many.push_back(parse(R"({"number": true, "turn": 5, "answered": 1})"));
    EXPECT_EQ(json_dumps_compact(JsonValue(validated_asks(many, one.turns, 5, 16))), "[]");
    // Removing one leading item makes the true item the twentieth, so it is examined and kept,
    // with answered 1 read as true.
    many.erase(many.begin());
    EXPECT_EQ(json_dumps_compact(JsonValue(validated_asks(many, one.turns, 5, 16))),
              R"([{"number": 1, "turn": 5, "answered": true}])");
}

}  // namespace
}  // namespace quorvanel
