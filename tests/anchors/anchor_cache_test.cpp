// The tool hook's compact form of anchors.json: the same choice of copy and
// the same matches as the index itself, and a form that is made again
// whenever it does not fit the index or is damaged.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "anchors/anchor_cache.hpp"
#include "anchors/anchor_index.hpp"
#include "anchors/file_matching.hpp"
#include "anchors/service_warnings.hpp"
#include "base/locations.hpp"
#include "base/pystr.hpp"
#include "base/state_files.hpp"
#include "hooks/session_fixture.hpp"
#include "service/routing.hpp"
#include "support/anchor_matches.hpp"
#include "support/temp_dir.hpp"

namespace quorvanel {
namespace {

using testing::kNow;
using testing::make_sign_in;
using testing::parse_json;

// Repository identity whose sign-in key holds the test entry; reader and select calls pass it to
// find that entry among the file's keys.
constexpr const char* kShop = "github.com/acme/shop";

// Every kind of rule, repeated numbers, items that are not decisions, a bad
// glob, identifiers, rules read against the root or the home folder, and a
// rule naming the whole repository.
const char* const kDecisions = R"([
    {"number": 1, "paths": ["src/app.py"]},
    {"number": 2, "paths": ["src/"]},
    {"number": 3, "paths": ["  src\\billing\\  ", "./docs/a.md"]},
    {"number": 4, "paths": ["**/*.sql", "*.md"]},
    {"number": 5, "paths": ["src/[a-c]*.py"]},
    {"number": 6, "paths": ["src/[z-a].py", "lib/x.py"]},
    {"number": 7, "paths": ["**"]},
    {"number": 8, "paths": ["."]},
    {"number": 9, "paths": ["ROOT/src/billing/"]},
    {"number": 10, "paths": ["~/notes.md"]},
    {"number": 11, "paths": [], "identifiers": ["Invoice", "PAY-12"]},
    {"number": 12, "paths": ["lib/"]},
    {"number": 12, "paths": ["src/app.py"], "question": "the second of number 12"},
    "not a decision", 5, null,
    {"number": 13, "paths": "src/"},
    {"number": "14", "paths": ["docs/"]},
    {"number": 15, "paths": ["src/app.py\nsrc/other.py", "caf\u00e9/*.txt", "a\\\\b"]},
    {"number": 16, "paths": [7, "src/app.pyc"]}])";

// A repository folder with an anchors.json that holds an unrelated "other-key" entry beside the
// one for sign_in and kShop, so a reader that took the wrong key would find nothing.
// decisions_text keeps the decisions array exactly as written, after ROOT is filled in, so tests
// can parse the whole list and compare the reader's subset against it.
struct Index {
    testing::RepositoryFolder repo;
    SignIn sign_in = make_sign_in("https://q.example", "t1");
    std::string decisions_text;

    // Each ROOT in the decisions becomes the repository's absolute root, which turns rule 9 into a
    // path read against the root. The entry is written captured, with digest d1 and fetched at
    // kNow, so a select made at kNow sees a fresh copy and one at kNow + 1000 a stale one.
    explicit Index(const std::string& decisions = kDecisions) {
        std::string text = decisions;
        // The search starts over from the beginning after each replacement and ends once no ROOT
        // is left.
        for (std::size_t at = text.find("ROOT"); at != std::string::npos; at = text.find("ROOT")) {
            text.replace(at, 4, repo.root);
        }
        decisions_text = text;
        write(R"({"captured": true, "repository": "github.com/acme/shop", "digest": "d1", "decisions": )" + text +
              R"(, "presence": [], "fetched": )" + py_float_repr_json(kNow) + "}");
    }

    // Rewrites the whole anchors.json atomically, so a later call replaces the earlier entry
    // rather than adding to it; tests use this to change the index under an existing compact form.
    // A failing ASSERT_TRUE here returns only from this function, not from the calling test.
    void write(const std::string& entry) {
        JsonObject anchors;
        json_object_insert(anchors, "other-key", parse_json("{}"));
        json_object_insert(anchors, sign_in_repository_key(sign_in, kShop), parse_json(entry));
        ASSERT_TRUE(write_json_file_atomic(state_file_path(*repo.fake, anchors_file_name), JsonValue(anchors)));
    }

