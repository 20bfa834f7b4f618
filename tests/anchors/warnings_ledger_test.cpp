/*
 * Tests the edit-warnings ledger: one JSON file for each session key and repository, kept under
 * warnings/ in the state folder. Loading keeps a stored object only when its epoch equals the
 * session record's epoch; any other content loads as {"files": {}}. Each write takes the state
 * lock, applies its change to the reloaded ledger and stamps the current epoch. A write succeeds
 * without writing when the session record is no longer current, and it returns lock or write
 * failures while leaving the file as it was. LedgerHarness prepares a current record under "k1".
 * Two processes then write one ledger concurrently to show that no entry is lost.
 */
#include "anchors/warnings_ledger.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/core.hpp"
#include "base/pypath.hpp"
#include "base/safe_files.hpp"
#include "base/state_files.hpp"
#include "hooks/session_context.hpp"
#include "hooks/session_fixture.hpp"
#include "support/test_in_another_process.hpp"
#include "support/fake_context.hpp"
#include "support/process_env.hpp"
#include "support/temp_dir.hpp"

namespace quorvanel {
namespace {

using testing::kEpoch;
using testing::kNow;
using testing::make_sign_in;
using testing::parse_json;
using testing::record_json;
using testing::FakeContext;
using testing::SessionHarness;

constexpr const char* kRepository = "github.com/acme/shop";
// A second epoch, distinct from kEpoch, used to check that a ledger stamped with another epoch is
// discarded.
constexpr const char* kOtherEpoch = "12345678-1234-4234-8234-123456789abc";

// Builds a ledger session without going through the session store. The repository may be null,
// which gives its own ledger path.
LedgerSession make_session(std::optional<std::string> repository = std::string(kRepository),
                           std::string key = "k1", std::string epoch = kEpoch) {
    LoadedSessionContext loaded;
    loaded.session.record = SessionContext{std::move(key), std::move(epoch), {}};
    loaded.repository = std::move(repository);
    return loaded;
}

// A fake context whose session_context.json holds a current record under
// "k1" with kEpoch, and helpers for the ledger of that record.
struct LedgerHarness : SessionHarness {
    // Uses the same key and epoch as the record written by the constructor, so writes through this
    // session count as current.
    LedgerSession session = make_session();

    // The record is dated ten seconds before kNow, so it is still current at the harness clock.
    LedgerHarness() { write_file_text(R"({"k1": )" + record_json(kEpoch, kNow - 10) + "}"); }

