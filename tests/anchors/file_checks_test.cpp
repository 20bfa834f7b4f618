// The tool hook's look at each touched file, run in-process over one
// repository whose root and remote are kept in `roots.json`, so that no git
// run is needed (the decisions name no commit).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "anchors/file_checks.hpp"
#include "hooks/repo_roots.hpp"
#include "anchors/service_warnings.hpp"
#include "anchors/warnings_ledger.hpp"
#include "base/crypto.hpp"
#include "base/pypath.hpp"
#include "base/state_files.hpp"
#include "hooks/session_fixture.hpp"
#include "service/routing.hpp"
#include "support/fake_context.hpp"
#include "support/temp_dir.hpp"

namespace quorvanel {
namespace {

using testing::FakeContext;
using testing::kNow;
using testing::make_sign_in;
using testing::parse_json;

// The remote stored in roots.json and the key of the anchors entry. It is also the record key in
// edit_checks.json and the --remote of a sync.
constexpr const char* kIdentity = "github.com/acme/shop";

// D-7 names src/app.py, D-9 the folder src/.
const char* const kDecisions = R"([
    {"number": 7, "paths": ["src/app.py"], "area": "Storage", "question": "Which database?"},
    {"number": 9, "paths": ["src/"], "question": "Layout?"}])";

// Each argument is spliced in as raw JSON text, so tests can pass wrong types such as captured "0"
// or decisions as an object. fetched defaults to kNow, which makes the index age 0.
std::string index_json(const std::string& digest = "\"abc\"", const std::string& captured = "true",
                       const std::string& decisions = kDecisions,
                       const std::string& presence = R"(["src/news.py"])", double fetched = kNow) {
    return R"({"captured": )" + captured + R"(, "repository": "github.com/acme/shop", "digest": )" + digest +
           R"(, "decisions": )" + decisions + R"(, "presence": )" + presence +
           R"(, "fetched": )" + py_float_repr_json(fetched) + "}";
}

// A repository with src/app.py, src/other.py and src/news.py, its root and
// remote kept in roots.json, one sign-in with the repository's index.
struct Session {
    FakeContext fake;
    double epoch = kNow;
    // The steady clock is real while the wall-clock time comes from epoch. The lambda reads epoch
    // through this, so a Session must stay where it was built.
    ServiceClock clock{[] { return SteadyClock::now(); }, [this] { return epoch; }};
    SignIn sign_in = make_sign_in("https://q.example", "t1", "acme");
    std::string repo;