    // The compact form sits in the same state directory as anchors.json; tests read and overwrite
    // it to damage it.
    std::string lookup_path() { return state_file_path(*repo.fake, anchor_lookup_file_name); }
};

TEST(AnchorIndexReader, MatchesEveryFileAsTheWholeIndexDoes) {
    Index index;
    const JsonArray all = testing::json_array_of(index.decisions_text);
    // The file's text carries the identifier Invoice, so decision 11 can match this path through
    // its contents.
    testing::write_test_file(index.repo.root + "/src/billing/invoice.py", "class Invoice:\n    pass\n");
    // The paths include an exact file and its near miss app.pyc, a directory without its trailing
    // slash, a backslash name, a non-ASCII name, and src/other.py, which appears only inside the
    // line-broken rule of decision 15. Deep nesting reaches the ** and *.md rules.
    const std::vector<std::string> paths = {
        "src/app.py",     "src/app.pyc",     "src/billing/invoice.py", "src/billing", "docs/a.md", "db/x/q.sql",
        "notes.md",       "src/b1.py",       "src/d.py",               "lib/x.py",    "lib/y/z.py", "café/x.txt",
        "README",         "src/other.py",    "a\\b",                   "deep/a/b/c.md",
    };
    AnchorIndexReader reader(*index.repo.fake);
    for (const std::string& relative : paths) {
        SCOPED_TRACE(relative);
        const std::string file = index.repo.root + "/" + relative;
        const JsonArray some = reader.decisions_for(index.sign_in, kShop, relative);
        // A subset as large as the whole array would mean the reader did not filter at all.
        EXPECT_LT(some.size(), all.size());
        // Both matches use the same file and root; only the list differs, so any difference comes
        // from a decision the reader dropped.
        const FileAnchorMatches expected = match_file_anchors(*index.repo.fake, file, relative, all, index.repo.root);
        const FileAnchorMatches got = match_file_anchors(*index.repo.fake, file, relative, some, index.repo.root);
        EXPECT_EQ(got, expected);
        // The decision shown for each match is the index's first of its number.
        EXPECT_EQ(json_dumps_compact(JsonValue(decisions_for_matches(some, got.matches))),
                  json_dumps_compact(JsonValue(decisions_for_matches(all, expected.matches))));
    }
    // A file no rule can reach keeps only the decisions kept for every file.
    const JsonArray none = reader.decisions_for(index.sign_in, kShop, "zzz/q.txt");
    std::vector<std::int64_t> kept;
    for (const JsonValue& decision : none) kept.push_back(json_as_int(json_object_get(decision.as_object(), "number")));
    // Rules 7 and 8 name the whole repository, 9 and 10 are read against the root and the home
    // folder, and 11 has identifiers only. These are kept, while 1 to 6 and 12 to 16 fall away.
    EXPECT_EQ(kept, (std::vector<std::int64_t>{7, 8, 9, 10, 11}));
}

TEST(AnchorIndexReader, ChoosesTheCopyTheIndexItselfWouldChoose) {
    Index index;
    const SignIn other = make_sign_in("https://other.example", "t2");
    struct Case {
        const char* name;
        std::vector<SignIn> sign_ins;
        double now;
    };
    // The stale case puts now 1000 s past the fetched time that Index writes. The two-sign-in case
    // lists a sign-in without a copy first, and the last case holds no copy for its only sign-in.
    const std::vector<Case> cases = {
        {"one sign-in", {index.sign_in}, kNow},
        {"one sign-in, stale copy", {index.sign_in}, kNow + 1000.0},
        {"two sign-ins, one copy", {other, index.sign_in}, kNow},
        {"no copy", {other}, kNow},
    };
    AnchorIndexReader reader(*index.repo.fake);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AnchorIndexSelection expected = select_anchor_index(*index.repo.fake, c.sign_ins, kShop, c.now);
        const AnchorIndexSelection got = reader.select(c.sign_ins, kShop, c.now);
        EXPECT_EQ(got.refresh_due, expected.refresh_due);
        ASSERT_EQ(got.chosen.has_value(), expected.chosen.has_value());
        // With no copy chosen there is nothing more to compare.
        if (!got.chosen) continue;
        EXPECT_EQ(got.chosen->sign_in, expected.chosen->sign_in);
        // The same entry, without its decisions.
        JsonValue without = expected.chosen->entry;
        // The reader's entry carries every member but decisions, compared as compact text so
        // member order counts too.
        json_object_remove(without.as_object(), "decisions");
        EXPECT_EQ(json_dumps_compact(got.chosen->entry), json_dumps_compact(without));
    }
}

