/*
 * Tests strictify_output_schema, which rewrites a JSON Schema so that each object lists all of its
 * properties as required, forbids extra members and lets formerly optional properties be null, and
 * strip_null_optionals, which removes from an answer the null members that the plain schema treats
 * as optional. Together they map an answer made under the strict schema back to the plain one, as
 * the last test checks. Results are compared as compact dumps, so member order is part of each
 * expectation.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "agents/builtin_texts.hpp"
#include "agents/schema_strict.hpp"

namespace quorvanel {
namespace {

// A parse failure marks the test as failed but returns an empty JsonValue, so the remaining cases
// still run.
JsonValue json(std::string_view text) {
    auto value = json_loads(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? *value : JsonValue();
}

std::string strict_text(std::string_view schema) { return json_dumps_compact(strictify_output_schema(json(schema))); }

TEST(StrictifyOutputSchema, Cases) {
    struct Case {
        const char* name;
        const char* schema;
        const char* strict;
    };
    // Only properties that were not listed in required become nullable: a type string becomes
    // [type, "null"], "null" is appended to a type array unless present, and an enum gains a null
    // item unless it has one. Properties with neither, and boolean schemas, are only made
    // required. required is rebuilt from the properties in their own order, dropping unknown names
    // and non-strings. An existing additionalProperties is set to false where it stands; otherwise
    // it is appended last. If properties is not an object, the schema is copied unchanged. Schemas
    // under items and properties, and each schema in an array, are converted, while scalars stay
    // as they are.
    const std::vector<Case> cases = {
        {"optional property becomes nullable and required; members appended",
         R"({"type": "object", "properties": {"a": {"type": "string"}, "b": {"type": "integer"}}, "required": ["a"]})",
         R"({"type": "object", "properties": {"a": {"type": "string"}, "b": {"type": ["integer", "null"]}}, "required": ["a", "b"], "additionalProperties": false})"},
        {"type arrays: null appended once; the null type unchanged",
         R"({"properties": {"x": {"type": ["string", "number"]}, "y": {"type": ["string", "null"]}, "z": {"type": "null"}}})",
         R"({"properties": {"x": {"type": ["string", "number", "null"]}, "y": {"type": ["string", "null"]}, "z": {"type": "null"}}, "required": ["x", "y", "z"], "additionalProperties": false})"},
        {"enum gets a null item, with the type changed too",
         R"({"properties": {"e": {"enum": ["a", "b"]}, "f": {"type": "string", "enum": ["a", null]}}})",
         R"({"properties": {"e": {"enum": ["a", "b", null]}, "f": {"type": ["string", "null"], "enum": ["a", null]}}, "required": ["e", "f"], "additionalProperties": false})"},
        {"schemas without type or enum, and non-object schemas, become required only",
         R"({"properties": {"t": true, "d": {"description": "any"}}})",
         R"({"properties": {"t": true, "d": {"description": "any"}}, "required": ["t", "d"], "additionalProperties": false})"},
        {"required lists exactly the existing properties in their order",
         R"({"required": ["ghost", 3, "b"], "properties": {"a": {"type": "string"}, "b": {"type": "string"}}})",
         R"({"required": ["a", "b"], "properties": {"a": {"type": ["string", "null"]}, "b": {"type": "string"}}, "additionalProperties": false})"},
        {"no object-valued properties: copied unchanged",
         R"({"type": "object", "properties": [1], "additionalProperties": true})",
         R"({"type": "object", "properties": [1], "additionalProperties": true})"},
        {"additionalProperties true becomes false in place",
         R"({"additionalProperties": true, "properties": {"a": {"type": "string"}}, "required": ["a"]})",
         R"({"additionalProperties": false, "properties": {"a": {"type": "string"}}, "required": ["a"]})"},
        {"nested schemas under items and properties are converted",
         R"({"type": "array", "items": {"properties": {"n": {"type": "object", "properties": {"k": {"type": "string"}}}}, "required": ["n"]}})",
         R"({"type": "array", "items": {"properties": {"n": {"type": "object", "properties": {"k": {"type": ["string", "null"]}}, "required": ["k"], "additionalProperties": false}}, "required": ["n"], "additionalProperties": false}})"},
        {"scalars and arrays of schemas", R"([1, "x", null, {"properties": {}}])",
         R"([1, "x", null, {"properties": {}, "required": [], "additionalProperties": false}])"},
    };
    for (const Case& c : cases) EXPECT_EQ(strict_text(c.schema), c.strict) << c.name;
}

TEST(StrictifyOutputSchema, InputIsNotChanged) {
    const JsonValue schema = json(R"({"properties": {"b": {"type": "integer"}}})");
    const std::string before = json_dumps_compact(schema);
    (void)strictify_output_schema(schema);
    EXPECT_EQ(json_dumps_compact(schema), before);
}

TEST(StrictifyOutputSchema, HandoffSchemaIsAlreadyStrict) {
    // Every member of the handoff answer is required, so its strict form
    // differs at most in member order.
    const JsonValue plain = json(handoff_schema());
    const JsonValue strict = strictify_output_schema(plain);
    EXPECT_TRUE(json_values_equal(plain, strict)) << json_dumps_compact(strict);
}

TEST(StripNullOptionals, Cases) {
    const char* object_schema =
        R"({"type": "object", "properties": {"a": {"type": "string"}, "b": {"type": "integer"}}, "required": ["a"]})";
    struct Case {
        const char* name;
        std::string answer;
        std::string schema;
        const char* stripped;
    };
    // A null member is dropped only when its name is not in the object schema's required list;
    // non-null members stay even without a property schema ("c": 1). Array elements are stripped
    // only through an items schema, and elements that are not objects are left as they are.
    // Without a required array, every null member goes. A schema that is not an object still drops
    // top-level nulls but gives nested objects no schema, so their nulls stay.
    const std::vector<Case> cases = {
        {"optional null removed, required null kept", R"({"a": null, "b": null, "c": 1})", object_schema,
         R"({"a": null, "c": 1})"},
        {"array items stripped through items", R"([{"a": "x", "b": null}, {"b": 2, "a": null}, 5])",
         std::string(R"({"type": "array", "items": )") + object_schema + "}", R"([{"a": "x"}, {"b": 2, "a": null}, 5])"},
        {"array without an items schema is unchanged", R"([{"a": "x", "b": null}])", R"({"type": "array"})",
         R"([{"a": "x", "b": null}])"},
        {"no required array: every null member goes", R"({"a": null, "b": 0, "c": null})",
         R"({"properties": {"a": {}}})", R"({"b": 0})"},
        {"nested objects follow the property schemas",
         R"({"outer": {"keep": null, "drop": null}, "x": null})",
         R"({"properties": {"outer": {"properties": {"keep": {}, "drop": {}}, "required": ["keep"]}}, "required": ["outer", "x"]})",
         R"({"outer": {"keep": null}, "x": null})"},
        {"schema that is not an object", R"({"a": null, "b": {"c": null}})", "true", R"({"b": {"c": null}})"},
        {"scalar answer left alone", "null", object_schema, "null"},
    };
    for (const Case& c : cases) {
        JsonValue answer = json(c.answer);
        strip_null_optionals(answer, json(c.schema));
        EXPECT_EQ(json_dumps_compact(answer), c.stripped) << c.name;
    }
}

TEST(StripNullOptionals, UndoesStrictify) {
    // Only "a" is required here, so after strictify the nulls that a strict answer must carry for
    // "b" and the nested "d" are extra ones.
    const JsonValue plain = json(
        R"({"type": "object", "properties": {"a": {"type": "string"}, "b": {"type": "integer"}, "c": {"type": "array", "items": {"type": "object", "properties": {"d": {"type": "string"}}}}}, "required": ["a"]})");
    const JsonValue strict = strictify_output_schema(plain);
    ASSERT_EQ(json_dumps_compact(*json_object_get(strict.as_object(), "required")), R"(["a", "b", "c"])");
    JsonValue answer = json(R"({"a": "x", "b": null, "c": [{"d": null}]})");
    // Stripping uses the plain schema, so "b" and the nested "d" go, leaving an empty object in
    // the array, while "a" stays.
    strip_null_optionals(answer, plain);
    EXPECT_EQ(json_dumps_compact(answer), R"({"a": "x", "c": [{}]})");
}

}  // namespace
}  // namespace quorvanel