    // roots.json is keyed by the nearest existing folder of src/app.py. It maps that folder to the
    // repository root and kIdentity. A lookup then finds the root without running git.
    Session() {
        std::filesystem::create_directories(std::filesystem::path(fake.root() + "/repo/src"));
        for (const char* name : {"app.py", "other.py", "news.py"}) {
            testing::write_test_file(fake.root() + "/repo/src/" + name, "x = 1\n");
        }
        // The repository path in the form the code under test resolves, so that FileCheck::path
        // can be made relative to it.
        repo = real_path_join(fake->working_folder, fake.root() + "/repo");
        JsonObject roots;
        json_object_insert(roots, nearest_existing_folder(*fake, file("src/app.py")),
                           parse_json(R"({"root": )" + json_dumps_compact(json_string(repo)) + R"(, "remote": ")" +
                                      kIdentity + R"(", "at": )" + py_float_repr_json(kNow) + "}"));
        EXPECT_TRUE(write_json_file_atomic(fake.state_path("roots.json"), JsonValue(std::move(roots))).has_value());
        set_index(index_json());
    }

    std::string file(const std::string& relative) const { return repo + "/" + relative; }

    // Replaces anchors.json as a whole, keyed by the sign-in and repository. Any earlier index is
    // gone.
    void set_index(const std::string& entry) {
        JsonObject anchors;
        json_object_insert(anchors, sign_in_repository_key(sign_in, kIdentity), parse_json(entry));
        ASSERT_TRUE(write_json_file_atomic(fake.state_path("anchors.json"), JsonValue(std::move(anchors))).has_value());
    }

    Expected<std::vector<FileCheck>, CommandError> run(const std::vector<FileTarget>& targets, bool pre_tool = false,
                                                      const std::string& tool = "Edit",
                                                      const JsonValue* response = nullptr) {
        // pre_tool set means the check runs before the tool, where only written targets count.
        ToolCallFacts call{tool, "session-1", response, pre_tool};
        return run_file_checks(*fake, targets, call, {sign_in}, clock);
    }

    // One file checked and its check returned (none when it yields nothing).
    std::optional<FileCheck> check(const std::string& relative, bool written, bool pre_tool = false) {
        // Each call is one target, marked as written or only read.
        auto checks = run({{file(relative), written}}, pre_tool);
        EXPECT_TRUE(checks.has_value());
        if (!checks || checks->empty()) return std::nullopt;
        EXPECT_EQ(checks->size(), 1u);
        return checks->front();
    }

    // What the hook records once the service's warning has been delivered.
    void deliver(const FileCheck& check, const std::string& warning) {
        // Delivering the warning writes its ledger entry and the presence said. Later checks
        // compare against what was recorded here.
        const JsonValue parsed = parse_json(warning);
        WarningPart part = edit_warnings_text(*fake, check, parsed.as_object(), "text", "Edit", "session-1");
        ASSERT_TRUE(part.ledger_write.has_value());
        ASSERT_TRUE(record_presence_said(*fake, *part.ledger_write, part.session, clock).has_value());
    }

    // The repository's counter record in edit_checks.json, compact.
    std::string counters() {
        const JsonObject file = read_json_object_file(fake.state_path("edit_checks.json"));
        const JsonValue* record = json_object_get(file, kIdentity);
        if (record == nullptr) return "<none>";
        JsonObject kept;
        for (const char* key : {"counters", "reedited", "broad"}) {
            if (const JsonValue* value = json_object_get(record->as_object(), key)) json_object_insert(kept, key, *value);
        }
        return json_dumps_compact(JsonValue(std::move(kept)));
    }

    JsonValue ledger_files() {
        // load_session_context gets a local copy of the sign-in, so the Session's own sign_in is
        // left as it was.
        SignIn copy = sign_in;
        auto session = load_session_context(*fake, "session-1", copy, std::string(kIdentity), clock);
        EditWarningsLedger ledger = load_edit_warnings_ledger(*fake, session);
        return JsonValue(ledger_files_object(ledger));
    }
};

// The JSON text written compactly, so that expectations compare member order too.
std::string compact(const std::string& text) { return json_dumps_compact(parse_json(text)); }

std::vector<std::int64_t> numbers_of(const std::vector<AnchorMatch>& matches) {
    std::vector<std::int64_t> numbers;
    for (const AnchorMatch& match : matches) numbers.push_back(match.number);
    return numbers;
}

TEST(FileChecks, AReadAnEditAndTheSameEditAgainAreEachCountedWhereTheyHappen) {
    Session s;
    // A read of src/other.py: D-9 only.
    auto read = s.check("src/other.py", false);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->moment, "read");
    EXPECT_EQ(numbers_of(read->matches), (std::vector<std::int64_t>{9}));
    EXPECT_TRUE(read->in_context.empty());
    EXPECT_EQ(read->repository, kIdentity);
    EXPECT_EQ(read->path, "src/other.py");
    EXPECT_EQ(read->index_age_s, std::optional<std::int64_t>(0));
    ASSERT_TRUE(read->ledger_entry.has_value());
    // The ledger digest covers the matches together with the index digest "abc". at is the wall
    // clock kNow.
    EXPECT_EQ(json_dumps_compact(JsonValue(*read->ledger_entry)),
              compact(R"({"digest":")" + short_json_digest(read->matches, "abc") +
                      R"(","index_digest":"abc","moment":"read","at":1700000000.0,"numbers":[9]})"));
    EXPECT_EQ(s.counters(), compact(R"({"counters":{"reads_checked":1,"reads_matched":1},"reedited":[],"broad":[]})"));
    s.deliver(*read, R"({"id": "w0", "lines": [9]})");

    // An edit of src/app.py: D-9 is already in context, D-7 is news.
    auto edit = s.check("src/app.py", true);
    ASSERT_TRUE(edit.has_value());
    EXPECT_EQ(edit->moment, "after_edit");
    EXPECT_EQ(numbers_of(edit->matches), (std::vector<std::int64_t>{7, 9}));
    EXPECT_EQ(edit->in_context, (std::vector<std::int64_t>{9}));
    ASSERT_EQ(edit->decisions.size(), 2u);
    EXPECT_EQ(json_as_int(json_object_get(edit->decisions[0].as_object(), "number")), 7);
    s.deliver(*edit, R"({"id": "w1", "full": [7], "in_context": [9]})");

    // The same edit again: a repeat, and a re-edit after the warning w1.
    auto again = s.check("src/app.py", true);
    EXPECT_FALSE(again.has_value());
    const std::string after_reedit = compact(
        R"({"counters":{"reads_checked":1,"reads_matched":1,"edits_checked":2,"edits_matched":2,"repeats":1},)"
        R"("reedited":["w1"],"broad":[]})");
    EXPECT_EQ(s.counters(), after_reedit);
    const JsonValue files = s.ledger_files();
    const JsonValue* app = json_object_get(files.as_object(), "src/app.py");
    ASSERT_NE(app, nullptr);
    EXPECT_TRUE(json_get_truthy(*app, "reedited") != nullptr);

    // And once more: another repeat, never another re-edit.
    EXPECT_FALSE(s.check("src/app.py", true).has_value());
    // A third identical edit only adds a repeat. "reedited" keeps w1 once.
    EXPECT_EQ(s.counters(), compact(R"({"counters":{"reads_checked":1,"reads_matched":1,"edits_checked":3,"edits_matched":3,)"
                            R"("repeats":2},"reedited":["w1"],"broad":[]})"));
}