TEST(AnchorIndexReader, IsMadeOnceAndMadeAgainWhenTheIndexChangesOrItIsDamaged) {
    Index index;
    // A fresh reader per call, so rebuilt() reports only whether this one call had to make the
    // form again.
    auto numbers_for = [&](const std::string& relative) {
        AnchorIndexReader reader(*index.repo.fake);
        std::vector<std::int64_t> numbers;
        for (const JsonValue& d : reader.decisions_for(index.sign_in, kShop, relative)) {
            numbers.push_back(json_as_int(json_object_get(d.as_object(), "number")));
        }
        return std::make_pair(numbers, reader.rebuilt());
    };
    const auto first = numbers_for("src/app.py");
    EXPECT_TRUE(first.second);
    // The first call must leave the form on disk for later readers.
    ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(index.lookup_path())));
    const auto second = numbers_for("src/app.py");
    // A second reader finds the form valid and reuses it with the same result.
    EXPECT_FALSE(second.second);
    EXPECT_EQ(second.first, first.first);

    // A new index: the form follows it.
    index.write(R"({"captured": true, "decisions": [{"number": 40, "paths": ["src/app.py"]}]})");
    // The rewritten entry, holding only decision 40, forces a rebuild even though a form is
    // already on disk.
    EXPECT_EQ(numbers_for("src/app.py"), std::make_pair(std::vector<std::int64_t>{40}, true));

    // Damage of every kind is never trusted.
    const std::string good = testing::read_test_file(index.lookup_path());
    // The form carries a line naming decision 40; renumbering it to 41 keeps the layout and
    // changes only the content.
    const std::string line_of_40 = "d 40 - ";
    ASSERT_NE(good.find(line_of_40), std::string::npos);
    std::string other_number = good;
    other_number.replace(other_number.find(line_of_40), line_of_40.size(), "d 41 - ");
    // A well-formed form built from the same anchors object but with "1 2 3 4" as its second
    // argument; it names another source and must still be rejected.
    const std::string another_source = compact_anchor_index_text(
        *json_loads(testing::read_test_file(state_file_path(*index.repo.fake, anchors_file_name)))->if_object(),
        "1 2 3 4");
    const std::vector<std::pair<const char*, std::string>> damaged = {
        {"a changed line", other_number},
        {"cut short", good.substr(0, good.size() - 5)},
        {"empty", ""},
        {"another form", "quorvanel-anchor-lookup 2 " + good.substr(26)},
        {"another source", another_source},
    };
    for (const auto& [name, text] : damaged) {
        SCOPED_TRACE(name);
        testing::write_test_file(index.lookup_path(), text);
        // Each damaged form is rejected and rebuilt, and the rebuilt bytes equal the good form, so
        // one index always yields the same form.
        EXPECT_EQ(numbers_for("src/app.py"), std::make_pair(std::vector<std::int64_t>{40}, true));
        EXPECT_EQ(testing::read_test_file(index.lookup_path()), good);
    }

    // Without anchors.json there is nothing to read, whatever the form says.
    std::filesystem::remove(std::filesystem::path(state_file_path(*index.repo.fake, anchors_file_name)));
    // The last good form is still on disk, yet no decisions come back and nothing is rebuilt.
    EXPECT_EQ(numbers_for("src/app.py"), std::make_pair(std::vector<std::int64_t>{}, false));
}

