// JSON values written as text in tests.
#pragma once

#include <string_view>

#include <gtest/gtest.h>

#include "base/pyjson.hpp"

namespace quorvanel::testing {

// The parsed text; a test failure and null when it is not JSON.
inline JsonValue test_json(std::string_view text) {
    auto value = json_loads(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? *value : JsonValue();
}

}  // namespace quorvanel::testing
