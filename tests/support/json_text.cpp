/*
 * Parses JSON text in tests. Bad text, or text that is not an array, fails the current test
 * through EXPECT_TRUE, yet a null value or an empty list is still returned.
 */
#include "support/json_text.hpp"

#include <gtest/gtest.h>

namespace quorvanel::testing {

JsonValue parse_json_text(std::string_view text) {
    auto parsed = json_loads(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed ? *parsed : JsonValue();
}

std::vector<JsonValue> json_array_items(std::string_view array_text) {
    JsonValue value = parse_json_text(array_text);
    EXPECT_TRUE(value.is_array()) << array_text;
    return value.is_array() ? std::move(value.as_array()) : std::vector<JsonValue>{};
}

}  // namespace quorvanel::testing
