#include "base/base64.hpp"

#include <gtest/gtest.h>

namespace quorvanel {
namespace {

TEST(Base64DecodeStrict, CanonicalTextOnly) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"", std::string()},
        {"Zg==", std::string("f")},
        {"Zm8=", std::string("fo")},
        {"Zm9v", std::string("foo")},
        {"Zm9vYmFy", std::string("foobar")},
        {"+/+/", std::string("\xfb\xff\xbf")},
        {"AA==", std::string(1, '\0')},
        // Padding missing, misplaced or too long.
        {"Zg", std::nullopt},
        {"Zm8", std::nullopt},
        {"Z===", std::nullopt},
        {"Zg=a", std::nullopt},
        {"Zg==Zg==", std::nullopt},
        {"====", std::nullopt},
        // Bits set in the unused tail of the last character.
        {"Zh==", std::nullopt},
        {"Zm9=", std::nullopt},
        // Nothing outside the alphabet is skipped.
        {"Zm9v ", std::nullopt},
        {" Zm9v", std::nullopt},
        {"Zm9v\n", std::nullopt},
        {"Zm 9", std::nullopt},
        {"Zm-_", std::nullopt},
        {"Zm9\x80", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(base64_decode_strict(text), expected) << '"' << text << '"';
    }
}

}  // namespace
}  // namespace quorvanel