    // The harness session always has a record, so a path exists and can be dereferenced.
    std::string ledger_path() { return *edit_warnings_ledger_path(fake.context(), session); }
    void write_ledger_text(const std::string& text) {
        ASSERT_TRUE(write_file_atomic(ledger_path(), text).has_value());
    }
    std::string ledger_text() { return testing::read_test_file(ledger_path()); }
    // The stored ledger as compact JSON, members in their stored order.
    std::string stored() {
        // Reads the raw file rather than loading it, so members that loading would drop, and their
        // order, are compared.
        auto value = read_json_file(ledger_path());
        return value ? json_dumps_compact(*value) : std::string("<none>");
    }
    std::string loaded() { return json_dumps_compact(JsonValue(load_edit_warnings_ledger(fake.context(), session))); }
};

// The JSON text written compactly, so that expectations compare member order too.
std::string compact(const std::string& text) { return json_dumps_compact(parse_json(text)); }

// Puts the epoch member after `rest`. For example, with_epoch("7", "\"a\": 1") gives {"a": 1,
// "epoch": 7}, and an empty rest gives only the epoch.
std::string with_epoch(const std::string& epoch_member, const std::string& rest) {
    return "{" + rest + (rest.empty() ? "" : ", ") + R"("epoch": )" + epoch_member + "}";
}

TEST(EditWarningsLedgerPath, HashesTheSessionKeyWithTheRepositoryOrNull) {
    FakeContext fake;
    // The ledger name is v3- followed by a SHA-256 hex digest of the session key with the
    // repository or null. A non-ASCII repository is hashed as raw UTF-8 rather than as escapes.
    const std::string folder = normalize_path(fake.state_dir()) + "/warnings/v3-";
    struct Case {
        const char* name;
        std::optional<std::string> repository;
        const char* digest;
    };
    const std::vector<Case> cases = {
        {"no repository", std::nullopt, "f0125a650aada2a94b6dd30b6d7481f654f7135ebf23d93c4d182013c7df1d26"},
        {"a repository", std::string(kRepository), "a74d3a5b7889247e89909a79ec0f9f108949c4b9bd15c4afa94290ff32c2d2f8"},
        {"non-ASCII kept unescaped", std::string("git.example/\xC3\xA9quipe/d\xC3\xA9p\xC3\xB4t"),
         "469f0468cbe02731f0225039e5c1042f524f7be630cd82a8bea1960569ad0862"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(edit_warnings_ledger_path(*fake, make_session(c.repository)),
                  std::optional<std::string>(folder + c.digest + ".json"))
            << c.name;
    }
    // Without a session there is no ledger path at all.
    EXPECT_FALSE(edit_warnings_ledger_path(*fake, std::nullopt));
}

TEST(LoadEditWarningsLedger, KeepsOnlyAnObjectOfTheSessionsEpoch) {
    const std::string epoch = std::string("\"") + kEpoch + "\"";
    const std::string files = R"("files": {"src/a.py": {"digest": "0123456789abcdef", "reedited": true}})";
    struct Case {
        const char* name;
        std::optional<std::string> file;  // none: no ledger file
        std::string expected;
    };
    // A stored object of the current epoch is kept as it is, order and extra members included, and
    // gains an empty files member only when files is absent. A files array survives loading.
    // Another epoch, a non-string or missing epoch, a non-object and unparsable text all load as
    // {"files": {}}.
    const std::vector<Case> cases = {
        {"no file", std::nullopt, R"({"files": {}})"},
        {"same epoch", with_epoch(epoch, files + R"(, "scanned_bytes": 12)"),
         with_epoch(epoch, files + R"(, "scanned_bytes": 12)")},
        {"same epoch, no files", R"({"epoch": ")" + std::string(kEpoch) + R"(", "signed_out_said": true})",
         R"({"epoch": ")" + std::string(kEpoch) + R"(", "signed_out_said": true, "files": {}})"},
        {"same epoch, files an array", with_epoch(epoch, R"("files": ["src/a.py"])"),
         with_epoch(epoch, R"("files": ["src/a.py"])")},
        {"another epoch", with_epoch(std::string("\"") + kOtherEpoch + "\"", files), R"({"files": {}})"},
        {"epoch a number", with_epoch("7", files), R"({"files": {}})"},
        {"epoch null", with_epoch("null", files), R"({"files": {}})"},
        {"no epoch", "{" + files + "}", R"({"files": {}})"},
        {"an empty array", "[]", R"({"files": {}})"},
        {"invalid JSON", R"({"files": {)", R"({"files": {}})"},
        {"a string", R"("files")", R"({"files": {}})"},
    };
    for (const Case& c : cases) {
        LedgerHarness h;
        if (c.file) h.write_ledger_text(*c.file);
        EXPECT_EQ(h.loaded(), compact(c.expected)) << c.name;
    }
    // Without a session record there is nothing to load.
    LedgerHarness h;
    EXPECT_EQ(json_dumps_compact(JsonValue(load_edit_warnings_ledger(h.context(), std::nullopt))), R"({"files": {}})");
}

TEST(LedgerFilesObject, ReplacesAMissingOrForeignFilesMember) {
    // A missing files member, or one holding an array or a string, is replaced by an empty object,
    // and the returned reference fills that object.
    for (const char* text : {R"({"epoch": "e"})", R"({"epoch": "e", "files": ["a"]})", R"({"files": "x", "epoch": "e"})"}) {
        EditWarningsLedger ledger = parse_json(text).as_object();
        json_object_insert(ledger_files_object(ledger), "p", JsonValue(1));
        EXPECT_EQ(json_dumps_compact(*json_object_get(ledger, "files")), R"({"p": 1})") << text;
    }
    // An existing files object is returned as it is, with its one member.
    EditWarningsLedger ledger = parse_json(R"({"files": {"a": 1}})").as_object();
    EXPECT_EQ(ledger_files_object(ledger).size(), 1u);
}

TEST(EditWarningsLedgerWrites, ApplyTheirChangeToTheReloadedLedgerAndStampTheEpoch) {
    using Write = std::function<Expected<void, CommandError>(LedgerHarness&)>;
    const std::string path = "src/a.py";
    // Each functor performs one kind of write. record_presence_said applies whichever LedgerWrite
    // it is given: entry, presence or signed-out.
    const Write reedited = [&](LedgerHarness& h) { return mark_file_reedited(h.context(), h.session, path, h.clock); };
    const Write entry = [&](LedgerHarness& h) {
        return set_ledger_file_key(h.context(), h.session, path,
                                   parse_json(R"({"digest": "fedcba9876543210", "moment": "read", "numbers": [4]})").as_object(),
                                   h.clock);
    };
    const Write entry_write = [&](LedgerHarness& h) {
        return record_presence_said(h.context(), LedgerWrite::entry_write(path, parse_json(R"({"shown": [4]})").as_object()),
                                    h.session, h.clock);
    };
    const Write presence = [&](LedgerHarness& h) {
        return record_presence_said(h.context(), LedgerWrite::presence_write(path), h.session, h.clock);
    };
    const Write signed_out = [](LedgerHarness& h) {
        return record_presence_said(h.context(), LedgerWrite::signed_out_write(), h.session, h.clock);
    };

    const std::string epoch = std::string("\"") + kEpoch + "\"";
    const std::string old_entry = R"({"digest": "0123456789abcdef", "reedited": true, "cited": true, "presence": true})";
    const std::string two_files = R"("files": {"src/a.py": )" + old_entry + R"(, "src/b.py": {"moment": "after_edit"}})";
    struct Case {
        const char* name;
        std::optional<std::string> before;  // none: no ledger file yet
        Write write;
        std::string after;
    };
    // A first write puts files before epoch. An entry write replaces the whole entry in place. A
    // re-edit mark touches only an object entry. Presence is added to an object entry, appends a
    // new path at the end, and skips a string entry. Signed-out adds signed_out_said after epoch.
    const std::vector<Case> cases = {
        {"first write: files, then epoch", std::nullopt, entry,
         R"({"files": {"src/a.py": {"digest": "fedcba9876543210", "moment": "read", "numbers": [4]}}, "epoch": )" + epoch + "}"},
        {"an entry write replaces the whole entry in its place", with_epoch(epoch, two_files), entry_write,
         with_epoch(epoch, R"("files": {"src/a.py": {"shown": [4]}, "src/b.py": {"moment": "after_edit"}})")},
        {"re-edit mark on an entry",
         with_epoch(epoch, R"("files": {"src/a.py": {"digest": "0123456789abcdef"}}, "scanned_bytes": 40)"), reedited,
         with_epoch(epoch, R"("files": {"src/a.py": {"digest": "0123456789abcdef", "reedited": true}}, "scanned_bytes": 40)")},
        {"re-edit mark without an entry refreshes only the epoch", with_epoch(epoch, R"("files": {"src/b.py": {}})"),
         reedited, with_epoch(epoch, R"("files": {"src/b.py": {}})")},
        {"re-edit mark on a string entry", with_epoch(epoch, R"("files": {"src/a.py": "x"})"), reedited,
         with_epoch(epoch, R"("files": {"src/a.py": "x"})")},
        {"presence for a new path goes to the end", with_epoch(epoch, R"("files": {"src/b.py": {}})"), presence,
         with_epoch(epoch, R"("files": {"src/b.py": {}, "src/a.py": {"presence": true}})")},
        {"presence on an entry", with_epoch(epoch, R"("files": {"src/a.py": {"moment": "read"}})"), presence,
         with_epoch(epoch, R"("files": {"src/a.py": {"moment": "read", "presence": true}})")},
        {"presence on a string entry changes nothing", with_epoch(epoch, R"("files": {"src/a.py": "x"})"), presence,
         with_epoch(epoch, R"("files": {"src/a.py": "x"})")},
        {"signed out", with_epoch(epoch, two_files), signed_out,
         "{" + two_files + R"(, "epoch": )" + epoch + R"(, "signed_out_said": true})"},
        {"files an array: an entry write replaces it", with_epoch(epoch, R"("files": ["src/b.py"])"), entry_write,
         with_epoch(epoch, R"("files": {"src/a.py": {"shown": [4]}})")},
        {"files an array: a presence write replaces it", with_epoch(epoch, R"("files": ["src/b.py"])"), presence,
         with_epoch(epoch, R"("files": {"src/a.py": {"presence": true}})")},
        {"files an array: a re-edit mark empties it", with_epoch(epoch, R"("files": ["src/b.py"])"), reedited,
         with_epoch(epoch, R"("files": {})")},
        {"files an array: a signed-out write leaves it", with_epoch(epoch, R"("files": ["src/b.py"])"), signed_out,
         R"({"files": ["src/b.py"], "epoch": )" + epoch + R"(, "signed_out_said": true})"},
        {"files a string: a presence write replaces it", with_epoch(epoch, R"("files": "src/b.py")"), presence,
         with_epoch(epoch, R"("files": {"src/a.py": {"presence": true}})")},
        {"a ledger of another epoch is replaced entirely",
         with_epoch(std::string("\"") + kOtherEpoch + "\"", two_files + R"(, "scanned_bytes": 900, "signed_out_said": true)"),
         presence, R"({"files": {"src/a.py": {"presence": true}}, "epoch": )" + epoch + "}"},
        {"an empty array is replaced", std::string("[]"), signed_out,
         R"({"files": {}, "epoch": )" + epoch + R"(, "signed_out_said": true})"},
        {"invalid JSON is replaced", std::string("{\"files\": "), reedited, R"({"files": {}, "epoch": )" + epoch + "}"},
    };
    // When files is not an object, entry, presence and re-edit writes make it one, while
    // signed-out writes leave it. A ledger of another epoch, a non-object or unparsable text is
    // rebuilt from nothing.
    for (const Case& c : cases) {
        LedgerHarness h;
        if (c.before) h.write_ledger_text(*c.before);
        auto result = c.write(h);
        ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message;
        // Compares the stored text, so member order is checked and not only content.
        EXPECT_EQ(h.stored(), compact(c.after)) << c.name;
    }
}

TEST(EditWarningsLedgerWrites, WriteNothingWithoutACurrentSessionRecordAndStillSucceed) {
    // The real store makes the record; a new start of the session replaces
    // its epoch under the ledger's holder, and a removal drops it.
    const SignIn sign_in = make_sign_in("https://q.example", "t1");
    struct Case {
        const char* name;
        std::function<void(SessionHarness&, const LoadedSessionContext&)> outdate;
    };
    // There are three ways the loaded record stops being current. Starting with "clear" gives the
    // key a new epoch, removal deletes the record, and moving the clock past 604800 s (a week)
    // plus 10 s ages it out.
    const std::vector<Case> cases = {
        {"the session was cleared (a new epoch)",
         [](SessionHarness& h, const LoadedSessionContext&) {
             auto start = start_session_context(h.context(), std::string("s1"), std::string("clear"), NewEpochOnStart::No, h.clock);
             ASSERT_EQ(start.records.size(), 1u);
         }},
        {"the record was removed",
         [](SessionHarness& h, const LoadedSessionContext& loaded) {
             remove_session_records({loaded.session.record}, h.context());
             ASSERT_TRUE(h.file().empty());
         }},
        {"the record is more than a week old",
         [](SessionHarness& h, const LoadedSessionContext&) { h.epoch_now = kNow + 604800.0 + 10.0; }},
    };
    for (const Case& c : cases) {
        SessionHarness h;
        h.save_sign_ins({sign_in});
        // Loading creates the "s1" record in the store. The first presence write therefore lands
        // and leaves a baseline file to compare against.
        auto loaded = load_session_context(h.context(), "s1", sign_in, std::string(kRepository), h.clock);
        ASSERT_TRUE(loaded) << c.name;
        const std::string path = *edit_warnings_ledger_path(h.context(), loaded);
        ASSERT_TRUE(record_presence_said(h.context(), LedgerWrite::presence_write("src/a.py"), loaded, h.clock).has_value());
        const std::string before = testing::read_test_file(path);
        ASSERT_NE(before.find("presence"), std::string::npos) << c.name;

        c.outdate(h, *loaded);
        // After outdating, every kind of write still reports success but leaves the file byte for
        // byte as before.
        EXPECT_TRUE(mark_file_reedited(h.context(), loaded, "src/a.py", h.clock).has_value()) << c.name;
        EXPECT_TRUE(set_ledger_file_key(h.context(), loaded, "src/b.py", JsonObject{}, h.clock).has_value()) << c.name;
        for (const LedgerWrite& write : {LedgerWrite::presence_write("src/c.py"), LedgerWrite::signed_out_write(),
                                         LedgerWrite::entry_write("src/d.py", JsonObject{})}) {
            EXPECT_TRUE(record_presence_said(h.context(), write, loaded, h.clock).has_value()) << c.name;
        }
        EXPECT_EQ(testing::read_test_file(path), before) << c.name;
    }

    // No session record at all: success, and not even the folder is made.
    SessionHarness h;
    EXPECT_TRUE(record_presence_said(h.context(), LedgerWrite::signed_out_write(), std::nullopt, h.clock).has_value());
    EXPECT_TRUE(mark_file_reedited(h.context(), std::nullopt, "src/a.py", h.clock).has_value());
    // A write without a session returns before any directory is created.
    EXPECT_FALSE(std::filesystem::exists(h.fake.state_path("warnings")));
}

// One session key with three repositories, one of them null, gives three separate ledgers with the
// same epoch. Each load sees only its own write.
TEST(EditWarningsLedgerWrites, EachRepositoryOfASessionHasItsOwnLedger) {
    LedgerHarness h;
    const LedgerSession other = make_session(std::string("github.com/acme/other"));
    const LedgerSession none = make_session(std::nullopt);
    ASSERT_TRUE(set_ledger_file_key(h.context(), h.session, "a.py", JsonObject{}, h.clock).has_value());
    ASSERT_TRUE(set_ledger_file_key(h.context(), other, "b.py", JsonObject{}, h.clock).has_value());
    ASSERT_TRUE(record_presence_said(h.context(), LedgerWrite::signed_out_write(), none, h.clock).has_value());
    auto files_of = [&](const LedgerSession& session) {
        return json_dumps_compact(JsonValue(load_edit_warnings_ledger(h.context(), session)));
    };
    const std::string epoch = std::string("\"") + kEpoch + "\"";
    EXPECT_EQ(files_of(h.session), compact(R"({"files": {"a.py": {}}, "epoch": )" + epoch + "}"));
    EXPECT_EQ(files_of(other), compact(R"({"files": {"b.py": {}}, "epoch": )" + epoch + "}"));
    EXPECT_EQ(files_of(none), compact(R"({"files": {}, "epoch": )" + epoch + R"(, "signed_out_said": true})"));
}

TEST(EditWarningsLedgerWrites, LockAndWriteFailuresAreReturnedAndTheLedgerKept) {
    {
        LedgerHarness h;
        h.write_ledger_text(with_epoch(std::string("\"") + kEpoch + "\"", R"("files": {"a.py": {}})"));
        const std::string before = h.ledger_text();
        // A plain file where the locks folder belongs makes taking the lock fail.
        ASSERT_TRUE(write_file_atomic(h.fake.state_path("locks"), "x").has_value());
        auto result = mark_file_reedited(h.context(), h.session, "a.py", h.clock);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message, "Could not safely lock local state.");
        // The failed write leaves the ledger text untouched.
        EXPECT_EQ(h.ledger_text(), before);
    }
    {
        // The ledger's place is taken by a folder: it cannot be replaced.
        LedgerHarness h;
        std::filesystem::create_directories(h.ledger_path() + "/inside");
        auto result = record_presence_said(h.context(), LedgerWrite::signed_out_write(), h.session, h.clock);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message, "Could not safely write local state.");
        // The folder at the ledger's place is still there after the failure.
        EXPECT_TRUE(std::filesystem::is_directory(h.ledger_path() + "/inside"));
    }
}

// ---- Hook-like writers in two processes -------------------------------------------------------

constexpr const char* kChildFolder = "QV_LEDGER_CHILD_FOLDER";
// Each process writes this many paths, so the shared ledger must end with twice as many entries.
constexpr int kWritesPerProcess = 15;
// Both processes use this sign-in with the same session id, so they load the same record and
// therefore write the same ledger file.
const SignIn kSharedSignIn = make_sign_in("https://q.example", "shared-token");

// Writes its own paths one by one, and after each write loads the ledger as a
// reader would and checks that none of its earlier paths went missing.
void write_paths(SystemContext& context, const std::string& owner) {
    auto loaded = load_session_context(context, "shared-session", kSharedSignIn, std::string(kRepository));
    ASSERT_TRUE(loaded) << owner;
    for (int i = 0; i < kWritesPerProcess; ++i) {
        const std::string path = owner + "/" + std::to_string(i) + ".py";
        JsonObject entry;
        json_object_insert(entry, "numbers", JsonValue(JsonArray{JsonValue(i)}));
        ASSERT_TRUE(set_ledger_file_key(context, loaded, path, entry).has_value()) << path;
        // The entry write and the presence write are separate updates. The final check that every
        // entry has both numbers and presence shows the second write kept the first.
        ASSERT_TRUE(record_presence_said(context, LedgerWrite::presence_write(path), loaded).has_value()) << path;
        const EditWarningsLedger ledger = load_edit_warnings_ledger(context, loaded);
        const JsonValue* files = json_object_get(ledger, "files");
        ASSERT_TRUE(files != nullptr && files->is_object()) << path;
        // A lost update would show here: an earlier path of this process would be missing after
        // the other process wrote.
        for (int j = 0; j <= i; ++j) {
            EXPECT_NE(json_object_get(files->as_object(), owner + "/" + std::to_string(j) + ".py"), nullptr) << owner << j;
        }
    }
}

TEST(EditWarningsLedgerBetweenProcessesChild, WritesItsOwnPaths) {
    auto folder = testing::get_process_env(kChildFolder);
    // When run directly the test is skipped. Only the parent's ChildTest runs it, with the folder
    // set in kChildFolder.
    if (!folder) GTEST_SKIP() << "runs only as the child of EditWarningsLedgerBetweenProcesses";
    SystemContext context;
    // Points the child's state into the parent's folder, so both processes share the session
    // records, the locks and the ledger.
    env_set(context, "QUORVANEL_STATE", *folder + "/state/cursors.json");
    // The child announces that it is ready and then waits for "go", so both processes write during
    // the same window.
    testing::write_test_file(*folder + "/child-ready", "yes");
    ASSERT_TRUE(testing::wait_for_file(*folder + "/go"));
    write_paths(context, "child");
}

TEST(EditWarningsLedgerBetweenProcesses, NoWriterLosesTheOthersEntries) {
    FakeContext fake;
    const std::string folder = fake.root();
    // The session's record exists before either process writes.
    auto loaded = load_session_context(*fake, "shared-session", kSharedSignIn, std::string(kRepository));
    ASSERT_TRUE(loaded);
    // Runs this test binary's child test in another process, passing the folder through
    // kChildFolder.
    testing::ChildTest child("EditWarningsLedgerBetweenProcessesChild.WritesItsOwnPaths", kChildFolder, folder);
    const bool ready = testing::wait_for_file(folder + "/child-ready");
    // "go" is written even when the wait failed, but the parent writes its own paths only if the
    // child reported ready.
    testing::write_test_file(folder + "/go", "yes");
    if (ready) write_paths(*fake, "parent");
    // The child is finished before any assertion can end the test early.
    auto result = child.finish();
    ASSERT_TRUE(ready) << "the child process did not start";
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->exit_code, 0) << result->standard_output;

    const EditWarningsLedger ledger = load_edit_warnings_ledger(*fake, loaded);
    const JsonValue* files = json_object_get(ledger, "files");
    ASSERT_TRUE(files != nullptr && files->is_object());
    // Fifteen paths from each process make 30 entries, each needing both its numbers and presence.
    EXPECT_EQ(files->as_object().size(), static_cast<std::size_t>(2 * kWritesPerProcess));
    for (const JsonEntry& entry : files->as_object()) {
        EXPECT_EQ(json_dumps_compact(*json_object_get(entry.value.as_object(), "presence")), "true") << entry.key;
        EXPECT_NE(json_object_get(entry.value.as_object(), "numbers"), nullptr) << entry.key;
    }
}

}  // namespace
}  // namespace quorvanel
