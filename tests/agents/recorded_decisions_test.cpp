/*
 * Tests how a decision number is read from tool result text, how leading digits are parsed, how a
 * RecordedDecisionRef is built from tool input whatever its shape, and where the cursors file is
 * placed according to the environment.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "agents/recorded_decisions.hpp"
#include "base/core.hpp"
#include "base/pyjson.hpp"
#include "delivery/capture_cursor.hpp"

namespace quorvanel {
namespace {

TEST(RecordedDecisions, NumberFromToolResultText) {
    struct Case {
        std::string text;
        std::optional<std::int64_t> number;
    };
    // Two forms are accepted: "D-<n> recorded" with exactly one space, and "Already recorded as
    // D-<n>". Whenever the second phrase is present it alone decides, so its first occurrence wins
    // and a bad number there gives nullopt even if a valid first form follows. "D-" must not
    // follow a word character and is case-sensitive. The number must be positive and fit in int64:
    // leading zeros are allowed, so "D-007" gives 7, but D-0 and INT64_MAX + 1 are rejected.
    const Case cases[] = {
        {"Saved. D-17 recorded.", 17},
        {"D-17 recorded", 17},
        {"XD-17 recorded", std::nullopt},
        {"_D-17 recorded", std::nullopt},
        {"7D-17 recorded", std::nullopt},
        {"(D-17 recorded)", 17},
        {"D-17 was recorded", std::nullopt},
        {"D-17  recorded", std::nullopt},
        {"D-17recorded", std::nullopt},
        {"D- 17 recorded", std::nullopt},
        {"Already recorded as D-5", 5},
        {"Already recorded as D-5 (question differs)", 5},
        {"Already recorded as D-x; D-6 recorded", std::nullopt},
        {"Already recorded as D-0; D-6 recorded", std::nullopt},
        {"D-6 recorded. Already recorded as D-9", 9},
        {"Already recorded as D-7, Already recorded as D-8", 7},
        {"D-" + std::string(20, '9') + " recorded", std::nullopt},
        {"D-9223372036854775807 recorded", INT64_MAX},
        {"D-9223372036854775808 recorded", std::nullopt},
        {"D-0 recorded", std::nullopt},
        {"D-007 recorded", 7},
        // The first occurrence that qualifies wins; earlier ones that fail do not stop the search.
        {"XD-1 recorded, D-2 recorded", 2},
        {"D-3 was not, D-4 recorded", 4},
        // A letter of any script before "D-" is a word character; punctuation is not.
        {"\xC3\xA9" "D-5 recorded", std::nullopt},   // é
        {"\xE4\xB8\x80" "D-5 recorded", std::nullopt},  // a CJK ideograph (a letter)
        {"\xC2\xB2" "D-5 recorded", std::nullopt},  // superscript two (a number)
        {"\xE2\x80\x94" "D-5 recorded", 5},  // em dash
        {"", std::nullopt},
        {"d-5 recorded", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_recorded_decision_number(c.text), c.number) << c.text;
    }
}

TEST(RecordedDecisions, LeadingDigits) {
    // Only unsigned leading digits with a positive value count, so a sign, "000" and empty text
    // all give nullopt.
    EXPECT_EQ(parse_leading_digits("42abc"), 42);
    EXPECT_EQ(parse_leading_digits("abc"), std::nullopt);
    EXPECT_EQ(parse_leading_digits("+5"), std::nullopt);
    EXPECT_EQ(parse_leading_digits("000"), std::nullopt);
    EXPECT_EQ(parse_leading_digits(""), std::nullopt);
}

TEST(RecordedDecisions, ReferenceTakesQuestionAndChoiceFromTheToolInput) {
    // The question's whitespace is collapsed and trimmed, so "  Which\n cache?\t" becomes "Which
    // cache?", and unknown members such as "other" are ignored.
    auto input = json_loads(R"({"question": "  Which\n cache?\t", "choice": "SQLite", "other": 1})");
    ASSERT_TRUE(input);
    RecordedDecisionRef ref = recorded_decision_ref(4, 12, &*input);
    EXPECT_EQ(ref, (RecordedDecisionRef{"Which cache?", "SQLite", 4, 12}));

    // Non-string fields, a non-object input or a null pointer give empty strings, while the two
    // numbers are always carried through.
    auto odd = json_loads(R"({"question": 5, "choice": null})");
    ASSERT_TRUE(odd);
    EXPECT_EQ(recorded_decision_ref(1, 2, &*odd), (RecordedDecisionRef{"", "", 1, 2}));
    JsonValue text("question");
    EXPECT_EQ(recorded_decision_ref(1, 2, &text), (RecordedDecisionRef{"", "", 1, 2}));
    EXPECT_EQ(recorded_decision_ref(3, 9, nullptr), (RecordedDecisionRef{"", "", 3, 9}));

    // A 250-character question is cut to its first 200 characters followed by a space and a fixed
    // three-byte marker.
    JsonObject long_input;
    json_object_insert(long_input, "question", JsonValue(std::string(250, 'q')));
    JsonValue long_value(std::move(long_input));
    RecordedDecisionRef cut = recorded_decision_ref(1, 1, &long_value);
    EXPECT_EQ(cut.question, std::string(200, 'q') + " \xE2\x80\xA6");
}

// QUORVANEL_STATE names the cursor file itself; otherwise the file sits in
// the state folder like every other state file.
TEST(CursorsFilePath, FollowsQuorvanelStateElseTheStateFolder) {
    struct Case {
        EnvironmentMap environment;
        std::string path;
    };
    // The name QUORVANEL_STATE is matched ignoring case, and its value is normalised: backslashes
    // become slashes and "//./" collapses. An empty value falls through to XDG_STATE_HOME, losing
    // its trailing separator, and then to USERPROFILE with ".local/state".
    const Case cases[] = {
        {{{"QUORVANEL_STATE", "D:\\work\\state\\cursors.json"}}, "D:/work/state/cursors.json"},
        {{{"quorvanel_state", "D:/w//./c.json"}, {"XDG_STATE_HOME", "E:/x"}}, "D:/w/c.json"},
        {{{"QUORVANEL_STATE", ""}, {"XDG_STATE_HOME", "E:\\s\\"}}, "E:/s/quorvanel/cursors.json"},
        {{{"USERPROFILE", "C:\\Users\\ann"}}, "C:/Users/ann/.local/state/quorvanel/cursors.json"},
    };
    for (const auto& c : cases) {
        SystemContext context;
        context.environment = c.environment;
        // The failure message names each case by its first environment key.
        EXPECT_EQ(cursors_file_path(context), c.path) << c.environment.front().first;
    }
}

}  // namespace
}  // namespace quorvanel
