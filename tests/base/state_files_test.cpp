/*
 * Tests the local-state JSON helpers against files written by write_file_atomic into a temporary
 * folder. read_json_file and read_json_object_file turn every failure into no value or an empty
 * object. read_json_object_for_update instead treats only a missing file or folder as an empty
 * object and reports every other failure as an error. write_json_file_atomic is checked for its
 * indented output, the folders it creates and the temporary files it leaves behind, and
 * persist_state_file for flushing only a file that already exists.
 */
#include "base/state_files.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/pypath.hpp"
#include "base/safe_files.hpp"
#include "support/file_access.hpp"
#include "support/temp_dir.hpp"

namespace quorvanel {
namespace {

using testing::TempDir;

// Writes a state file as the client would make it (owner-only).
void write_state(const std::string& path, const std::string& bytes) {
    // An ASSERT inside a void helper returns only from the helper, so a failed write marks the
    // test failed but the calling test keeps running.
    ASSERT_TRUE(write_file_atomic(path, bytes).has_value()) << path;
}

TEST(ReadJsonFile, EveryFailureReadsAsNone) {
    TempDir temp;
    write_state(temp.file("invalid.json"), "{\"a\": ");
    write_state(temp.file("latin1.json"), "\"caf\xE9\"");
    write_state(temp.file("empty.json"), "");
    write_state(temp.file("shared.json"), "{\"a\": 1}");
    // let_others reports whether the file could be opened to others; when it returns false, the
    // refusal check at the end is skipped.
    bool shared = testing::let_others(temp.file("shared.json"), testing::OthersMay::Read);
    // Writing a file inside "folder" makes "folder" a directory, so reading that path itself
    // becomes one of the failing cases.
    ASSERT_TRUE(write_file_atomic(temp.file("folder/inner.json"), "{}").has_value());

    // Each path fails for its own reason: no file, truncated JSON, text the reader rejects, no
    // bytes at all, a missing parent folder, and a directory.
    const std::vector<std::string> unreadable = {
        temp.file("missing.json"),  temp.file("invalid.json"), temp.file("latin1.json"),
        temp.file("empty.json"),    temp.file("no-folder/x.json"), temp.file("folder"),
    };
    for (const auto& path : unreadable) {
        EXPECT_FALSE(read_json_file(path).has_value()) << path;
        // The object reader reports any failure as an empty object, so a caller cannot tell a
        // broken file from one that holds {}.
        EXPECT_TRUE(read_json_object_file(path).empty()) << path;
    }
    if (shared) {
        EXPECT_FALSE(read_json_file(temp.file("shared.json")).has_value()) << "a file others may read is refused";
    }
}

// read_json_file accepts any JSON kind, while read_json_object_file gives an empty object for
// anything that is not an object, here an array.
TEST(ReadJsonFile, GivesAnyKindAndObjectFileOnlyObjects) {
    TempDir temp;
    write_state(temp.file("array.json"), "[1, 2]");
    write_state(temp.file("object.json"), "{\"b\": 1, \"a\": [true]}");
    // A bare NaN is not standard JSON, yet the reader accepts it and yields a float value.
    write_state(temp.file("number.json"), "NaN");

    auto array = read_json_file(temp.file("array.json"));
    ASSERT_TRUE(array.has_value());
    EXPECT_TRUE(array->is_array());
    EXPECT_TRUE(read_json_object_file(temp.file("array.json")).empty());

    auto number = read_json_file(temp.file("number.json"));
    ASSERT_TRUE(number.has_value());
    EXPECT_TRUE(number->is_float());

    JsonObject object = read_json_object_file(temp.file("object.json"));
    ASSERT_EQ(object.size(), 2u);
    // Keys come back in file order, "b" before "a", not sorted.
    EXPECT_EQ(object.entry_at(0).key, "b");
    EXPECT_EQ(object.entry_at(1).key, "a");
}

// A missing file or missing folder gives an empty object to fill. An array, invalid or empty text,
// or a directory is an error instead, so unreadable contents are never taken for an empty object.
TEST(ReadJsonObjectForUpdate, OnlyAMissingFileCountsAsEmpty) {
    TempDir temp;
    write_state(temp.file("object.json"), "{\"b\": 1, \"a\": 2}");
    write_state(temp.file("array.json"), "[1, 2]");
    write_state(temp.file("invalid.json"), "{\"a\": ");
    write_state(temp.file("latin1.json"), "{\"caf\xE9\": 1}");
    write_state(temp.file("empty.json"), "");
    write_state(temp.file("folder/inner.json"), "{}");

    auto object = read_json_object_for_update(temp.file("object.json"));
    ASSERT_TRUE(object.has_value());
    // The compact dump keeps the order read from the file, "b" then "a".
    EXPECT_EQ(json_dumps_compact(JsonValue(*object)), "{\"b\": 1, \"a\": 2}");

    for (const char* name : {"missing.json", "no-folder/x.json"}) {
        auto missing = read_json_object_for_update(temp.file(name));
        ASSERT_TRUE(missing.has_value()) << name;
        EXPECT_TRUE(missing->empty()) << name;
    }

    // Every refused case returns the same message, whatever the cause.
    for (const char* name : {"array.json", "invalid.json", "latin1.json", "empty.json", "folder"}) {
        auto refused = read_json_object_for_update(temp.file(name));
        ASSERT_FALSE(refused.has_value()) << name;
        EXPECT_EQ(refused.error(), (CommandError{CommandErrorKind::Error, "Could not safely write local state."}))
            << name;
    }
}

// The expected text shows two-space indentation, one array element per line, an empty object kept
// as {}, and non-ASCII bytes written through unescaped.
TEST(WriteJsonFileAtomic, IndentedWithNonAsciiKept) {
    TempDir temp;
    JsonObject object;
    json_object_insert(object, "name", JsonValue("caf\xC3\xA9 \xE2\x9C\x93"));
    json_object_insert(object, "list", JsonValue(JsonArray{JsonValue(1), JsonValue(2.5)}));
    json_object_insert(object, "empty", JsonValue(JsonObject{}));
    // A missing folder is made (owner-only).
    const std::string path = temp.file("state/session_context.json");
    auto written = write_json_file_atomic(path, JsonValue(std::move(object)));
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(testing::read_test_file(path),
              "{\n  \"name\": \"caf\xC3\xA9 \xE2\x9C\x93\",\n  \"list\": [\n    1,\n    2.5\n  ],\n  \"empty\": {}\n}");
    // The "state" folder did not exist before the write; it is created owner-only.
    EXPECT_TRUE(testing::is_owner_only(temp.file("state")));
    // Nothing is left beside it but the file itself.
    EXPECT_EQ(list_dir(temp.file("state")), std::vector<std::string>{"session_context.json"});

    // Replacing keeps the file whole and readable.
    ASSERT_TRUE(write_json_file_atomic(path, JsonValue(JsonArray{})).has_value());
    // The replacement may be a different JSON kind; the old object is fully gone and no trailing
    // newline is added.
    EXPECT_EQ(testing::read_test_file(path), "[]");
}

// Two failures are covered: a plain file sitting where the parent folder must be, and a target
// path that is already a directory.
TEST(WriteJsonFileAtomic, FailureIsAnErrorAndKeepsNoTemporaryFile) {
    TempDir temp;
    write_state(temp.file("blocker"), "a file where a folder should be");
    auto written = write_json_file_atomic(temp.file("blocker/update.json"), JsonValue(JsonObject{}));
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), (CommandError{CommandErrorKind::Error, "Could not safely write local state."}));

