/*
 * Exercises the evidence check. The check takes a decision's quote and its list of turn
 * references, confines the references to a block of turn numbers, and looks the quote up in the
 * referenced transcript turns. One shared set of turns serves every table row. Each row names the
 * expected status and the compact JSON of the records produced, with the block defaulting to turns
 * 4 to 9. A second test covers which stored timestamps become a turn time on a record.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agents/claude_transcript.hpp"
#include "base/pyjson.hpp"
#include "capture/evidence_check.hpp"

namespace quorvanel {
namespace {

// Assembles a turn from its number, optional timestamp and messages; the timestamp is stored as
// given, unparsed.
TranscriptTurn turn(std::uint64_t number, std::optional<std::string> timestamp,
                    std::vector<TranscriptMessage> messages) {
    TranscriptTurn t;
    t.number = number;
    t.timestamp = std::move(timestamp);
    t.messages = std::move(messages);
    return t;
}

// Turns 1, 4 to 7, 9 and 10 to 21; there is no turn 8.
std::vector<TranscriptTurn> evidence_turns() {
    // Turn 5 holds the quote in user and assistant text but the longer phrase only in a tool call.
    // Turn 7 has a non-UTC offset and turn 9 an unreadable time, so both give a null turn_at.
    std::vector<TranscriptTurn> turns = {
        turn(1, "2024-05-01T09:00:00Z", {{MessageRole::User, "early words"}}),
        turn(4, "2024-05-01T10:00:00.123Z", {{MessageRole::User, "we pick Postgres for storage"}}),
        turn(5, "2024-05-01T10:00:00+00:00",
             {{MessageRole::User, "use Postgres"},
              {MessageRole::ToolUse, "Bash: use Postgres only"},
              {MessageRole::Assistant, "fine, use Postgres then"}}),
        turn(6, "2024-05-01T10:05:00Z", {{MessageRole::ToolUse, "Edit: config uses MySQL"}}),
        turn(7, "2024-05-01T12:00:00+02:00", {{MessageRole::User, "offset words"}}),
        turn(9, "yesterday", {{MessageRole::User, "Case Matters"}}),
    };
    // Turns 10 to 21 have no timestamp and share one imported text, giving twelve matches to test
    // the record cap.
    for (std::uint64_t n = 10; n <= 21; ++n) turns.push_back(turn(n, std::nullopt, {{MessageRole::Imported, "repeat me"}}));
    return turns;
}

// Produces n one-letter words joined by single spaces, so words(25) is 49 characters and tests the
// word limit without reaching the character limit.
std::string words(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "w" : " w";
    return out;
}

TEST(EvidenceCheck, Verdicts) {
    struct Case {
        std::string decision;
        std::string status;
        std::string records = "[]";
        // These defaults make the block turns 4 to 9; the rows for #4 and #9 show that both ends
        // are inclusive.
        std::uint64_t first = 4;
        std::uint64_t last = 9;
    };
    // References #10 to #21, used in the last row together with a block widened to turns 10 to 21.
    const std::string twelve = R"(["#10", "#11", "#12", "#13", "#14", "#15", "#16", "#17", "#18", "#19", "#20", "#21"])";
    // Quote rules: an absent, null or blank quote is missing, and a non-string quote is invalid. A
    // quote is also invalid above 25 words or 400 characters, counted after trimming white space
    // at either end, as the padded 400-character row shows. The quote is checked before the
    // evidence list.
    const Case cases[] = {
        // The quote.
        {R"({"evidence": ["#4"]})", "missing_quote"},
        {R"({"quote": null, "evidence": ["#4"]})", "missing_quote"},
        {R"({"quote": " \t\u3000 ", "evidence": ["#4"]})", "missing_quote"},
        {R"({"quote": 5, "evidence": ["#4"]})", "invalid_quote"},
        {R"({"quote": ["a"], "evidence": ["#4"]})", "invalid_quote"},
        {R"({"quote": ")" + words(25) + R"(", "evidence": ["#4"]})", "quote_not_found"},
        {R"({"quote": ")" + words(26) + R"(", "evidence": ["#4"]})", "invalid_quote"},
        {R"({"quote": ")" + std::string(400, 'x') + R"(", "evidence": ["#4"]})", "quote_not_found"},
        {R"({"quote": ")" + std::string(401, 'x') + R"(", "evidence": ["#4"]})", "invalid_quote"},
        {R"({"quote": "  )" + std::string(400, 'x') + R"(\n", "evidence": ["#4"]})", "quote_not_found"},
        // The evidence list.
        {R"({"quote": "use Postgres"})", "missing_evidence"},
        {R"({"quote": "use Postgres", "evidence": null})", "missing_evidence"},
        {R"({"quote": "use Postgres", "evidence": []})", "missing_evidence"},
        {R"({"quote": "use Postgres", "evidence": "#5"})", "invalid_evidence"},
        {R"({"quote": "use Postgres", "evidence": ["#5", "five"]})", "invalid_evidence"},
        {R"({"quote": "use Postgres", "evidence": [5.0]})", "invalid_evidence"},
        {R"({"quote": "use Postgres", "evidence": ["#2", true]})", "invalid_evidence"},
        {R"({"evidence": "#5"})", "missing_quote"},
        // The block and the turns.
        {R"({"quote": "early words", "evidence": ["#1"]})", "outside_block"},
        {R"({"quote": "use Postgres", "evidence": ["#2", "#10"]})", "outside_block"},
        {R"({"quote": "use Postgres", "evidence": ["#8"]})", "turn_not_found"},
        {R"({"quote": "use Postgres", "evidence": ["#8", "#4"]})", "quote_not_found"},
        // The search: exact text of USER, ASSISTANT and IMPORTED messages only.
        {R"({"quote": "config uses MySQL", "evidence": ["#6"]})", "quote_not_found"},
        {R"({"quote": "use Postgres only", "evidence": ["#5"]})", "quote_not_found"},
        {R"({"quote": "case matters", "evidence": ["#9"]})", "quote_not_found"},
        {R"({"quote": "use  Postgres", "evidence": ["#5"]})", "quote_not_found"},
        {R"({"quote": "Case Matters", "evidence": ["#9"]})", "verified",
         R"([{"turn": 9, "role": "USER", "quote": "Case Matters", "turn_at": null}])"},
        {R"({"quote": "  use Postgres ", "evidence": ["#2", 5, " #5 "]})", "verified",
         R"([{"turn": 5, "role": "USER", "quote": "use Postgres", "turn_at": "2024-05-01T10:00:00+00:00"}, )"
         R"({"turn": 5, "role": "ASSISTANT", "quote": "use Postgres", "turn_at": "2024-05-01T10:00:00+00:00"}])"},
        {R"({"quote": "Postgres", "evidence": ["#5", "#4"]})", "verified",
         R"([{"turn": 5, "role": "USER", "quote": "Postgres", "turn_at": "2024-05-01T10:00:00+00:00"}, )"
         R"({"turn": 5, "role": "ASSISTANT", "quote": "Postgres", "turn_at": "2024-05-01T10:00:00+00:00"}, )"
         R"({"turn": 4, "role": "USER", "quote": "Postgres", "turn_at": "2024-05-01T10:00:00.123Z"}])"},
        {R"({"quote": "offset words", "evidence": ["#7"]})", "verified",
         R"([{"turn": 7, "role": "USER", "quote": "offset words", "turn_at": null}])"},
        // Twelve matching messages give the first ten records.
        {R"({"quote": "repeat me", "evidence": )" + twelve + "}", "verified",
         R"([{"turn": 10, "role": "IMPORTED", "quote": "repeat me", "turn_at": null}, )"
         R"({"turn": 11, "role": "IMPORTED", "quote": "repeat me", "turn_at": null}, )"
         R"({"turn": 12, "role": "IMPORTED", "quote": "repeat me", "turn_at": null}, )"
         R"({"turn": 13, "role": "IMPORTED", "quote": "repeat me", "turn_at": null}, )"
         R"({"turn": 14, "role": "IMPORTED", "quote": "repeat me", "turn_at": null}, )"
         R"({"turn": 15, "role": "IMPORTED", "quote": "repeat me", "turn_at": null}, )"
         R"({"turn": 16, "role": "IMPORTED", "quote": "repeat me", "turn_at": null}, )"
         R"({"turn": 17, "role": "IMPORTED", "quote": "repeat me", "turn_at": null}, )"
         R"({"turn": 18, "role": "IMPORTED", "quote": "repeat me", "turn_at": null}, )"
         R"({"turn": 19, "role": "IMPORTED", "quote": "repeat me", "turn_at": null}])",
         10, 21},
    };
    // Evidence entries may be "#N" strings, with blanks at either end trimmed, or integers; any
    // other entry makes the list invalid. References outside the block are skipped, and
    // outside_block arises only when none falls inside. A missing turn gives turn_not_found only
    // when no referenced turn exists. Records follow the order of the evidence list, then message
    // order within a turn, and carry the trimmed quote.
    const std::vector<TranscriptTurn> turns = evidence_turns();
    // Matching is sensitive to letter case and to inner spacing, as the rows with "case matters"
    // and a doubled blank show.
    for (const Case& c : cases) {
        auto decision = json_loads(c.decision);
        ASSERT_TRUE(decision && decision->is_object()) << c.decision;
        const DecisionEvidence result = check_decision_evidence(decision->as_object(), turns, c.first, c.last);
        EXPECT_EQ(result.status, c.status) << c.decision;
        // Records are compared as compact JSON, so the expected strings fix field order and the
        // null turn_at of untimed turns.
        EXPECT_EQ(json_dumps_compact(JsonValue(evidence_records_json(result.records))), c.records) << c.decision;
    }
}

TEST(EvidenceCheck, TurnTimeOnlyForUtcTimestamps) {
    // Only a Z or +00:00 suffix yields a turn time, copied verbatim with any fractional seconds. A
    // lowercase z, a non-zero offset, an impossible date such as 29 February 2023, an empty string
    // and an absent timestamp all give none.
    const struct {
        std::optional<std::string> stored;
        std::optional<std::string> turn_at;
    } cases[] = {
        {"2024-05-01T10:00:00.123Z", "2024-05-01T10:00:00.123Z"},
        {"2024-05-01T10:00:00+00:00", "2024-05-01T10:00:00+00:00"},
        {"2024-05-01T10:00:00+02:00", std::nullopt},
        {"2024-05-01T10:00:00z", std::nullopt},
        {"2023-02-29T10:00:00Z", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // The turn has no messages, which shows the turn time depends on the timestamp alone.
        EXPECT_EQ(valid_turn_time(turn(1, c.stored, {})), c.turn_at) << c.stored.value_or("(none)");
    }
}

}  // namespace
}  // namespace quorvanel
