/*
 * Accepts null, or a three-member object of bounded strings whose summary is not blank.
 */
#include "agents/handoff_summary.hpp"

#include "base/pystr.hpp"

namespace quorvanel {

bool validate_handoff_summary(const JsonValue& value) {
    if (value.is_null()) return true;
    const JsonObject* object = value.if_object();
    if (object == nullptr || object->size() != 3) return false;
    for (std::string_view key : {"summary", "next_steps", "open_questions"}) {
        const JsonValue* member = json_object_get(*object, key);
        if (member == nullptr || !member->is_string()) return false;
        if (char_count(member->as_string()) > handoff_field_max_chars) return false;
    }
    // Only the summary must be non-blank; next_steps and open_questions may be empty strings.
    return !py_strip(json_object_get(*object, "summary")->as_string()).empty();
}

}  // namespace quorvanel
