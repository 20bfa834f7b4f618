/*
 * Tests validated_revisions, which takes revision proposals, snapshots of the current versions,
 * transcript turns and a block of turn numbers (2 to 6 here). It returns the accepted proposals in
 * a normalized form and a count of dropped proposals for each reason. revision_turns builds a
 * block with gaps, and proposal() builds a passing baseline that each case patches. The first test
 * drives every rejection reason and size limit through a table, comparing the accepted count and
 * the compact JSON of the dropped counts. The second checks the exact normalized form of accepted
 * proposals.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "agents/claude_transcript.hpp"
#include "base/pyjson.hpp"
#include "capture/capture_context.hpp"
#include "capture/revision_check.hpp"
#include "support/json_text.hpp"

namespace quorvanel {
namespace {

JsonValue parse(std::string_view text) { return testing::parse_json_text(text); }

// Turns 2, 3 and 6 of a block 2..6; turns 4 and 5 do not exist.
std::vector<TranscriptTurn> revision_turns() {
    // Turn 2 has a UTC timestamp, turn 3 has an offset timestamp and turn 6 has none. In the
    // accepted shape only turn 2 gets a non-null turn_at.
    std::vector<TranscriptTurn> turns(3);
    turns[0].number = 2;
    turns[0].timestamp = "2024-05-01T10:00:00Z";
    turns[0].messages = {{MessageRole::User, "make retention 30 days"},
                         {MessageRole::Assistant, "I will set retention to 30 days"}};
    turns[1].number = 3;
    turns[1].timestamp = "2024-05-01T12:00:00+02:00";
    turns[1].messages = {{MessageRole::Assistant, "we keep 14 days for now"}};
    turns[2].number = 6;
    turns[2].messages = {{MessageRole::Imported, "pasted: retention is 30 days"}};
    return turns;
}

RevisionSnapshot snapshot(std::int64_t number, std::int64_t version) {
    RevisionSnapshot s;
    s.number = number;
    s.version = version;
    return s;
}

// A proposal for D-12 version 3 that passes, with the given members replaced
// (or added) and the named ones removed.
JsonValue proposal(std::string_view replaced = "{}", std::initializer_list<std::string_view> removed = {}) {
    // The baseline passes against snapshot(12, 3): its USER quote "retention 30 days" is a
    // substring of turn 2's user message.
    JsonValue base = parse(R"({"number": 12, "expected_version": 3, "changes": {"choice": "30 days"},
                              "change_note": "user asked", "evidence": [{"turn": 2, "role": "USER",
                              "quote": "retention 30 days"}]})");
    const JsonValue replacements = parse(replaced);
    // Insertions run before removals, so a key that is both replaced and named in `removed` ends
    // up absent.
    for (const JsonEntry& entry : replacements.as_object()) json_object_insert(base.as_object(), entry.key, entry.value);
    for (std::string_view key : removed) json_object_remove(base.as_object(), key);
    return base;
}

std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

TEST(RevisionCheck, ReasonsAndLimits) {
    struct Case {
        const char* name;
        std::vector<JsonValue> proposals;
        std::size_t accepted;
        std::string dropped;
    };
    // With 23 copies, the first is accepted, the other 19 of the first 20 are duplicates, and the
    // last 3 count as too_many. With 20 copies, no proposal exceeds the limit.
    std::vector<JsonValue> twenty_three(23, proposal());
    std::vector<JsonValue> twenty(20, proposal());
    // Two leading spaces, 2000 'n's and an escaped "\n" in the JSON source trim down to exactly
    // 2000 characters.
    const std::string note_2000 = "  " + std::string(2000, 'n') + "\\n";
    const std::string note_2001 = std::string(2001, 'n');
    // {"outcome":"..."} measures 14 bytes besides the text.
    const std::string outcome_16000 = std::string(16000 - 14, 'o');
    const std::string outcome_16001 = std::string(16001 - 14, 'o');
    // Eleven evidence items exceed the limit; the ten-item list is the largest that is accepted.
    const std::string eleven_items = "[" + repeat(R"({"turn": 2, "role": "USER", "quote": "retention"}, )", 10) +
                                     R"({"turn": 2, "role": "USER", "quote": "retention"}])";
    const std::string ten_items = "[" + repeat(R"({"turn": 2, "role": "USER", "quote": "retention"}, )", 9) +
                                  R"({"turn": 2, "role": "USER", "quote": "retention"}])";
    // 25 and 26 space-separated words: 26 fail the quote limit, while 25 pass it and are then
    // simply not found.
    const std::string words_25 = repeat("w ", 24) + "w";
    const std::string words_26 = repeat("w ", 25) + "w";

    // Reading the table: in "duplicate after a rejected first", the rejected proposal does not
    // claim D-12, so the second is accepted and the third is the duplicate. "duplicate before
    // shape" shows that the number is checked for duplicates before other fields are validated.
    // "quote of another role" shows that matching depends on role and letter case. In "first
    // failing item decides", turn 9 is reported as outside_block before its lowercase role is
    // checked.
    const Case cases[] = {
        {"valid", {proposal()}, 1, "{}"},
        {"23 proposals", twenty_three, 1, R"({"duplicate_revision": 19, "too_many": 3})"},
        {"20 proposals", twenty, 1, R"({"duplicate_revision": 19})"},
        {"duplicate after a rejected first",
         {proposal(R"({"evidence": [{"turn": 2, "role": "USER", "quote": "14 days"}]})"), proposal(), proposal()},
         1, R"({"quote_not_found": 1, "duplicate_revision": 1})"},
        // Shape.
        {"not an object", {parse("[]"), parse("12")}, 0, R"({"invalid": 2})"},
        {"number forms",
         {proposal(R"({"number": "12"})"), proposal(R"({"number": true})"), proposal(R"({"number": 12.0})"),
          proposal(R"({"number": 0})"), proposal("{}", {"number"})},
         0, R"({"invalid": 5})"},
        {"version forms",
         {proposal(R"({"expected_version": 3.0})"), proposal(R"({"expected_version": null})"),
          proposal(R"({"expected_version": -3})")},
         0, R"({"invalid": 3})"},
        // A malformed item is not a duplicate, but a well-numbered one is, whatever else it holds.
        {"duplicate before shape", {proposal(), proposal(R"({"expected_version": "x"})")}, 1,
         R"({"duplicate_revision": 1})"},
        // Snapshot.
        {"no snapshot for the number", {proposal(R"({"number": 99})")}, 0, R"({"snapshot_unavailable": 1})"},
        {"stale version", {proposal(R"({"expected_version": 2})")}, 0, R"({"snapshot_version_mismatch": 1})"},
        // Changes.
        {"changes missing or not an object",
         {proposal("{}", {"changes"}), proposal(R"({"changes": null})"), proposal(R"({"changes": ["choice"]})")}, 0,
         R"({"invalid_changes": 3})"},
        {"changes naming other fields",
         {proposal(R"({"changes": {"choice": "x", "status": "decided"}})"),
          proposal(R"({"changes": {"status": null, "choice": "x"}})")},
         0, R"({"invalid_changes": 2})"},
        {"changes without a value",
         {proposal(R"({"changes": {}})"), proposal(R"({"changes": {"choice": null, "outcome": null}})")}, 0,
         R"({"invalid_changes": 2})"},
        {"changes failing the strict rules",
         {proposal(R"({"changes": {"choice": "   "}})"), proposal(R"({"changes": {"criteria": []}})"),
          proposal(R"({"changes": {"criteria": [{"name": "cost", "weight": "high"}]}})"),
          proposal(R"({"changes": {"outcome": 5}})")},
         0, R"({"invalid_changes": 4})"},
        {"empty rejected options clear the field", {proposal(R"({"changes": {"rejected_options": []}})")}, 1, "{}"},
        {"changes of 16000 bytes", {proposal(R"({"changes": {"outcome": ")" + outcome_16000 + R"("}})")}, 1, "{}"},
        {"changes of 16001 bytes", {proposal(R"({"changes": {"outcome": ")" + outcome_16001 + R"("}})")}, 0,
         R"({"invalid_changes": 1})"},
        // Note.
        {"note of 2000 characters after trimming", {proposal(R"({"change_note": ")" + note_2000 + R"("})")}, 1, "{}"},
        {"note of 2001 characters", {proposal(R"({"change_note": ")" + note_2001 + R"("})")}, 0,
         R"({"invalid_reason": 1})"},
        {"note forms",
         {proposal(R"({"change_note": " \t "})"), proposal(R"({"change_note": null})"), proposal("{}", {"change_note"})},
         0, R"({"invalid_reason": 3})"},
        // Evidence list and items.
        {"evidence counts",
         {proposal(R"({"evidence": []})"), proposal(R"({"evidence": )" + eleven_items + "}"),
          proposal(R"({"evidence": {"turn": 2}})"), proposal("{}", {"evidence"})},
         0, R"({"invalid_evidence": 4})"},
        {"ten evidence items make one record", {proposal(R"({"evidence": )" + ten_items + "}")}, 1, "{}"},
        {"evidence items without a turn",
         {proposal(R"({"evidence": ["#2"]})"), proposal(R"({"evidence": [{"turn": "two", "role": "USER", "quote": "x"}]})"),
          proposal(R"({"evidence": [{"turn": 2.0, "role": "USER", "quote": "x"}]})")},
         0, R"({"invalid_evidence": 3})"},
        {"turn as text", {proposal(R"({"evidence": [{"turn": " #2", "role": "USER", "quote": "retention"}]})")}, 1, "{}"},
        {"outside the block",
         {proposal(R"({"evidence": [{"turn": 7, "role": "USER", "quote": "retention"}]})"),
          proposal(R"({"evidence": [{"turn": 1, "role": "USER", "quote": "retention"}]})")},
         0, R"({"outside_block": 2})"},
        {"role forms",
         {proposal(R"({"evidence": [{"turn": 2, "role": "user", "quote": "retention"}]})"),
          proposal(R"({"evidence": [{"turn": 2, "role": "TOOL_USE", "quote": "retention"}]})"),
          proposal(R"({"evidence": [{"turn": 2, "quote": "retention"}]})")},
         0, R"({"invalid_role": 3})"},
        {"quote forms",
         {proposal(R"({"evidence": [{"turn": 2, "role": "USER", "quote": 30}]})"),
          proposal(R"({"evidence": [{"turn": 2, "role": "USER", "quote": "  "}]})"),
          proposal(R"({"evidence": [{"turn": 2, "role": "USER", "quote": ")" + words_26 + R"("}]})"),
          proposal(R"({"evidence": [{"turn": 2, "role": "USER", "quote": ")" + std::string(401, 'q') + R"("}]})")},
         0, R"({"invalid_quote": 4})"},
        {"25 words pass the quote limits",
         {proposal(R"({"evidence": [{"turn": 2, "role": "USER", "quote": ")" + words_25 + R"("}]})")}, 0,
         R"({"quote_not_found": 1})"},
        {"missing turn", {proposal(R"({"evidence": [{"turn": 4, "role": "USER", "quote": "retention"}]})")}, 0,
         R"({"turn_not_found": 1})"},
        {"quote of another role",
         {proposal(R"({"evidence": [{"turn": 2, "role": "USER", "quote": "set retention"}]})"),
          proposal(R"({"evidence": [{"turn": 2, "role": "ASSISTANT", "quote": "Set retention"}]})")},
         0, R"({"quote_not_found": 2})"},
        // The first failing item decides.
        {"first failing item decides",
         {proposal(R"({"evidence": [{"turn": 2, "role": "USER", "quote": "retention"},
                                     {"turn": 9, "role": "user", "quote": "x"}]})")},
         0, R"({"outside_block": 1})"},
    };
    const std::vector<TranscriptTurn> turns = revision_turns();
    // Snapshots exist for D-12 at version 3 and D-4 at version 1. Any other number is
    // snapshot_unavailable, and any other version is snapshot_version_mismatch.
    const std::vector<RevisionSnapshot> snapshots = {snapshot(12, 3), snapshot(4, 1)};
    for (const Case& c : cases) {
        // The last two arguments are the first and last turn numbers of the block; evidence
        // outside 2..6 is outside_block.
        const RevisionCheckResult result = validated_revisions(c.proposals, snapshots, turns, 2, 6);
        EXPECT_EQ(result.accepted.size(), c.accepted) << c.name;
        EXPECT_EQ(json_dumps_compact(JsonValue(result.dropped)), c.dropped) << c.name;
    }

    // Without snapshots every well-formed proposal is unavailable.
    const RevisionCheckResult none = validated_revisions({proposal(), proposal(R"({"number": 4})")}, {}, turns, 2, 6);
    EXPECT_TRUE(none.accepted.empty());
    EXPECT_EQ(json_dumps_compact(JsonValue(none.dropped)), R"({"snapshot_unavailable": 2})");
}

TEST(RevisionCheck, AcceptedProposalShape) {
    // In the first proposal the note has blanks to trim, "extra" is unknown, "question" is null,
    // the outcome is an empty string, and the turn is given as "#2". It also has a padded quote
    // that repeats the next item, and an item with an extra "x" key. The second proposal keeps the
    // baseline note and evidence.
    const std::vector<JsonValue> proposals = {
        proposal(R"({"change_note": "  the user asked  ", "expected_version": 3, "extra": 1,
                     "changes": {"question": null, "choice": "30 days", "outcome": ""},
                     "evidence": [{"turn": "#2", "role": "ASSISTANT", "quote": " retention to 30 days "},
                                  {"turn": 2, "role": "ASSISTANT", "quote": "retention to 30 days"},
                                  {"turn": 3, "role": "ASSISTANT", "quote": "14 days"},
                                  {"turn": 6, "role": "IMPORTED", "quote": "retention is 30 days", "x": 1}]})"),
        proposal(R"({"number": 4, "expected_version": 1,
                     "changes": {"rejected_options": [{"option": "7 days", "reason": "too short"}]}})"),
    };
    const RevisionCheckResult result = validated_revisions(proposals, {snapshot(12, 3), snapshot(4, 1)},
                                                           revision_turns(), 2, 6);
    // Normalizing trims the note and quotes, drops unknown keys and null changes, and keeps the
    // empty outcome. It parses "#2" as 2, merges the two identical turn-2 items into one, and adds
    // turn_at from each turn's timestamp.
    EXPECT_EQ(json_dumps_compact(JsonValue(result.accepted)),
              R"([{"number": 12, "expected_version": 3, "changes": {"choice": "30 days", "outcome": ""}, )"
              R"("change_note": "the user asked", "evidence": [)"
              R"({"turn": 2, "role": "ASSISTANT", "quote": "retention to 30 days", "turn_at": "2024-05-01T10:00:00Z"}, )"
              R"({"turn": 3, "role": "ASSISTANT", "quote": "14 days", "turn_at": null}, )"
              R"({"turn": 6, "role": "IMPORTED", "quote": "retention is 30 days", "turn_at": null}]}, )"
              R"({"number": 4, "expected_version": 1, "changes": {"rejected_options": [{"option": "7 days", )"
              R"("reason": "too short"}]}, "change_note": "user asked", "evidence": [{"turn": 2, "role": "USER", )"
              R"("quote": "retention 30 days", "turn_at": "2024-05-01T10:00:00Z"}]}])");
    EXPECT_EQ(json_dumps_compact(JsonValue(result.dropped)), "{}");
}

}  // namespace
}  // namespace quorvanel