// Assumes each item is an object with a number.
std::vector<std::int64_t> numbers_of(const JsonArray& decisions) {
    std::vector<std::int64_t> numbers;
    for (const JsonValue& d : decisions) numbers.push_back(json_as_int(json_object_get(d.as_object(), "number")));
    return numbers;
}

TEST(AnchorIndexReader, KeepsDecisionsWithIdentifiersOnlyForFilesThatCanCarryThem) {
    Index index(R"([
        {"number": 1, "paths": ["src/app.py"]},
        {"number": 2, "paths": [], "identifiers": ["Invoice", "PAY-12"]},
        {"number": 3, "paths": ["lib/"], "identifiers": ["docs/billing.md", "  ./api/Orders.yaml "]},
        {"number": 4, "paths": [], "identifiers": ["abc", 7, " Ab "]},
        {"number": 5, "paths": [], "identifiers": ["user_profiles"]},
        {"number": 6, "paths": [], "identifiers": ["LEDGER"]},
        {"number": 7, "paths": ["**"], "identifiers": ["Invoice"]}])");
    const JsonArray all = testing::json_array_of(index.decisions_text);
    struct Case {
        std::string relative;
        std::string text;  // none written when empty
        std::vector<std::int64_t> kept;
    };
    // Invoice and PAY-12 keep decision 2 when the text holds them; PAY-123 keeps it too, and
    // match_file_anchors decides the rest. The path-like identifiers of 3 keep it for
    // docs/billing.md and for Orders.yaml under a folder named api, but not under xapi.
    // user_profiles keeps 5 for user_profile.py, and LEDGER keeps 6 for ledger.rb. Decision 4 is
    // kept for none of these files.
    const std::vector<Case> cases = {
        {"src/billing/invoice.py", "class Invoice:\n    pass\n", {2, 7}},
        {"src/billing/bill.py", "class Invoice:\n    pass\n", {2, 7}},
        {"notes/todo.md", "see PAY-12 here\n", {2, 7}},
        {"notes/more.md", "see PAY-123 here\n", {2, 7}},
        {"notes/none.md", "nothing here\n", {7}},
        {"docs/billing.md", "", {3, 7}},
        {"x/api/Orders.yaml", "", {3, 7}},
        {"xapi/Orders.yaml", "", {7}},
        {"src/user_profile.py", "", {5, 7}},
        {"src/ledger.rb", "", {6, 7}},
        {"lib/x.py", "", {3, 7}},
        {"src/app.py", "", {1, 7}},
        {"zzz/q.txt", "", {7}},
    };
    AnchorIndexReader reader(*index.repo.fake);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.relative);
        const std::string file = index.repo.root + "/" + c.relative;
        // Cases with empty text write no file, so they rest on path and name alone; parent folders
        // are made because the paths are nested.
        if (!c.text.empty()) {
            std::filesystem::create_directories(std::filesystem::path(file).parent_path());
            testing::write_test_file(file, c.text);
        }
        // Passing the file lets the reader look at its name and text when it filters.
        const JsonArray some = reader.decisions_for(index.sign_in, kShop, c.relative, file);
        EXPECT_EQ(numbers_of(some), c.kept);
        const FileAnchorMatches expected = match_file_anchors(*index.repo.fake, file, c.relative, all, index.repo.root);
        const FileAnchorMatches got = match_file_anchors(*index.repo.fake, file, c.relative, some, index.repo.root);
        EXPECT_EQ(got, expected);
    }
    // Without the file, the names and the text are not known: every
    // decision with such an identifier is kept.
    EXPECT_EQ(numbers_of(reader.decisions_for(index.sign_in, kShop, "zzz/q.txt")),
              (std::vector<std::int64_t>{2, 5, 6, 7}));
}