// The warning came from a read, not an after_edit, so the edit that follows counts as a repeat and
// nothing is added to "reedited".
TEST(FileChecks, AReEditCountsOnlyAfterAnAfterEditWarning) {
    // The held warning came with a read: editing the file again is no re-edit.
    Session s;
    auto read = s.check("src/app.py", false);
    ASSERT_TRUE(read.has_value());
    s.deliver(*read, R"({"id": "w1", "full": [7, 9]})");
    EXPECT_FALSE(s.check("src/app.py", true).has_value());
    EXPECT_EQ(s.counters(), compact(R"({"counters":{"reads_checked":1,"reads_matched":1,"edits_checked":1,"edits_matched":1,)"
                            R"("repeats":1},"reedited":[],"broad":[]})"));
}

// D-9 was shown with the edit of app.py under digest "abc". The read of other.py therefore finds
// nothing new and counts a repeat. It still stores its own ledger entry, moment "read" with
// numbers [9].
TEST(FileChecks, DecisionsShownForAnotherFileUnderTheSameIndexCountARepeatAndStoreTheEntry) {
    Session s;
    auto edit = s.check("src/app.py", true);
    ASSERT_TRUE(edit.has_value());
    s.deliver(*edit, R"({"id": "w1", "full": [7, 9]})");
    // src/other.py only has D-9, already shown for src/app.py.
    EXPECT_FALSE(s.check("src/other.py", false).has_value());
    EXPECT_EQ(s.counters(), compact(R"({"counters":{"edits_checked":1,"edits_matched":1,"reads_checked":1,"reads_matched":1,)"
                            R"("repeats":1},"reedited":[],"broad":[]})"));
    const JsonValue files = s.ledger_files();
    const JsonValue* other = json_object_get(files.as_object(), "src/other.py");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(json_dumps_compact(*json_object_get(other->as_object(), "numbers")), "[9]");
    EXPECT_EQ(json_dumps_compact(*json_object_get(other->as_object(), "moment")), "\"read\"");

    // A new index digest makes what was shown irrelevant: D-9 is news again.
    s.set_index(index_json("\"def\""));
    auto fresh = s.check("src/other.py", false);
    ASSERT_TRUE(fresh.has_value());
    EXPECT_TRUE(fresh->in_context.empty());
    EXPECT_EQ(numbers_of(fresh->matches), (std::vector<std::int64_t>{9}));
}

