/*
 * Checks the UTF-8 and wide-string converters, with wchar_t holding UTF-16 units. The plain,
 * strict and replacing forms must agree on valid and empty text. On invalid input the strict forms
 * return nullopt and the others put U+FFFD in its place.
 */
#include "base/wide_text.hpp"

#include <gtest/gtest.h>

namespace quorvanel {
namespace {

TEST(WideText, ConvertsBothWaysIncludingSurrogatePairs) {
    const std::string utf8 = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a, e-acute, euro, U+1F600
    // U+1F600 lies above U+FFFF, so it takes the surrogate pair D83D DE00 here and four bytes in
    // UTF-8.
    const std::wstring utf16 = {L'a', 0x00E9, 0x20AC, 0xD83D, 0xDE00};
    EXPECT_EQ(widen(utf8), utf16);
    EXPECT_EQ(widen_strict(utf8), utf16);
    EXPECT_EQ(widen_decoded(utf8), utf16);
    EXPECT_EQ(narrow(utf16.data(), utf16.size()), utf8);
    EXPECT_EQ(narrow_strict(utf16.data(), utf16.size()), utf8);
    EXPECT_EQ(narrow_replacing(utf16.data(), utf16.size()), utf8);
}

TEST(WideText, EmptyTextIsEmptyNotAbsent) {
    EXPECT_EQ(widen(""), L"");
    // Empty input gives an empty string from the strict forms, not nullopt.
    EXPECT_EQ(widen_strict(""), std::wstring());
    EXPECT_EQ(widen_decoded(""), L"");
    EXPECT_EQ(narrow(L"", 0), "");
    EXPECT_EQ(narrow_strict(L"", 0), std::string());
    EXPECT_EQ(narrow_replacing(L"", 0), "");
}

TEST(WideText, InvalidInputIsRejectedOrReplacedAsEachFormSays) {
    EXPECT_EQ(widen_strict("a\xFF"), std::nullopt);
    EXPECT_EQ(widen("a\xFF"), (std::wstring{L'a', 0xFFFD}));
    EXPECT_EQ(widen_decoded("a\xFF"), (std::wstring{L'a', 0xFFFD}));

    // A high surrogate with no low one after it, and a low one standing alone, are each replaced
    // by one U+FFFD, and the characters around them are kept.
    const std::wstring lone_high = {L'a', 0xD800, L'b'};
    const std::wstring lone_low = {0xDC00};
    EXPECT_EQ(narrow_strict(lone_high.data(), lone_high.size()), std::nullopt);
    EXPECT_EQ(narrow_replacing(lone_high.data(), lone_high.size()), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(narrow_replacing(lone_low.data(), lone_low.size()), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace quorvanel