// A path that is not UTF-8 meets a glob as the matcher reads it, with U+FFFD
// for each ill-formed byte: the literal the form tests for must be looked
// for in that text too, or the tool hook misses what `anchors check` finds.
TEST(AnchorIndexReader, JudgesAPathThatIsNotUtf8AsTheMatcherDecodesIt) {
    // Decision 1 wants U+FFFD right after src/, 2 wants it right before .py, and 3 is a plain
    // literal prefix; the cases place the ill-formed byte at each of these spots.
    Index index(R"([
        {"number": 1, "paths": ["src/\uFFFD*"]},
        {"number": 2, "paths": ["*\uFFFD.py"]},
        {"number": 3, "paths": ["src/x*"]}])");
    const JsonArray all = testing::json_array_of(index.decisions_text);
    struct Case {
        std::string relative;
        std::vector<std::int64_t> matched;
    };
    // A lone 0xFF reads the same as U+FFFD itself. 0xC3 followed by '(' is ill-formed and reads as
    // U+FFFD then '(', so only decision 1 matches. With x before 0xFF, decisions 2 and 3 match but
    // 1 does not.
    const std::vector<Case> cases = {
        {"src/\xFF.py", {1, 2}},
        {"src/\xEF\xBF\xBD.py", {1, 2}},
        {"src/\xC3(x.py", {1}},
        {"src/x\xFF.py", {2, 3}},
        {"src/ok.py", {}},
    };
    AnchorIndexReader reader(*index.repo.fake);
    for (const Case& c : cases) {
        // Lossy UTF-8 keeps the test log readable.
        SCOPED_TRACE(utf8_lossy(c.relative));
        const std::string file = index.repo.root + "/" + c.relative;
        const FileAnchorMatches expected = match_file_anchors(*index.repo.fake, file, c.relative, all, index.repo.root);
        std::vector<std::int64_t> matched;
        for (const AnchorMatch& match : expected.matches) matched.push_back(match.number);
        // Sorted because the expected lists are ascending and match order is not relied on.
        std::sort(matched.begin(), matched.end());
        EXPECT_EQ(matched, c.matched);
        const JsonArray some = reader.decisions_for(index.sign_in, kShop, c.relative, file);
        // The reader's subset must give the same matches, in the same order and detail, as the
        // whole list.
        EXPECT_EQ(match_file_anchors(*index.repo.fake, file, c.relative, some, index.repo.root), expected);
    }
}

// Where the parts of a compact form lie: the end of its head, and the starts
// of its records and of the decisions' texts.
struct FormPlaces {
    // Offset where the head ends and the data part begins.
    std::size_t data = 0;
    // Offset of the records part.
    std::size_t records = 0;
    // Offset of the decisions' texts, which run to the end of the form.
    std::size_t texts = 0;
};

// From byte 26 up to the next space, the first line holds the length of the rest of the head. So
// data is the end of the first line plus one plus that length: a first line ending at byte 40 with
// length 100 puts data at 141. The head's "r N" and "b N" lines give offsets relative to data, so
// r 30 puts records at 171. stoul stops at the first non-digit.
FormPlaces form_places(const std::string& form) {
    FormPlaces places;
    const std::size_t first_end = form.find('\n');
    const std::size_t length_at = form.find(' ', 26);
    places.data = first_end + 1 + std::stoul(form.substr(26, length_at - 26));
    const std::string head = form.substr(0, places.data);
    places.records = places.data + std::stoul(head.substr(head.find("\nr ") + 3));
    places.texts = places.data + std::stoul(head.substr(head.find("\nb ") + 3));
    return places;
}

