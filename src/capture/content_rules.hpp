// The rules a decision's content must meet: field by field, in a strict form
// for the changes the extractor proposes and a lenient one for the complete
// versions the service sends, and the size measure of their byte limits.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/pyjson.hpp"

namespace quorvanel {

enum class ContentForm {
    // Changes proposed by the extractor: every member of a list item
    // present, at most 30 items, no null fields.
    Strict,
    // Versions stored by the service: optional item notes and reasons, any
    // number of items, null for the free-text fields.
    Lenient,
};

enum class OptionListKind {
    // Items {"name", "weight", "note"}; weight "low", "medium" or "high".
    Criteria,
    // Items {"option", "reason"}.
    Options,
};

// The seven content fields, in the order a complete version holds them.
inline constexpr std::string_view decision_content_fields[] = {
    "question", "choice", "criteria", "rejected_options", "assumptions", "revisit_if", "outcome",
};

// True when `field` is one of the seven content fields and `value` passes its
// rule in the given form.
bool check_decision_field(std::string_view field, const JsonValue& value, ContentForm form);

// True when every named field is present in the content and passes its rule
// in the lenient form.
bool check_decision_content(std::span<const std::string_view> fields, const JsonObject& content);

// True when the value is a list whose items pass the kind's item rule in the
// given form. An empty list passes.
bool check_option_list(const JsonValue& value, OptionListKind kind, ContentForm form);

// The UTF-8 byte length of the value's JSON text with non-ASCII characters
// kept and no blank after "," and ":" ({"a": [1, 2]} measures 11).
std::uint64_t json_compact_size(const JsonValue& value);

}  // namespace quorvanel