TEST(FileChecks, PresenceIsSaidOnPostToolEventsUntilRecordedAndNeverBeforeAnEdit) {
    // news.py lies in src/, so D-9 would match it too; an index without D-9
    // leaves the file with its presence alone.
    Session s;
    // Only D-7 is left, so news.py matches no decision and only its listing in the presence array
    // applies.
    s.set_index(index_json("\"abc\"", "true", R"([{"number": 7, "paths": ["src/app.py"]}])"));
    // Before an edit: nothing, and no presence counted.
    EXPECT_FALSE(s.check("src/news.py", true, true).has_value());
    EXPECT_EQ(s.counters(), compact(R"({"counters":{},"reedited":[],"broad":[]})"));

    // Until presence is recorded, every post-tool read reports it again and counts it again. Such
    // a check has no ledger entry and no matches.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto presence = s.check("src/news.py", false);
        ASSERT_TRUE(presence.has_value());
        EXPECT_TRUE(presence->presence);
        EXPECT_FALSE(presence->ledger_entry.has_value());
        EXPECT_TRUE(presence->matches.empty());
    }
    EXPECT_EQ(s.counters(), compact(R"({"counters":{"reads_checked":2,"presence_matched":2},"reedited":[],"broad":[]})"));
    auto presence = s.check("src/news.py", false);
    ASSERT_TRUE(presence.has_value());
    s.deliver(*presence, R"({"presence": [1, 2]})");
    // After deliver records the presence as said, a further read of news.py yields nothing.
    EXPECT_FALSE(s.check("src/news.py", false).has_value());
}

