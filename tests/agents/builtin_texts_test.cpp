/*
 * Checks the built-in prompt and schema texts against the code that reads their results: the first
 * lines, the version words, valid UTF-8, and that each schema admits exactly the answers that the
 * capture code and validate_handoff_summary accept. conforms is a small JSON Schema checker that
 * walks a parsed schema keyword by keyword. expect_closed_objects separately checks that every
 * object schema is closed and requires all its members. The decisions test starts from one
 * complete answer and breaks it one rule at a time, and the checker must refuse each broken copy.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents/builtin_texts.hpp"
#include "agents/handoff_summary.hpp"
#include "base/pyjson.hpp"
#include "base/pystr.hpp"

namespace quorvanel {
namespace {

// Cuts at the first CR or LF, so a text with Windows line ends still gives its bare heading. With
// no line end, find returns npos and substr returns the whole text.
std::string_view first_line(std::string_view text) { return text.substr(0, text.find_first_of("\r\n")); }

// A parse failure is recorded as a test failure carrying the parser's message. An empty JsonValue
// is then returned so the calling test can go on.
JsonValue parse(std::string_view text) {
    auto value = json_loads(text);
    EXPECT_TRUE(value.has_value()) << (value ? "" : value.error());
    return value ? *value : JsonValue();
}

// Collects member names into a set, so key lists can be compared without regard to order.
std::set<std::string> keys_of(const JsonObject& object) {
    std::set<std::string> keys;
    for (const auto& entry : object) keys.insert(entry.key);
    return keys;
}

// A checker for the part of JSON Schema the built-in schemas use: type (one
// or a list), enum, properties, required, additionalProperties false, items,
// anyOf, minimum, maxLength, minItems and maxItems. It lets the tests below
// show that the schema admits exactly the output the capture code reads.
bool matches_type(const JsonValue& value, std::string_view type) {
    if (type == "null") return value.is_null();
    if (type == "boolean") return value.is_bool();
    // Integers held as big ints still count as "integer". "number" admits ints, big ints and
    // floats alike.
    if (type == "integer") return value.is_int() || value.is_big_int();
    if (type == "number") return value.is_int() || value.is_big_int() || value.is_float();
    if (type == "string") return value.is_string();
    if (type == "array") return value.is_array();
    if (type == "object") return value.is_object();
    // A type name outside these seven fails the test, so a schema that uses a type the checker
    // cannot judge does not pass unnoticed.
    ADD_FAILURE() << "unknown schema type " << type;
    return false;
}

// Every keyword of the schema object must hold for the value. An unknown keyword fails both the
// test and the match. Keywords that only bind one kind of value, such as properties, items,
// minimum or maxLength, are skipped for values of any other kind.
bool conforms(const JsonValue& value, const JsonValue& schema) {
    const JsonObject& s = schema.as_object();
    for (const auto& entry : s) {
        const std::string& key = entry.key;
        const JsonValue& rule = entry.value;
        if (key == "type") {
            bool ok = false;
            if (rule.is_string()) {
                ok = matches_type(value, rule.as_string());
            } else {
                // A list of types passes when any one of them matches.
                for (const auto& t : rule.as_array()) ok = ok || matches_type(value, t.as_string());
            }
            if (!ok) return false;
        } else if (key == "enum") {
            bool found = false;
            for (const auto& option : rule.as_array()) {
                // The kinds must be the same before values are compared, so an option only matches
                // a value of the same JSON kind.
                found = found || (option.kind() == value.kind() && json_values_equal(option, value));
            }
            if (!found) return false;
        } else if (key == "anyOf") {
            bool any = false;
            for (const auto& alternative : rule.as_array()) any = any || conforms(value, alternative);
            if (!any) return false;
        } else if (key == "properties") {
            if (!value.is_object()) continue;
            // Only members that the value actually has are checked against their sub-schemas. A
            // named property that is absent is left to "required".
            for (const auto& member : value.as_object()) {
                const JsonValue* sub = json_object_get(rule.as_object(), member.key);
                if (sub != nullptr && !conforms(member.value, *sub)) return false;
            }
        } else if (key == "required") {
            if (!value.is_object()) continue;
            for (const auto& name : rule.as_array()) {
                if (json_object_get(value.as_object(), name.as_string()) == nullptr) return false;
            }
        } else if (key == "additionalProperties") {
            // The checker only handles the closed form, so additionalProperties with any value
            // other than false fails the test.
            EXPECT_TRUE(rule.is_bool() && !rule.as_bool());
            if (!value.is_object()) continue;
            // Members are checked against the properties of the same schema object. Any member
            // that it does not name makes the value fail.
            const JsonValue* properties = json_object_get(s, "properties");
            for (const auto& member : value.as_object()) {
                if (json_object_get(properties->as_object(), member.key) == nullptr) return false;
            }
        } else if (key == "items") {
            if (!value.is_array()) continue;
            for (const auto& item : value.as_array()) {
                if (!conforms(item, rule)) return false;
            }
        } else if (key == "minimum") {
            // The minimum is compared only for values held as int.
            if (value.is_int() && value.as_int() < rule.as_int()) return false;
        } else if (key == "maxLength") {
            // Length is counted in characters with char_count, not in bytes. This matches the
            // handoff validator, which accepts 4,000 two-byte characters.
            if (value.is_string() && char_count(value.as_string()) > static_cast<std::size_t>(rule.as_int())) {
                return false;
            }
        } else if (key == "minItems") {
            if (value.is_array() && value.as_array().size() < static_cast<std::size_t>(rule.as_int())) return false;
        } else if (key == "maxItems") {
            if (value.is_array() && value.as_array().size() > static_cast<std::size_t>(rule.as_int())) return false;
        } else {
            ADD_FAILURE() << "schema keyword the checker does not know: " << key;
            return false;
        }
    }
    return true;
}

// Every object schema forbids unknown members and requires all it names:
// the extractor must always write every member, null or empty when unused.
void expect_closed_objects(const JsonValue& schema, const std::string& where) {
    // Recurses through arrays and through every member of a schema object. Where an object has
    // properties, it also requires additionalProperties false and a required list naming exactly
    // the same keys. `where` grows into a dotted path for failure messages: for example, the
    // "progress" property under "$" is reported as "$.progress".
    if (schema.is_array()) {
        for (const auto& item : schema.as_array()) expect_closed_objects(item, where);
        return;
    }
    if (!schema.is_object()) return;
    const JsonObject& s = schema.as_object();
    if (const JsonValue* properties = json_object_get(s, "properties")) {
        const JsonValue* additional = json_object_get(s, "additionalProperties");
        ASSERT_NE(additional, nullptr) << where;
        EXPECT_TRUE(additional->is_bool() && !additional->as_bool()) << where;
        const JsonValue* required = json_object_get(s, "required");
        ASSERT_NE(required, nullptr) << where;
        std::set<std::string> required_keys;
        for (const auto& name : required->as_array()) required_keys.insert(name.as_string());
        EXPECT_EQ(required_keys, keys_of(properties->as_object())) << where;
        // Property sub-schemas are walked here with their name added to the path. The loop below
        // skips "properties", so these schemas are not walked a second time without the name.
        for (const auto& entry : properties->as_object()) expect_closed_objects(entry.value, where + "." + entry.key);
    }
    // Other keywords such as items or anyOf may hold nested object schemas, so they are walked
    // too. Strings and numbers end the recursion at the is_object check.
    for (const auto& entry : s) {
        if (entry.key != "properties") expect_closed_objects(entry.value, where);
    }
}

// Each heading names the same version as its version constant, and the test pins both, so neither
// can change alone.
TEST(BuiltinTexts, FirstLinesAndVersionWords) {
    EXPECT_EQ(first_line(decision_extraction_prompt()), "# Decision extraction prompt (v11: explicit imported evidence)");
    EXPECT_EQ(first_line(handoff_prompt()), "# Handoff prompt (v2: actions the extractor found)");
    EXPECT_EQ(decision_extraction_prompt_version, "prompt-v11");
    EXPECT_EQ(handoff_prompt_version, "handoff-v2");
    for (std::string_view text : {decision_extraction_prompt(), decisions_schema(), handoff_prompt(), handoff_schema()}) {
        ASSERT_FALSE(text.empty());
        // The text equals its lossy UTF-8 decoding only when no byte had to be replaced.
        EXPECT_EQ(utf8_lossy(text), text) << "not UTF-8: " << first_line(text);
    }
}

// What the handoff run relies on: the prompt asks for JSON with the members
// the schema requires, and the schema admits exactly the three strings that
// validate_handoff_summary reads.
TEST(BuiltinTexts, HandoffPromptAndSchemaAgreeOnTheThreeMembers) {
    const std::string_view prompt = handoff_prompt();
    EXPECT_NE(prompt.find("JSON"), std::string_view::npos);
    JsonValue schema = parse(handoff_schema());
    ASSERT_TRUE(schema.is_object());
    expect_closed_objects(schema, "handoff");
    const JsonValue* properties = json_object_get(schema.as_object(), "properties");
    ASSERT_NE(properties, nullptr);
    EXPECT_EQ(keys_of(properties->as_object()), (std::set<std::string>{"summary", "next_steps", "open_questions"}));
    for (const auto& entry : properties->as_object()) {
        EXPECT_NE(prompt.find(entry.key), std::string_view::npos) << "the prompt names " << entry.key;
    }
    // Empty next_steps and open_questions are admitted. The three cases after this one each break
    // one rule: a missing member, a number in place of a string, and an extra member.
    EXPECT_TRUE(conforms(parse(R"({"summary": "s", "next_steps": "", "open_questions": ""})"), schema));
    EXPECT_FALSE(conforms(parse(R"({"summary": "s", "next_steps": ""})"), schema));
    EXPECT_FALSE(conforms(parse(R"({"summary": 1, "next_steps": "", "open_questions": ""})"), schema));
    EXPECT_FALSE(conforms(parse(R"({"summary": "s", "next_steps": "", "open_questions": "", "x": ""})"), schema));
}

TEST(BuiltinTexts, DecisionsSchemaRequiresTheSixMembersAndClosesEveryObject) {
    JsonValue schema = parse(decisions_schema());
    ASSERT_TRUE(schema.is_object());
    const JsonObject& top = schema.as_object();
    EXPECT_EQ(json_py_str_opt(json_object_get(top, "type")), "object");
    // The required list is compared as a vector, so it must name the six members in exactly this
    // order.
    std::vector<std::string> required = json_string_items(json_object_get(top, "required")->as_array());
    EXPECT_EQ(required, (std::vector<std::string>{"decisions", "confirmations", "asks", "notes", "progress", "revisions"}));
    expect_closed_objects(schema, "$");
}

// A complete answer as the capture code reads it: decisions with evidence,
// confirmations, asks, notes, progress and revisions.
constexpr std::string_view full_answer = R"({
  "decisions": [{
    "question": "Which store keeps the session cache?", "choice": "SQLite in the state folder.",
    "criteria": [{"name": "no server", "weight": "high", "note": ""}],
    "rejected_options": [{"option": "Redis", "reason": "needs a server"}],
    "assumptions": null, "revisit_if": "Several machines share a cache.",
    "decided_by": "both", "status": "decided", "confidence": 0.9,
    "evidence": ["#12"], "quote": "let's use SQLite",
    "anchors": {"paths": ["src/cache/"], "refs": [], "identifiers": ["SessionCache"]},
    "area": "technical", "kind": "decision", "task_hint": "", "superseded_by_turn": null}],
  "confirmations": [{"number": 12, "verdict": "area", "quote": "D-12 is a product call", "turn": "#8",
                     "asked_in_turn": null, "area": "product", "choice": null}],
  "asks": [{"number": 12, "turn": "#7", "answered": true}],
  "notes": "",
  "progress": {"summary": "Cache moved to SQLite.", "next_steps": "", "open_questions": ""},
  "revisions": [{"number": 3, "expected_version": 2,
                 "changes": {"question": null, "choice": "30 days", "criteria": null, "rejected_options": [],
                             "assumptions": null, "revisit_if": null, "outcome": ""},
                 "change_note": "The user shortened the retention.",
                 "evidence": [{"turn": 9, "role": "USER", "quote": "keep them 30 days"}]}]
})";

TEST(BuiltinTexts, DecisionsSchemaAdmitsWhatTheCaptureCodeReads) {
    JsonValue schema = parse(decisions_schema());
    JsonValue answer = parse(full_answer);
    EXPECT_TRUE(conforms(answer, schema));

    // The smallest answer the schema admits: empty lists, empty notes and a null progress.
    JsonValue nothing = parse(
        R"({"decisions": [], "confirmations": [], "asks": [], "notes": "", "progress": null, "revisions": []})");
    EXPECT_TRUE(conforms(nothing, schema));

    // Each change breaks one rule of the capture checks.
    struct Case {
        std::string_view name;
        std::string_view from;
        std::string_view to;
    };
    // Each case replaces the first occurrence of `from` in full_answer with `to`. An empty `to`
    // deletes the text, which is how "decision without task_hint" and "changes name all seven
    // fields" remove a member.
    const Case broken[] = {
        {"unknown top-level member", R"("notes": "")", R"("notes": "", "extra": 1)"},
        {"decision weight", R"("weight": "high")", R"("weight": "High")"},
        {"decision kind", R"("kind": "decision")", R"("kind": "note")"},
        {"decision area", R"("area": "technical", "kind")", R"("area": "ops", "kind")"},
        {"decision evidence ids are texts", R"(["#12"])", R"([12])"},
        {"decision without task_hint", R"("task_hint": "", )", ""},
        {"confirmation verdict", R"("verdict": "area")", R"("verdict": "maybe")"},
        {"ask answered is a boolean", R"("answered": true)", R"("answered": "yes")"},
        {"progress needs next_steps", R"("next_steps": "", "open_questions": ""})", R"("open_questions": ""})"},
        {"progress field length", R"("Cache moved to SQLite.")", ""},  // replaced below
        {"revision version at least 1", R"("expected_version": 2)", R"("expected_version": 0)"},
        {"revision evidence role", R"("role": "USER")", R"("role": "user")"},
        {"revision evidence turn is an integer", R"("turn": 9)", R"("turn": "#9")"},
        {"revision evidence not empty", R"([{"turn": 9, "role": "USER", "quote": "keep them 30 days"}])", "[]"},
        {"changes name all seven fields", R"(, "outcome": "")", ""},
    };
    for (const auto& c : broken) {
        std::string text(full_answer);
        std::size_t at = text.find(c.from);
        // A `from` that cannot be found fails the case outright, so an edit to full_answer cannot
        // quietly turn a case into a no-op.
        ASSERT_NE(at, std::string::npos) << c.name;
        std::string replacement(c.to);
        // This case's `to` is built here: a 4,001-character string, one more than the 4,000 that
        // the handoff validator accepts, replaces the progress summary.
        if (c.name == std::string_view("progress field length")) replacement = "\"" + std::string(4001, 's') + "\"";
        text.replace(at, c.from.size(), replacement);
        EXPECT_FALSE(conforms(parse(text), schema)) << c.name;
    }

    // At most 20 revisions, 10 evidence items each, quotes of 400 characters.
    std::string many = R"({"decisions": [], "confirmations": [], "asks": [], "notes": "", "progress": null, "revisions": [)";
    // One valid revision with a single evidence item. Twenty-one copies are one more than the 20
    // allowed, so the whole answer must be refused.
    std::string revision =
        R"({"number": 3, "expected_version": 2, "changes": {"question": null, "choice": "x", "criteria": null,)"
        R"( "rejected_options": null, "assumptions": null, "revisit_if": null, "outcome": null},)"
        R"( "change_note": "n", "evidence": [{"turn": 1, "role": "ASSISTANT", "quote": "q"}]})";
    // The comma goes before every copy except the first.
    for (int i = 0; i < 21; ++i) many += (i ? ", " : "") + revision;
    many += "]}";
    EXPECT_FALSE(conforms(parse(many), schema));
}

TEST(ValidateHandoffSummary, AcceptsNullAndTheThreeStringsOnly) {
    struct Case {
        std::string json;
        bool valid;
    };
    // 4,000 characters sit at the limit and are accepted, while 4,001 are refused.
    const std::string long_text(4000, 'x');
    const std::string too_long(4001, 'x');
    // 4,000 characters of two bytes each still fit: the limit counts characters.
    std::string wide;
    for (int i = 0; i < 4000; ++i) wide += "\xC3\xA9";
    // Member order does not matter. The summary must hold some non-whitespace text, while
    // next_steps and open_questions may be empty. A bare JSON null is accepted, but null members,
    // numbers, extra or missing members, non-objects and an empty object are refused.
    const Case cases[] = {
        {"null", true},
        {R"({"summary": "s", "next_steps": "", "open_questions": ""})", true},
        {R"({"open_questions": "", "summary": "s", "next_steps": ""})", true},
        {R"({"summary": "s", "next_steps": "", "open_questions": "", "extra": ""})", false},
        {R"({"summary": "s", "next_steps": ""})", false},
        {R"({"summary": " \t\n", "next_steps": "a", "open_questions": "b"})", false},
        {R"({"summary": "", "next_steps": "a", "open_questions": "b"})", false},
        {R"({"summary": "s", "next_steps": null, "open_questions": ""})", false},
        {R"({"summary": 1, "next_steps": "", "open_questions": ""})", false},
        {"{\"summary\": \"" + long_text + "\", \"next_steps\": \"\", \"open_questions\": \"\"}", true},
        {"{\"summary\": \"s\", \"next_steps\": \"" + too_long + "\", \"open_questions\": \"\"}", false},
        {"{\"summary\": \"" + wide + "\", \"next_steps\": \"\", \"open_questions\": \"\"}", true},
        {"[]", false},
        {"\"summary\"", false},
        {"{}", false},
    };
    for (const auto& c : cases) {
        // The message is cut to 80 characters so that the 4,000-character cases stay readable when
        // they fail.
        EXPECT_EQ(validate_handoff_summary(parse(c.json)), c.valid) << c.json.substr(0, 80);
    }
}

}  // namespace
}  // namespace quorvanel
