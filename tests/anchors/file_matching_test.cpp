/*
 * Checks repo_relative_path, which turns a target into a path under a repository root or nullopt,
 * and match_file_anchors, which matches one file against decisions by path and by identifiers
 * found in its name and text. Cases are tables whose name is streamed or traced into any failure.
 * describe_matches renders a result as "number kind 'anchor'" entries joined by semicolons, then
 * "broad:" and the broad decision numbers.
 */
#include "anchors/file_matching.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/pypath.hpp"
#include "support/anchor_matches.hpp"
#include "support/fake_context.hpp"
#include "support/temp_dir.hpp"

namespace quorvanel {
namespace {

using testing::FakeContext;

// A repository folder with one existing file.
struct Repository : testing::RepositoryFolder {
    // Gives the "absolute" and "dots resolved" cases a target that exists.
    Repository() { testing::write_test_file(root + "/src/app.py", "print('hi')\n"); }
    static void ensure_folder(const std::string& path) { std::filesystem::create_directories(path); }
};

TEST(RepoRelativePath, TargetsInsideAndOutsideTheRoot) {
    Repository repo;
    const std::string other = repo.fake.root() + "/other";
    Repository::ensure_folder(other);
    testing::write_test_file(other + "/app.py", "x");
    // The root ends in its folder name "repo"; replacing those four characters with "REPO" gives a
    // prefix that differs only in ASCII case.
    std::string upper_root = repo.root;
    upper_root.replace(upper_root.size() - 4, 4, "REPO");
    struct Case {
        std::string name;
        std::string target;
        std::optional<std::string> expected;
    };
    // "a sibling sharing the prefix" is the root plus "sitory", a path whose text starts with the
    // root's, so the root must end at a separator to count. The root itself, with or without a
    // slash, has no relative path.
    const std::vector<Case> cases = {
        {"absolute", repo.root + "/src/app.py", "src/app.py"},
        {"the root prefix in another ASCII case", upper_root + "/src/app.py", "src/app.py"},
        {"relative to the root, not the working folder", "src/app.py", "src/app.py"},
        {"a file not written yet", "src/new/Module.py", "src/new/Module.py"},
        {"dots resolved", repo.root + "/src/../src/./app.py", "src/app.py"},
        {"the root itself", repo.root, std::nullopt},
        {"the root with a slash", repo.root + "/", std::nullopt},
        {"outside", other + "/app.py", std::nullopt},
        {"a sibling sharing the prefix", repo.root + "sitory/app.py", std::nullopt},
        {"up and out", "../other/app.py", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(repo_relative_path(*repo.fake, c.target, repo.root), c.expected) << c.name;
    }
    // With no root nothing is relative.
    EXPECT_EQ(repo_relative_path(*repo.fake, repo.root + "/src/app.py", std::nullopt), std::nullopt);
    // A relative root is read from the working folder.
    EXPECT_EQ(repo_relative_path(*repo.fake, "src/app.py", std::string("repo")), std::optional<std::string>("src/app.py"));
}

// The file is named thing.txt, so decision 5 can match only through the declaration in the text.
// Padding makes "exactly the limit" 524,288 bytes in all, which is still read, and "one byte over"
// 524,289, which is not. A NUL byte, invalid UTF-8, an encoded surrogate, an empty file or a
// folder leave no usable text.
TEST(MatchFileAnchors, TextLimitAndUnreadableTexts) {
    Repository repo;
    const JsonArray decisions = testing::json_array_of(R"([{"number": 5, "identifiers": ["BigThing"]}])");
    const std::string declaration = "class BigThing\n";
    struct Case {
        std::string name;
        std::optional<std::string> bytes;  // none: a folder at the path
        bool matched;
    };
    const std::vector<Case> cases = {
        {"exactly the limit", declaration + std::string(524'288 - declaration.size(), 'x'), true},
        {"one byte over", declaration + std::string(524'289 - declaration.size(), 'x'), false},
        {"a NUL byte", declaration + std::string(1, '\0'), false},
        {"invalid UTF-8", declaration + "\xff\xfe", false},
        {"a lone surrogate in UTF-8", declaration + "\xed\xa0\x80", false},
        {"empty", std::string(), false},
        {"a folder", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = repo.root + "/src/thing.txt";
        // Every case uses the same path, so the previous case's file or folder is removed first,
        // letting a folder replace a file.
        std::filesystem::remove_all(path);
        if (c.bytes) {
            testing::write_test_file(path, *c.bytes);
        } else {
            Repository::ensure_folder(path);
        }
        const FileAnchorMatches result = match_file_anchors(*repo.fake, path, "src/thing.txt", decisions, repo.root);
        EXPECT_EQ(result.matches.size(), c.matched ? 1u : 0u) << describe_matches(result);
    }
    // A missing file is matched by its name alone.
    const JsonArray by_name = testing::json_array_of(R"([{"number": 6, "identifiers": ["big_things", "BigThing"]}])");
    const FileAnchorMatches missing =
        match_file_anchors(*repo.fake, repo.root + "/src/big_thing.py", "src/big_thing.py", by_name, repo.root);
    EXPECT_EQ(describe_matches(missing), "6 identifier 'big_things'; broad:");
}

// Decision 1 matches both src/ and "Invoice" and is reported as a folder match. Decision 4's first
// glob is an invalid range and "docs/" misses, so PAY-77 in the text counts; 5 falls through to
// its second glob; 7's "Nope" is absent and "Inv" too short. The expected string lists glob,
// folder, then identifier matches, with 3 under broad.
TEST(MatchFileAnchors, PathMatchesWinAndIdentifiersLeaveBroad) {
    Repository repo;
    testing::write_test_file(repo.root + "/src/invoice.py", "class Invoice:\n    __tablename__ = 'invoices'\n# PAY-77\n");
    const JsonArray decisions = testing::json_array_of(R"([
        {"number": 1, "paths": ["src/"], "identifiers": ["Invoice"]},
        {"number": 2, "paths": ["*"], "identifiers": ["invoices"]},
        {"number": 3, "paths": ["**"]},
        {"number": 4, "paths": ["src/[z-a].py", "docs/"], "identifiers": ["PAY-77"]},
        {"number": 5, "paths": ["src/[z-a].py", "src/*.py"]},
        {"number": 6, "identifiers": ["./src/invoice.py"]},
        {"number": 7, "identifiers": ["Nope", "Inv"]}
    ])");
    const FileAnchorMatches result =
        match_file_anchors(*repo.fake, repo.root + "/src/invoice.py", "src/invoice.py", decisions, repo.root);
    EXPECT_EQ(describe_matches(result),
              "5 glob 'src/*.py'; 1 folder 'src/'; 6 identifier './src/invoice.py'; 4 identifier 'PAY-77'; "
              "2 identifier 'invoices'; broad: 3");
}

// In these cases text is needed for an identifier of four or more characters after trimming that
// is not path-like. Non-string identifiers, an "identifiers" value that is not an array, and
// decisions that are not objects are passed over.
TEST(MatchFileAnchors, TextNeededOnlyForIdentifiersThatCanUseIt) {
    struct Case {
        std::string decisions;
        bool needed;
    };
    const std::vector<Case> cases = {
        {R"([{"number": 1, "paths": ["src/"]}])", false},
        {R"([{"number": 1, "identifiers": ["Abc", " Ab ", "docs/api.md", 12345, null]}])", false},
        {R"([{"number": 1, "identifiers": "LongName"}, "LongName", {"identifiers": {"a": "LongName"}}])", false},
        {R"([{"number": 1, "identifiers": [" Abcd "]}])", true},
        {R"([{"number": 1, "identifiers": ["PAY-1"]}])", true},
    };
    for (const Case& c : cases) {
        const JsonArray decisions = testing::json_array_of(c.decisions);
        EXPECT_EQ(identifiers_need_text(decisions), c.needed) << c.decisions;
    }
}

}  // namespace
}  // namespace quorvanel