// An index captured as false or 0, or one whose decisions or presence is not an array, yields no
// checks for any target.
TEST(FileChecks, FilesThatCannotBeCheckedAreSkippedQuietly) {
    struct Case {
        const char* name;
        std::string index;
    };
    const std::vector<Case> cases = {
        {"not captured", index_json("\"abc\"", "false")},
        {"captured as 0", index_json("\"abc\"", "0")},
        {"decisions not an array", index_json("\"abc\"", "true", R"({"number": 7})", "[]")},
        {"presence not an array", index_json("\"abc\"", "true", "[]", R"({"src/news.py": 1})")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        s.set_index(c.index);
        auto checks = s.run({{s.file("src/app.py"), true}, {s.file("src/news.py"), false}});
        ASSERT_TRUE(checks.has_value());
        EXPECT_TRUE(checks->empty());
    }
    // An index that is not captured counts nothing.
    Session s;
    s.set_index(index_json("\"abc\"", "false"));
    ASSERT_TRUE(s.run({{s.file("src/app.py"), true}}).has_value());
    EXPECT_EQ(s.counters(), "<none>");
}

// Eligible targets are taken in order and duplicates are not merged. After a Bash call every
// target is eligible. The first three are app.py (read), other.py (written) and news.py (read).
// That gives reads 2, edits 1, presence 1 and bash 3.
TEST(FileChecks, OnlyTheFirstThreeEligibleTargetsAreExamined) {
    auto targets = [](const Session& s) {
        return std::vector<FileTarget>{{s.file("src/app.py"), false}, {s.file("src/other.py"), true},
                                       {s.file("src/news.py"), false}, {s.file("src/other.py"), true},
                                       {s.file("src/app.py"), true}};
    };
    Session s;
    auto post = s.run(targets(s), false, "Bash");
    ASSERT_TRUE(post.has_value());
    ASSERT_EQ(post->size(), 3u);
    EXPECT_EQ((*post)[2].path, "src/news.py");
    EXPECT_EQ(s.counters(), compact(R"({"counters":{"reads_checked":2,"bash_checked":3,"reads_matched":2,)"
                                    R"("edits_checked":1,"edits_matched":1,"presence_matched":1},)"
                                    R"("reedited":[],"broad":[]})"));

    // Before the tool runs only written targets are eligible: other.py twice, then app.py.
    Session p;
    // Before the tool runs, only written targets are eligible: other.py, other.py again, then
    // app.py. These are "before_edit" checks with no line ranges, and nothing is counted.
    auto pre = p.run(targets(p), true, "Bash");
    ASSERT_TRUE(pre.has_value());
    ASSERT_EQ(pre->size(), 3u);
    EXPECT_EQ((*pre)[0].path, "src/other.py");
    EXPECT_EQ((*pre)[0].moment, "before_edit");
    EXPECT_TRUE((*pre)[0].ranges.empty());
    EXPECT_EQ((*pre)[2].path, "src/app.py");
    EXPECT_EQ(p.counters(), compact(R"({"counters":{},"reedited":[],"broad":[]})"));
}

// The index was fetched 1000 s before epoch, so index_age_s is 1000. Two files of the same
// repository start a single sync, with the remote and the repository root.
TEST(FileChecks, AStaleIndexStartsTheSyncWithTheRemoteAndTheRoot) {
    Session s;
    s.set_index(index_json("\"abc\"", "true", kDecisions, "[]", kNow - 1000));
    // Two files of the repository: one sync.
    auto checks = s.run({{s.file("src/app.py"), true}, {s.file("src/util.py"), true}});
    ASSERT_TRUE(checks.has_value());
    ASSERT_FALSE(checks->empty());
    EXPECT_EQ(checks->front().index_age_s, std::optional<std::int64_t>(1000));
    ASSERT_EQ(s.fake.spawned().size(), 1u);
    EXPECT_EQ(s.fake.spawned()[0], (std::vector<std::string>{"anchors", "sync", "--remote", kIdentity, "--cwd", s.repo}));
}

// "**" and "." are recorded as broad even before an edit, in ascending number order, while no
// check is returned.
TEST(FileChecks, BroadDecisionsAreCountedBeforeAnEditToo) {
    Session s;
    s.set_index(index_json("\"abc\"", "true", R"([{"number": 4, "paths": ["**"]}, {"number": 2, "paths": ["."]}])"));
    auto checks = s.run({{s.file("src/app.py"), true}}, true);
    ASSERT_TRUE(checks.has_value());
    EXPECT_TRUE(checks->empty());
    EXPECT_EQ(s.counters(), compact(R"({"counters":{},"reedited":[],"broad":[2,4]})"));
}

// Nor is a path through a volume GUID, which no known root is spelled by.
TEST(FileChecks, ANetworkPathIsNeverLookedUp) {
    Session s;
    const std::string before = testing::read_test_file(s.fake.state_path("roots.json"));
    // Each of these forms must be rejected before any root lookup. roots.json stays
    // byte-identical, no process runs and no counters appear.
    for (const char* path : {"//fileserver/share/src/app.py", "\\\\fileserver\\share\\app.py",
                             "\\\\?\\UNC\\fileserver\\share\\app.py", "\\\\.\\pipe\\x",
                             "\\\\?\\unc\\fileserver\\share\\app.py",
                             "\\\\?\\GLOBALROOT\\Device\\Mup\\fileserver\\share\\app.py",
                             "\\\\?\\Volume{0a1b2c3d-4e5f-6789-abcd-ef0123456789}\\repo\\src\\app.py"}) {
        SCOPED_TRACE(path);
        auto checks = s.run({{path, true}});
        ASSERT_TRUE(checks.has_value());
        EXPECT_TRUE(checks->empty());
    }
    EXPECT_EQ(testing::read_test_file(s.fake.state_path("roots.json")), before);
    EXPECT_TRUE(s.fake.runs().empty());
    EXPECT_EQ(s.counters(), "<none>");
}

// ---- Edited ranges and the file digest ----------------------------------------------------------

TEST(PatchLineRanges, ReadsTheHunksOfAToolResponse) {
    // Each hunk gives the range from newStart to newStart+newLines-1, so 12 and 5 give 12..16. A
    // count of zero or less gives newStart..newStart. newStart 0 or below, and non-object hunks,
    // are skipped. Numeric text is read. A start or end past int64 saturates at the maximum, but a
    // start too large to read at all is skipped. A patch that is not an array, a response that is
    // not an object, a missing patch or a null pointer all give no ranges.
    struct Case {
        const char* name;
        std::string response;
        std::vector<LineRange> ranges;
    };
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const std::vector<Case> cases = {
        {"a MultiEdit with an empty hunk", R"({"structuredPatch": [{"newStart": 0, "newLines": 0},
            {"newStart": 12, "newLines": 5}]})", {{12, 16}}},
        {"no new lines", R"({"structuredPatch": [{"newStart": 3, "newLines": 0}]})", {{3, 3}}},
        {"negative new lines", R"({"structuredPatch": [{"newStart": 3, "newLines": -40}]})", {{3, 3}}},
        {"numeric texts", R"({"structuredPatch": [{"newStart": "8", "newLines": "2"}]})", {{8, 9}}},
        {"a start at the limit", R"({"structuredPatch": [{"newStart": 9223372036854775807, "newLines": 4}]})",
         {{max, max}}},
        {"a start beyond the limit", R"({"structuredPatch": [{"newStart": 1e30, "newLines": 2}]})", {{max, max}}},
        {"a start too large to read", R"({"structuredPatch": [{"newStart": 99999999999999999999999}]})", {}},
        {"a huge count", R"({"structuredPatch": [{"newStart": 5, "newLines": 9223372036854775807}]})", {{5, max}}},
        {"negative start", R"({"structuredPatch": [{"newStart": -5, "newLines": 2}, "x", null, [1]]})", {}},
        {"patch as a string", R"({"structuredPatch": "@@ -1 +1 @@"})", {}},
        {"empty patch", R"({"structuredPatch": []})", {}},
        {"response not an object", R"([{"newStart": 1}])", {}},
        {"no patch", R"({"filePath": "a"})", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const JsonValue response = parse_json(c.response);
        EXPECT_EQ(patch_line_ranges(&response), c.ranges);
    }
    EXPECT_TRUE(patch_line_ranges(nullptr).empty());
}

