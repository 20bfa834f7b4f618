#include "delivery/capture_cursor.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "base/locations.hpp"
#include "base/pypath.hpp"
#include "base/safe_files.hpp"
#include "service/origins.hpp"
#include "support/fake_context.hpp"
#include "support/temp_dir.hpp"

namespace quorvanel {
namespace {

using testing::FakeContext;

constexpr const char* kScope = "https://example.test|[\"acme\", \"dev@example.test\"]";

std::string key_for(std::string_view session) { return capture_cursor_key(kScope, "claude_code", session); }

void write_cursor_file(const SystemContext& context, const std::string& bytes) {
    ASSERT_TRUE(write_file_atomic(cursors_file_path(context), bytes).has_value());
}

JsonObject cursor_file_object(const SystemContext& context) {
    auto parsed = json_loads(testing::read_test_file(cursors_file_path(context)));
    EXPECT_TRUE(parsed.has_value() && parsed->is_object());
    return parsed && parsed->is_object() ? parsed->as_object() : JsonObject();
}

TEST(CaptureCursorKey, JoinsThePartsWithoutEscaping) {
    EXPECT_EQ(capture_cursor_key("a|b", "codex", "s|1"), "a|b|codex|s|1");
}

TEST(ReadCaptureCursor, StoredEntryForms) {
    struct Case {
        const char* entry;
        std::int64_t expected;
    };
    const Case cases[] = {
        {R"({"last_turn": 12, "format": 1, "at": "2024-01-01T00:00:00Z"})", 12},
        {R"({"last_turn": 12, "format": 2})", 0},
        {R"({"last_turn": "12", "format": 1})", 12},
        {R"({"format": 1})", 0},
        {R"({"last_turn": null, "format": 1})", 0},
        {R"({"last_turn": 12.9, "format": 1.0})", 12},
        {R"({"last_turn": 5, "format": true})", 5},
        {R"({"last_turn": 5, "format": "1"})", 0},
        {R"({"last_turn": 5})", 0},
        {R"({"last_turn": -3, "format": 1})", -3},
        {R"({"last_turn": true, "format": 1})", 1},
        {R"({"last_turn": "x", "format": 1})", 0},
        {R"({})", 0},
        {R"(7)", 0},
        {R"([12, 1])", 0},
        {R"("12")", 0},
    };
    for (const Case& c : cases) {
        FakeContext fake;
        write_cursor_file(*fake, "{" + json_dumps_compact(JsonValue(key_for("s1"))) + ": " + c.entry + "}");
        EXPECT_EQ(read_capture_cursor(*fake, kScope, "claude_code", "s1"), c.expected) << c.entry;
        EXPECT_EQ(read_capture_cursor(*fake, kScope, "codex", "s1"), 0) << "another agent's session";
    }
}

TEST(ReadCaptureCursor, MissingOrDamagedFilesReadAsNoCursor) {
    FakeContext fake;
    EXPECT_EQ(read_capture_cursor(*fake, kScope, "claude_code", "s1"), 0);
    for (const char* bytes : {"[1, 2]", "{\"a\": ", "", "\"text\"", "{\"k\": \xFF}"}) {
        write_cursor_file(*fake, bytes);
        EXPECT_EQ(read_capture_cursor(*fake, kScope, "claude_code", "s1"), 0) << bytes;
    }
}

TEST(ReadCaptureCursor, PublicAppOriginAlsoReadsItsAliasesAndTheGreatestWins) {
    FakeContext fake;
    const auto aliases = server_origin_aliases(public_app_origin());
    ASSERT_EQ(aliases.size(), 3u);
    JsonObject cursors;
    auto entry = [](std::int64_t turn) { return CaptureCursor{turn, 1, "2024-01-01T00:00:00Z"}.to_json(); };
    json_object_insert(cursors, capture_cursor_key(aliases[0], "codex", "s"), entry(3));
    json_object_insert(cursors, capture_cursor_key(aliases[1], "codex", "s"), entry(9));
    json_object_insert(cursors, capture_cursor_key(aliases[2], "codex", "s"), entry(5));
    ASSERT_TRUE(write_file_atomic(cursors_file_path(*fake), json_dumps_compact(JsonValue(cursors))).has_value());
    EXPECT_EQ(read_capture_cursor(*fake, public_app_origin(), "codex", "s"), 9);

    // A scope key is never an alias of anything: only its own entry counts.
    const std::string scope = std::string(public_app_origin()) + "|credential:ab";
    EXPECT_EQ(read_capture_cursor(*fake, scope, "codex", "s"), 0);

    // The write touches only the key's own entry, not the aliases.
    ASSERT_TRUE(write_capture_cursor(*fake, public_app_origin(), "codex", "s", 1).has_value());
    EXPECT_EQ(read_capture_cursor(*fake, public_app_origin(), "codex", "s"), 9);
    EXPECT_EQ(cursor_file_object(*fake).size(), 3u);
}

TEST(WriteCaptureCursor, SetsTheEntryAndCarriesEveryOtherMemberOver) {
    FakeContext fake;
    write_cursor_file(*fake, R"({"first": {"last_turn": 2, "format": 1, "at": "x"}, )" +
                                 json_dumps_compact(JsonValue(key_for("s1"))) +
                                 R"(: {"last_turn": 9, "format": 1, "at": "y", "extra": 1}, "unknown": [1, "ü"]})");

    ASSERT_TRUE(write_capture_cursor(*fake, kScope, "claude_code", "s1", 4).has_value());
    EXPECT_EQ(read_capture_cursor(*fake, kScope, "claude_code", "s1"), 4) << "set, not raised";
    ASSERT_TRUE(write_capture_cursor(*fake, kScope, "claude_code", "s2", 7).has_value());

    const JsonObject cursors = cursor_file_object(*fake);
    ASSERT_EQ(cursors.size(), 4u);
    EXPECT_EQ(cursors.entry_at(0).key, "first");
    EXPECT_EQ(json_dumps_compact(cursors.entry_at(0).value), R"({"last_turn": 2, "format": 1, "at": "x"})");
    EXPECT_EQ(cursors.entry_at(1).key, key_for("s1")) << "an existing entry keeps its place";
    EXPECT_EQ(cursors.entry_at(2).key, "unknown");
    EXPECT_EQ(json_dumps_compact(cursors.entry_at(2).value), R"([1, "ü"])");
    EXPECT_EQ(cursors.entry_at(3).key, key_for("s2")) << "a new entry goes to the end";

    const JsonObject& entry = cursors.entry_at(1).value.as_object();
    ASSERT_EQ(entry.size(), 3u) << "the old entry's other members are gone";
    EXPECT_EQ(entry.entry_at(0).key, "last_turn");
    EXPECT_EQ(entry.entry_at(1).key, "format");
    EXPECT_EQ(entry.entry_at(2).key, "at");
    EXPECT_EQ(json_dumps_compact(entry.entry_at(0).value), "4");
    EXPECT_EQ(json_dumps_compact(entry.entry_at(1).value), "1");
    EXPECT_TRUE(std::regex_match(entry.entry_at(2).value.as_string(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));

    // The file is the state-file form: two-space indent, non-ASCII kept.
    const std::string text = testing::read_test_file(cursors_file_path(*fake));
    EXPECT_NE(text.find("{\n  \"first\": {\n    \"last_turn\": 2,\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"ü\""), std::string::npos);
}

TEST(WriteCaptureCursor, MissingFileAndFolderAreCreated) {
    FakeContext fake;
    ASSERT_TRUE(write_capture_cursor(*fake, kScope, "codex", "s1", 3).has_value());
    EXPECT_EQ(read_capture_cursor(*fake, kScope, "codex", "s1"), 3);
    EXPECT_EQ(cursor_file_object(*fake).size(), 1u);
}

// Replacing a damaged file with one member would lose every other session's
// cursor, and those sessions would be extracted and sent again.
TEST(WriteCaptureCursor, UnreadableFileIsRefusedAndLeftByteForByte) {
    for (const char* bytes : {"[{\"last_turn\": 4}]", "{\"a\": {\"last_turn\": 4, ", "12", "",
                              "{\"caf\xE9\": 1}"}) {
        FakeContext fake;
        write_cursor_file(*fake, bytes);
        auto written = write_capture_cursor(*fake, kScope, "claude_code", "s1", 5);
        ASSERT_FALSE(written.has_value()) << bytes;
        EXPECT_EQ(written.error(), (CommandError{CommandErrorKind::Error, "Could not safely write local state."}));
        EXPECT_EQ(testing::read_test_file(cursors_file_path(*fake)), bytes);
        EXPECT_EQ(read_capture_cursor(*fake, kScope, "claude_code", "s1"), 0);
    }
}

TEST(CursorsFilePath, QuorvanelStateNamesTheFileAndEmptyMeansTheDefault) {
    FakeContext fake;
    env_set(*fake, "QUORVANEL_STATE", fake.root() + "//elsewhere/./sub/../my-cursors.json");
    EXPECT_EQ(cursors_file_path(*fake), fake.root() + "/elsewhere/sub/../my-cursors.json") << "\"..\" stays";

    const std::string named = fake.root() + "/elsewhere/./my-cursors.json";
    env_set(*fake, "quorvanel_state", named);
    EXPECT_EQ(cursors_file_path(*fake), fake.root() + "/elsewhere/my-cursors.json");
    ASSERT_TRUE(write_capture_cursor(*fake, kScope, "codex", "s", 6).has_value());
    EXPECT_EQ(read_capture_cursor(*fake, kScope, "codex", "s"), 6);
    EXPECT_FALSE(testing::read_test_file(fake.root() + "/elsewhere/my-cursors.json").empty());
    EXPECT_TRUE(path_exists(fake.root() + "/elsewhere/locks/my-cursors.json.lock")) << "the lock is named after the file";

    env_set(*fake, "QUORVANEL_STATE", "");
    EXPECT_EQ(cursors_file_path(*fake), state_file_path(*fake, "cursors.json"));
    EXPECT_NE(cursors_file_path(*fake), named);
    EXPECT_EQ(read_capture_cursor(*fake, kScope, "codex", "s"), 0);
    ASSERT_TRUE(write_capture_cursor(*fake, kScope, "codex", "s", 2).has_value());
    EXPECT_EQ(read_capture_cursor(*fake, kScope, "codex", "s"), 2);
}

TEST(JsonTurnNumber, AcceptedAndRefusedValues) {
    struct Case {
        JsonValue value;
        std::optional<std::uint64_t> expected;
    };
    const Case cases[] = {
        {JsonValue(7), 7},
        {JsonValue(0), std::nullopt},
        {JsonValue(-3), std::nullopt},
        {JsonValue(" ##12 "), 12},
        {JsonValue("\u00A0#3\u2003"), 3},
        {JsonValue("+5"), 5},
        {JsonValue("007"), 7},
        {JsonValue("18446744073709551615"), UINT64_MAX},
        {JsonValue("-5"), std::nullopt},
        {JsonValue("+"), std::nullopt},
        {JsonValue("#"), std::nullopt},
        {JsonValue(""), std::nullopt},
        {JsonValue("0"), std::nullopt},
        {JsonValue("+#5"), std::nullopt},
        {JsonValue("1.0"), std::nullopt},
        {JsonValue("12a"), std::nullopt},
        {JsonValue("1 2"), std::nullopt},
        {JsonValue("18446744073709551616"), std::nullopt},
        {JsonValue(7.0), std::nullopt},
        {JsonValue(true), std::nullopt},
        {JsonValue(nullptr), std::nullopt},
        {JsonValue::big_int("18446744073709551616"), std::nullopt},
        {JsonValue(JsonArray{JsonValue(1)}), std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json_turn_number(&c.value), c.expected) << json_dumps_compact(c.value);
    }
    EXPECT_EQ(json_turn_number(nullptr), std::nullopt);
}

}  // namespace
}  // namespace quorvanel