TEST(AnchorIndexReader, DamageInThePartsACallReadsIsFoundAndTheFormMadeAgain) {
    Index index(R"([{"number": 40, "paths": ["src/app.py"]}, {"number": 41, "paths": ["lib/"], "identifiers": ["Ledger"]}])");
    auto numbers_for = [&](const std::string& relative) {
        AnchorIndexReader reader(*index.repo.fake);
        const JsonArray decisions = reader.decisions_for(index.sign_in, kShop, relative, index.repo.root + "/" + relative);
        return std::make_pair(numbers_of(decisions), reader.rebuilt());
    };
    EXPECT_EQ(numbers_for("src/app.py"), std::make_pair(std::vector<std::int64_t>{40}, true));
    const std::string good = testing::read_test_file(index.lookup_path());
    const FormPlaces places = form_places(good);
    ASSERT_LT(places.data, places.records);
    ASSERT_LT(places.records, places.texts);

    // Each change alone would make the call miss decision 40 or show another
    // text for it.
    auto changed = [&](std::size_t from, std::size_t to, const std::string& what, const std::string& by) {
        std::string text = good;
        const std::size_t at = text.find(what, from);
        EXPECT_LT(at, to) << what;
        if (at < to) text.replace(at, what.size(), by);
        return text;
    };
    // One byte 24 into the records part; changed replaces its first occurrence there with a
    // different digit, 1 for 0 and 0 for anything else.
    const std::string record_digest_at = good.substr(places.records + 24, 1);
    const std::vector<std::pair<const char*, std::string>> damaged = {
        {"a rule of the part", changed(places.data, places.records, "t x src/app.py", "t x src/app.pz")},
        {"the header of the part", changed(places.data, places.records, "\"captured\": true", "\"captured\": fals")},
        {"a record", changed(places.records, places.texts, record_digest_at,
                              record_digest_at == "0" ? "1" : "0")},
        {"a decision's text", changed(places.texts, good.size(), "src/app.py", "src/app.pz")},
        {"a decision's number", changed(places.texts, good.size(), "40", "42")},
        {"the texts cut off", good.substr(0, places.texts)},
        {"the records cut off", good.substr(0, places.records)},
    };
    for (const auto& [name, text] : damaged) {
        SCOPED_TRACE(name);
        ASSERT_NE(text, good);
        testing::write_test_file(index.lookup_path(), text);
        // Each damaged form costs one rebuild and comes back byte for byte as the good one.
        EXPECT_EQ(numbers_for("src/app.py"), std::make_pair(std::vector<std::int64_t>{40}, true));
        EXPECT_EQ(testing::read_test_file(index.lookup_path()), good);
    }

    // A damaged text of a decision the call does not need is not read: the
    // form is used as it is.
    testing::write_test_file(index.lookup_path(), changed(places.texts, good.size(), "lib/", "lob/"));
    EXPECT_EQ(numbers_for("src/app.py"), std::make_pair(std::vector<std::int64_t>{40}, false));
    EXPECT_EQ(numbers_for("lib/ledger.py"), std::make_pair(std::vector<std::int64_t>{41}, true));
    EXPECT_EQ(testing::read_test_file(index.lookup_path()), good);
}

TEST(AnchorIndexReader, ReadsAHeadLongerThanItsFirstRead) {
    Index index;
    JsonObject anchors;
    // Two hundred entries of long keys before the repository's own.
    for (int i = 0; i < 200; ++i) {
        json_object_insert(anchors, "https://q.example|" + std::string(200, 'k') + std::to_string(i),
                           parse_json(R"({"captured": true, "decisions": [{"number": 9, "paths": ["src/app.py"]}]})"));
    }
    json_object_insert(anchors, sign_in_repository_key(index.sign_in, kShop),
                       parse_json(R"({"captured": true, "decisions": [{"number": 40, "paths": ["src/app.py"]}]})"));
    ASSERT_TRUE(write_json_file_atomic(state_file_path(*index.repo.fake, anchors_file_name), JsonValue(anchors)));
    // The first reader makes the form and the second finds it; both must read the long head
    // through to the repository's own entry.
    for (const bool made : {true, false}) {
        SCOPED_TRACE(made ? "made" : "found");
        AnchorIndexReader reader(*index.repo.fake);
        EXPECT_EQ(numbers_of(reader.decisions_for(index.sign_in, kShop, "src/app.py")), std::vector<std::int64_t>{40});
        EXPECT_EQ(reader.rebuilt(), made);
    }
    // The data part begins past byte 16384, so the head really is that long.
    EXPECT_GT(form_places(testing::read_test_file(index.lookup_path())).data, 16384u);
}

}  // namespace
}  // namespace quorvanel