// The newStart-0 hunk is dropped before the twenty are counted. The starts run 10, 20, … 300, so
// the kept ranges end at 200. A hunk without newLines covers one line.
TEST(PatchLineRanges, KeepsTheFirstTwentyValidHunks) {
    JsonArray hunks;
    hunks.push_back(parse_json(R"({"newStart": 0})"));  // skipped, not counted
    for (int i = 1; i <= 30; ++i) hunks.push_back(parse_json(R"({"newStart": )" + std::to_string(i * 10) + "}"));
    JsonObject response;
    json_object_insert(response, "structuredPatch", JsonValue(std::move(hunks)));
    const JsonValue value(std::move(response));
    const std::vector<LineRange> ranges = patch_line_ranges(&value);
    ASSERT_EQ(ranges.size(), 20u);
    EXPECT_EQ(ranges.front(), (LineRange{10, 10}));
    EXPECT_EQ(ranges.back(), (LineRange{200, 200}));
}

TEST(PatchLineRanges, ReadsRealEditHunksOfClaudeCodeSessions) {
    const std::string folder = testing::shared_fixtures_dir() + "/claude-transcripts";
    if (!std::filesystem::is_directory(folder)) GTEST_SKIP() << "shared fixtures absent";
    std::size_t responses = 0;
    for (const auto& item : std::filesystem::recursive_directory_iterator(folder)) {
        if (item.path().extension() != ".jsonl") continue;
        std::ifstream in(item.path(), std::ios::binary);
        std::string line;
        while (std::getline(in, line)) {
            if (line.find("\"structuredPatch\"") == std::string::npos) continue;
            auto event = json_loads(line);
            if (!event) continue;
            const JsonValue* result = json_get_truthy(*event, "toolUseResult");
            const JsonValue* patch = result != nullptr ? json_get_truthy(*result, "structuredPatch") : nullptr;
            if (patch == nullptr || !patch->is_array()) continue;
            ++responses;
            const std::vector<LineRange> ranges = patch_line_ranges(result);
            std::size_t usable = 0;
            for (const JsonValue& hunk : patch->as_array()) usable += hunk_line_range(hunk).has_value() ? 1 : 0;
            EXPECT_EQ(ranges.size(), std::min<std::size_t>(usable, 20));
            for (const LineRange& range : ranges) {
                EXPECT_GE(range.first, 1);
                EXPECT_GE(range.second, range.first);
            }
        }
    }
    EXPECT_GT(responses, 0u);
}

// The digest is the first 16 hex digits of SHA-256 over the matches' [number, kind] pairs, written
// as a JSON list with ", " separators and followed by the index digest when there is one. A
// match's path and its first field play no part, as the pair of matches below shows.
TEST(ShortJsonDigest, DigestsTheMatchesWithTheIndexDigest) {
    const std::vector<AnchorMatch> one = {AnchorMatch{std::nullopt, "src/a.py", anchor_kind_exact, 7}};
    EXPECT_EQ(short_json_digest(one, "abc"), sha256_hex(R"([[7, "exact"]]abc)").substr(0, 16));
    EXPECT_EQ(short_json_digest(one, std::nullopt), sha256_hex(R"([[7, "exact"]])").substr(0, 16));
    EXPECT_EQ(short_json_digest({}, std::nullopt), sha256_hex("[]").substr(0, 16));
    const std::vector<AnchorMatch> two = {AnchorMatch{3, "x", anchor_kind_glob, 12},
                                          AnchorMatch{std::nullopt, "y", anchor_kind_folder, 2}};
    EXPECT_EQ(short_json_digest(two, "d"), sha256_hex(R"([[12, "glob"], [2, "folder"]]d)").substr(0, 16));
}

}  // namespace
}  // namespace quorvanel
