/*
 * Implements the content rules. check_decision_field dispatches on the field name and sends list
 * fields to check_option_list, which applies check_list_item to every item under the strict or
 * lenient form. check_decision_content applies the lenient rules to a chosen set of fields.
 * json_compact_size subtracts the blanks counted by separator_blanks from json_dumps_compact's
 * output.
 */
#include "capture/content_rules.hpp"

#include <algorithm>

#include "base/pystr.hpp"

namespace quorvanel {

namespace {

constexpr std::size_t kStrictListMaxItems = 30;

bool has_visible_text(const JsonValue* value) {
    return value && value->is_string() && !is_blank_unicode(value->as_string());
}

bool check_list_item(const JsonValue& item, OptionListKind kind, ContentForm form) {
    const JsonObject* object = item.if_object();
    if (!object) return false;
    static constexpr std::string_view kCriterionMembers[] = {"name", "weight", "note"};
    static constexpr std::string_view kOptionMembers[] = {"option", "reason"};
    const std::span<const std::string_view> members =
        kind == OptionListKind::Criteria ? std::span<const std::string_view>(kCriterionMembers)
                                         : std::span<const std::string_view>(kOptionMembers);
    // In the strict form the member count must match, so together with the unknown-key test below
    // no member can be left out. The lenient form allows omitting some.
    if (form == ContentForm::Strict && object->size() != members.size()) return false;
    for (const JsonEntry& entry : *object) {
        if (std::find(members.begin(), members.end(), entry.key) == members.end()) return false;
        // Every member, note and reason included, must be a string, so null fails in both forms.
        if (!entry.value.is_string()) return false;
    }
    // The first member (name or option) must exist and hold visible text in both forms.
    if (!has_visible_text(json_object_get(*object, members.front()))) return false;
    if (kind == OptionListKind::Criteria) {
        const JsonValue* weight = json_object_get(*object, "weight");
        // weight is required even in the lenient form. as_string is reached only after the loop
        // has confirmed it is a string.
        if (!weight) return false;
        const std::string& text = weight->as_string();
        if (text != "low" && text != "medium" && text != "high") return false;
    }
    return true;
}

bool is_free_text_field(std::string_view field) {
    return field == "assumptions" || field == "revisit_if" || field == "outcome";
}

// The blanks json_dumps writes after its separators: one after every ","
// and every ":" of a container.
std::uint64_t separator_blanks(const JsonValue& value) {
    std::uint64_t blanks = 0;
    if (const JsonArray* array = value.if_array()) {
        if (!array->empty()) blanks += array->size() - 1;
        for (const JsonValue& item : *array) blanks += separator_blanks(item);
    } else if (const JsonObject* object = value.if_object()) {
        // An object of n entries has n-1 commas and n colons, hence 2n-1. For {"a": [1, 2]}:
        // object 1 plus array 1 gives 2, and the 13 dumped bytes measure 11.
        if (!object->empty()) blanks += 2 * object->size() - 1;
        for (const JsonEntry& entry : *object) blanks += separator_blanks(entry.value);
    }
    return blanks;
}

}  // namespace

bool check_option_list(const JsonValue& value, OptionListKind kind, ContentForm form) {
    const JsonArray* items = value.if_array();
    if (!items) return false;
    if (form == ContentForm::Strict && items->size() > kStrictListMaxItems) return false;
    return std::all_of(items->begin(), items->end(),
                       [&](const JsonValue& item) { return check_list_item(item, kind, form); });
}

bool check_decision_field(std::string_view field, const JsonValue& value, ContentForm form) {
    if (field == "question" || field == "choice") return has_visible_text(&value);
    if (field == "criteria") {
        // criteria must be non-empty, while rejected_options may be empty.
        return check_option_list(value, OptionListKind::Criteria, form) && !value.as_array().empty();
    }
    if (field == "rejected_options") return check_option_list(value, OptionListKind::Options, form);
    // Free-text strings may be empty; null is allowed only in the lenient form.
    if (is_free_text_field(field)) return value.is_string() || (form == ContentForm::Lenient && value.is_null());
    // Any name outside the seven content fields fails.
    return false;
}

bool check_decision_content(std::span<const std::string_view> fields, const JsonObject& content) {
    return std::all_of(fields.begin(), fields.end(), [&](std::string_view field) {
        const JsonValue* value = json_object_get(content, field);
        // A missing field fails.
        return value && check_decision_field(field, *value, ContentForm::Lenient);
    });
}

std::uint64_t json_compact_size(const JsonValue& value) {
    // The service measures the text without separator blanks; json_dumps
    // always writes them, and no other blank lies outside strings.
    return json_dumps_compact(value).size() - separator_blanks(value);
}

}  // namespace quorvanel
