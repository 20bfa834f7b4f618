/*
 * Checks the decision content rules: validation of each field in a strict and a lenient form,
 * option lists of criteria and of rejected options, whole-content checks against a field list, and
 * the byte size of compact JSON. Each test parses JSON text through one shared helper. It then
 * compares the verdict or size with the value in its table, and reports the offending input when
 * they differ.
 */
#include "capture/content_rules.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvanel {
namespace {

// A parse failure is reported but still yields a default JsonValue, so one bad table row does not
// stop the loop from checking the rest.
JsonValue parse(std::string_view text) {
    auto value = json_loads(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? *value : JsonValue();
}

// Builds a JSON array of count rejected options with distinct names o0, o1 and so on, each with a
// reason, to probe the list length limit at 30 and 31.
std::string options_list(std::size_t count) {
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) text += ", ";
        text += R"({"option": "o)" + std::to_string(i) + R"(", "reason": "r"})";
    }
    return text + "]";
}

TEST(CheckDecisionField, StrictAndLenientForms) {
    struct Case {
        const char* field;
        std::string value;
        bool strict;
        bool lenient;
    };
    // Reading the rows: strict needs a note on each criterion and a reason on each option, and
    // caps options at 30; lenient drops those three demands. Weights are lowercase words, and
    // extra or missing keys fail both forms. Criteria must be non-empty but rejected_options may
    // be empty. Outcome may be null only in the lenient form.
    const Case cases[] = {
        {"question", R"("Which store?")", true, true},
        {"question", R"("  \n\t ")", false, false},
        {"question", R"("\u3000")", false, false},  // ideographic space is white space
        {"question", "null", false, false},
        {"choice", "7", false, false},
        {"criteria", R"([{"name": "cost", "weight": "high", "note": "n"}])", true, true},
        {"criteria", R"([{"name": "cost", "weight": "high"}])", false, true},
        {"criteria", R"([{"name": "cost", "weight": "High", "note": ""}])", false, false},
        {"criteria", R"([{"name": "cost", "note": ""}])", false, false},
        {"criteria", R"([{"name": " ", "weight": "low", "note": ""}])", false, false},
        {"criteria", R"([{"weight": "low", "note": "", "other": ""}])", false, false},
        {"criteria", R"([{"name": "cost", "weight": "low", "note": null}])", false, false},
        {"criteria", R"([{"name": "cost", "weight": "low", "note": "", "extra": ""}])", false, false},
        {"criteria", R"(["cost"])", false, false},
        {"criteria", "[]", false, false},
        {"criteria", "null", false, false},
        {"rejected_options", "[]", true, true},
        {"rejected_options", R"([{"option": "sqlite", "reason": "scale"}])", true, true},
        {"rejected_options", R"([{"option": "sqlite"}])", false, true},
        {"rejected_options", R"([{"reason": "scale"}])", false, false},
        {"rejected_options", R"([{"option": "sqlite", "reason": 3}])", false, false},
        {"rejected_options", options_list(30), true, true},
        {"rejected_options", options_list(31), false, true},
        {"rejected_options", "{}", false, false},
        {"assumptions", R"("")", true, true},
        {"revisit_if", R"("load doubles")", true, true},
        {"outcome", "null", false, true},
        {"outcome", "false", false, false},
        {"outcome", "[]", false, false},
        {"title", R"("x")", false, false},
        {"", R"("x")", false, false},
    };
    for (const Case& c : cases) {
        const JsonValue value = parse(c.value);
        EXPECT_EQ(check_decision_field(c.field, value, ContentForm::Strict), c.strict) << c.field << " " << c.value;
        EXPECT_EQ(check_decision_field(c.field, value, ContentForm::Lenient), c.lenient) << c.field << " " << c.value;
    }
}

TEST(CheckOptionList, KindsAndForms) {
    // Key order inside an object does not matter; the same object fails as an Options list because
    // it lacks the option key.
    const JsonValue criteria = parse(R"([{"note": "n", "weight": "medium", "name": "speed"}])");
    EXPECT_TRUE(check_option_list(criteria, OptionListKind::Criteria, ContentForm::Strict));
    EXPECT_FALSE(check_option_list(criteria, OptionListKind::Options, ContentForm::Lenient));
    // An empty list passes here, so the non-empty demand on criteria seen in the field table comes
    // from the field check, not the list check.
    EXPECT_TRUE(check_option_list(parse("[]"), OptionListKind::Criteria, ContentForm::Strict));
    EXPECT_FALSE(check_option_list(parse(R"({"name": "x"})"), OptionListKind::Criteria, ContentForm::Lenient));
    EXPECT_FALSE(check_option_list(parse("[null]"), OptionListKind::Options, ContentForm::Lenient));
}

TEST(CheckDecisionContent, EveryListedFieldPresentAndLenient) {
    // The criteria lack notes and the option lacks a reason, so this passes only because the
    // content check applies the lenient form; null assumptions and outcome are accepted as well.
    const JsonObject content = parse(R"({"question": "Which store?", "choice": "Postgres",
        "criteria": [{"name": "cost", "weight": "low"}], "rejected_options": [{"option": "sqlite"}],
        "assumptions": null, "revisit_if": "", "outcome": null})")
                                   .as_object();
    EXPECT_TRUE(check_decision_content(decision_content_fields, content));

    JsonObject missing = content;
    ASSERT_TRUE(json_object_remove(missing, "outcome").has_value());
    EXPECT_FALSE(check_decision_content(decision_content_fields, missing));
    // A caller-supplied field list narrows the check, so the object without outcome passes when
    // only question is required.
    const std::string_view only_question[] = {"question"};
    EXPECT_TRUE(check_decision_content(only_question, missing));

    JsonObject blank_choice = content;
    // json_object_insert overwrites the existing choice, and a choice of only white space fails
    // just like an absent one.
    json_object_insert(blank_choice, "choice", JsonValue(" "));
    EXPECT_FALSE(check_decision_content(decision_content_fields, blank_choice));
}

TEST(JsonCompactSize, CountsUtf8BytesWithoutSeparatorBlanks) {
    struct Case {
        std::string json;
        std::uint64_t size;
    };
    // Worked example for the first row: the compact text {"a":[1,2]} is 11 bytes, because the
    // blanks after the colon and the comma are not counted.
    const Case cases[] = {
        {R"({"a": [1, 2]})", 11},
        {R"("é")", 4},             // two bytes of UTF-8, kept unescaped
        {R"("\u20ac")", 5},        // three bytes
        {R"("\ud83d\ude00")", 6},  // four bytes
        {R"("a, b: c")", 9},       // blanks inside strings count
        {R"("tab\t")", 7},         // escapes count as written
        {R"({})", 2},
        {R"([])", 2},
        {R"([[], {}, null, true, 1.5])", 21},
        {R"({"k": {"x": "y", "z": []}, "n": 10})", 29},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json_compact_size(parse(c.json)), c.size) << c.json;
    }
}

}  // namespace
}  // namespace quorvanel
