/*
 * Test helpers for anchor matches and JSON: a readable text form of FileAnchorMatches that
 * GoogleTest prints in messages, a JSON array reader for test input, and a repository folder
 * inside a fake context.
 */
#include "support/anchor_matches.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace quorvanel {

std::string describe_matches(const FileAnchorMatches& result) {
    std::string text;
    for (const AnchorMatch& m : result.matches) {
        text += std::to_string(m.number) + " " + std::string(m.kind) + " '" + m.anchor + "'; ";
    }
    // With no matches and no broad numbers the text is just "broad:".
    text += "broad:";
    for (std::int64_t n : result.broad) text += " " + std::to_string(n);
    return text;
}

void PrintTo(const FileAnchorMatches& result, std::ostream* out) { *out << describe_matches(result); }

namespace testing {

JsonArray json_array_of(const std::string& text) {
    auto value = json_loads(text);
    EXPECT_TRUE(value.has_value() && value->is_array()) << text;
    return value && value->is_array() ? value->as_array() : JsonArray{};
}

RepositoryFolder::RepositoryFolder() {
    std::filesystem::create_directories(root + "/src");
    fake->working_folder = fake.root();
}

}  // namespace testing

}  // namespace quorvanel
