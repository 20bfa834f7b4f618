/*
 * Turns a client JSON schema into the strict form that Codex's output-schema option accepts, and
 * removes the agent's null answers again afterwards. strictify_output_schema recurses through
 * every array and object and copies each member in strict form. For each object with an
 * object-valued "properties", it lists every property as required, forbids others, and passes
 * properties that were optional through make_nullable. strip_null_optionals walks the answer
 * alongside the plain schema, following "items" and "properties", and drops null members that the
 * plain "required" does not list.
 */
#include "agents/schema_strict.hpp"

#include <string>
#include <vector>

namespace quorvanel {

namespace {

// Compares with json_values_equal, so the duplicate checks in make_nullable go by value.
bool contains_value(const JsonArray& items, const JsonValue& wanted) {
    for (const JsonValue& item : items) {
        if (json_values_equal(item, wanted)) return true;
    }
    return false;
}

bool is_required(const std::vector<std::string>& required, std::string_view name) {
    for (const std::string& item : required) {
        if (item == name) return true;
    }
    return false;
}

// Lets an optional property be answered with null. A schema with neither
// "type" nor "enum" is left alone: it already accepts null.
void make_nullable(JsonObject& schema) {
    if (JsonValue* type = json_object_get_mut(schema, "type")) {
        // A string type other than "null" becomes a two-item list, so "integer" turns into
        // ["integer", "null"]; a type that is already "null" is left as is.
        if (type->is_string() && type->as_string() != "null") {
            *type = JsonValue(JsonArray{JsonValue(type->as_string()), JsonValue("null")});
        } else if (JsonArray* types = type->if_array(); types != nullptr && !contains_value(*types, JsonValue("null"))) {
            // An array type gains "null" only when it lacks it; a type of any other kind is left
            // untouched.
            types->emplace_back("null");
        }
    }
    if (JsonValue* choices = json_object_get_mut(schema, "enum")) {
        // JsonValue() is the JSON null, appended once so the enum allows null as a choice.
        if (JsonArray* items = choices->if_array(); items != nullptr && !contains_value(*items, JsonValue())) {
            items->emplace_back();
        }
    }
}

std::vector<std::string> required_names(const JsonObject& schema) {
    std::vector<std::string> names;
    const JsonValue* required = json_object_get(schema, "required");
    // A missing or non-array "required" counts as empty, so every property is treated as optional.
    if (required == nullptr || !required->is_array()) return names;
    for (std::string_view name : json_string_items_ref(required->as_array())) names.emplace_back(name);
    return names;
}

}  // namespace

JsonValue strictify_output_schema(const JsonValue& schema) {
    if (const JsonArray* items = schema.if_array()) {
        JsonArray strict;
        strict.reserve(items->size());
        for (const JsonValue& item : *items) strict.push_back(strictify_output_schema(item));
        return JsonValue(std::move(strict));
    }
    const JsonObject* object = schema.if_object();
    // Any value that is neither an array nor an object is returned unchanged.
    if (object == nullptr) return schema;

    JsonObject strict;
    strict.reserve(object->size());
    // Every member is copied in strict form first, so schemas nested under any key are made strict
    // too.
    for (const JsonEntry& entry : *object) json_object_insert(strict, entry.key, strictify_output_schema(entry.value));

    const JsonValue* properties = json_object_get(*object, "properties");
    // Without an object "properties", the schema keeps its own "required" and
    // "additionalProperties".
    if (properties == nullptr || !properties->is_object()) return JsonValue(std::move(strict));

    // Whether a property is optional is judged from the plain schema's list, before the strict
    // list is written.
    const std::vector<std::string> required = required_names(*object);
    JsonObject strict_properties;
    JsonArray all_names;
    for (const JsonEntry& property : properties->as_object()) {
        JsonValue property_schema = strictify_output_schema(property.value);
        if (!is_required(required, property.key)) {
            // Only object-valued property schemas can be made nullable; a boolean schema such as
            // true stays as it is.
            if (JsonObject* property_object = property_schema.if_object()) make_nullable(*property_object);
        }
        json_object_insert(strict_properties, property.key, std::move(property_schema));
        all_names.emplace_back(property.key);
    }
    json_object_insert(strict, "properties", JsonValue(std::move(strict_properties)));
    // For properties a and b with required [a], the result is required [a, b], with b nullable.
    json_object_insert(strict, "required", JsonValue(std::move(all_names)));
    json_object_insert(strict, "additionalProperties", JsonValue(false));
    return JsonValue(std::move(strict));
}

void strip_null_optionals(JsonValue& answer, const JsonValue& schema) {
    const JsonObject* schema_object = schema.if_object();
    if (JsonArray* items = answer.if_array()) {
        // Each item is stripped against the schema's "items"; without "items", the array is left
        // untouched.
        const JsonValue* item_schema = schema_object != nullptr ? json_object_get(*schema_object, "items") : nullptr;
        if (item_schema == nullptr) return;
        for (JsonValue& item : *items) strip_null_optionals(item, *item_schema);
        return;
    }
    JsonObject* object = answer.if_object();
    if (object == nullptr) return;

    const std::vector<std::string> required =
        schema_object != nullptr ? required_names(*schema_object) : std::vector<std::string>();
    const JsonValue* properties_member =
        schema_object != nullptr ? json_object_get(*schema_object, "properties") : nullptr;
    const JsonObject* properties =
        properties_member != nullptr ? properties_member->if_object() : nullptr;

    std::vector<std::string> names;
    names.reserve(object->size());
    // The names are copied first, so removing members does not disturb the loop over the object.
    for (const JsonEntry& entry : *object) names.push_back(entry.key);
    for (const std::string& name : names) {
        JsonValue* value = json_object_get_mut(*object, name);
        if (value == nullptr) continue;
        if (value->is_null() && !is_required(required, name)) {
            json_object_remove(*object, name);
            continue;
        }
        // Without properties, non-null members are kept and not descended into.
        if (properties == nullptr) continue;
        if (const JsonValue* property_schema = json_object_get(*properties, name)) {
            strip_null_optionals(*value, *property_schema);
        }
    }
}

}  // namespace quorvanel