    // A target that is a folder cannot be replaced: the old one stays and no
    // temporary file is left.
    ASSERT_TRUE(write_file_atomic(temp.file("state/cursors.json/inner"), "x").has_value());
    auto over_folder = write_json_file_atomic(temp.file("state/cursors.json"), JsonValue(1));
    ASSERT_FALSE(over_folder.has_value());
    // The listing holds only the directory, so the failed replace left no temporary file beside
    // it.
    EXPECT_EQ(list_dir(temp.file("state")), std::vector<std::string>{"cursors.json"});
}

// On an existing file, persist_state_file succeeds and leaves the bytes unchanged. A missing file,
// a missing folder or a directory each give the same error, and nothing is created.
TEST(PersistStateFile, FlushesAnExistingFileAndCreatesNothing) {
    TempDir temp;
    write_state(temp.file("state/handoffs.json"), "{\"a\": 1}");
    ASSERT_TRUE(persist_state_file(temp.file("state/handoffs.json")).has_value());
    // The contents stay as they were.
    EXPECT_EQ(testing::read_test_file(temp.file("state/handoffs.json")), "{\"a\": 1}");

    const CommandError refused{CommandErrorKind::Error, "Could not persist capture delivery state."};
    write_state(temp.file("state/folder/inner.json"), "{}");
    for (const std::string& path : {temp.file("state/missing.json"), temp.file("missing-folder/cursors.json"),
                                    temp.file("state/folder")}) {
        auto persisted = persist_state_file(path);
        ASSERT_FALSE(persisted.has_value()) << path;
        EXPECT_EQ(persisted.error(), refused) << path;
    }
    // A missing file is never made by the flush.
    EXPECT_FALSE(path_exists(temp.file("state/missing.json")));
    // The missing parent folder is not created either.
    EXPECT_FALSE(path_exists(temp.file("missing-folder")));
}

}  // namespace
}  // namespace quorvanel
