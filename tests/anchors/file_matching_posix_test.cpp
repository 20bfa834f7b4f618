// Cases only POSIX can show: FIFOs, links made by the test itself, file
// permissions and the kernel's record of every open.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "anchors/file_matching.hpp"
#include "support/anchor_matches.hpp"
#include "support/fake_context.hpp"
#include "support/file_access.hpp"
#include "support/temp_dir.hpp"

namespace quorvanel {
namespace {

using testing::FakeContext;

using Repository = testing::RepositoryFolder;

// Three links are built: src/out points to a folder beside the repository, alias.py to src/app.py,
// and repo-link to the root itself. Each make_symlink is asserted before its ScopedSymlink is
// made, so a link that could not be created stops the test before any expectation depends on it.
TEST(RepoRelativePathPosix, LinksAreFollowed) {
    Repository repo;
    const std::string outside = repo.fake.root() + "/outside";
    std::filesystem::create_directories(outside);
    testing::write_test_file(outside + "/secret.py", "x");
    testing::write_test_file(repo.root + "/src/app.py", "x");
    ASSERT_TRUE(testing::make_symlink(outside, repo.root + "/src/out", true));
    testing::ScopedSymlink out_link(repo.root + "/src/out");
    ASSERT_TRUE(testing::make_symlink(repo.root + "/src/app.py", repo.root + "/alias.py", false));
    testing::ScopedSymlink alias_link(repo.root + "/alias.py");
    ASSERT_TRUE(testing::make_symlink(repo.root, repo.fake.root() + "/repo-link", true));
    testing::ScopedSymlink root_link(repo.fake.root() + "/repo-link");

    // A relative target is read against the root, and src/out then leads outside it, so there is
    // no repo-relative path; the absolute spelling of the same file on the next line gives the
    // same nullopt.
    EXPECT_EQ(repo_relative_path(*repo.fake, "src/out/secret.py", repo.root), std::nullopt);
    EXPECT_EQ(repo_relative_path(*repo.fake, repo.root + "/src/out/secret.py", repo.root), std::nullopt);
    // The link is resolved, so the answer names its target src/app.py rather than alias.py.
    EXPECT_EQ(repo_relative_path(*repo.fake, "alias.py", repo.root), std::optional<std::string>("src/app.py"));
    // The root through a link and the target by its real path meet.
    EXPECT_EQ(repo_relative_path(*repo.fake, repo.root + "/src/app.py", repo.fake.root() + "/repo-link"),
              std::optional<std::string>("src/app.py"));
}

// Decision 5 can match only through the file's text and decision 6 through the folder src/, so a
// single match numbered 6 shows that the path matched and the text was left unread.
TEST(MatchFileAnchorsPosix, FifosAreMatchedWithoutText) {
    Repository repo;
    const JsonArray decisions = testing::json_array_of(R"([{"number": 5, "identifiers": ["Thing", "PAY-1"]},
                                                {"number": 6, "paths": ["src/"]}])");
    const std::string fifo = repo.root + "/src/pipe.py";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // No writer ever comes: a blocking open would never return.
    const FileAnchorMatches through_fifo = match_file_anchors(*repo.fake, fifo, "src/pipe.py", decisions, repo.root);
    EXPECT_EQ(through_fifo.matches.size(), 1u);
    EXPECT_EQ(through_fifo.matches.at(0).number, 6);

    // A link to the FIFO is no regular file either.
    ASSERT_TRUE(testing::make_symlink(fifo, repo.root + "/src/link.py", false));
    testing::ScopedSymlink link(repo.root + "/src/link.py");
    // The link resolves to the FIFO, so again only decision 6 matches.
    EXPECT_EQ(match_file_anchors(*repo.fake, repo.root + "/src/link.py", "src/link.py", decisions, repo.root).matches.size(),
              1u);

    // A link to a regular file is read through.
    testing::write_test_file(repo.root + "/src/real.py", "class Thing\n");
    ASSERT_TRUE(testing::make_symlink(repo.root + "/src/real.py", repo.root + "/src/to_real.py", false));
    testing::ScopedSymlink to_real(repo.root + "/src/to_real.py");
    // This link resolves to a regular file declaring Thing, so decision 5 matches through the text
    // as well as decision 6 through src/, giving two.
    EXPECT_EQ(match_file_anchors(*repo.fake, repo.root + "/src/to_real.py", "src/to_real.py", decisions, repo.root)
                  .matches.size(),
              2u);
}

// With every permission bit cleared the read fails, so only the folder match of decision 6 is
// left. Root is skipped because its reads ignore the mode.
TEST(MatchFileAnchorsPosix, AnUnreadableFileIsMatchedWithoutText) {
    if (::geteuid() == 0) GTEST_SKIP() << "running as root, which reads files whatever their mode";
    Repository repo;
    const JsonArray decisions = testing::json_array_of(R"([{"number": 5, "identifiers": ["Thing"]}, {"number": 6, "paths": ["src/"]}])");
    const std::string locked = repo.root + "/src/locked.py";
    testing::write_test_file(locked, "class Thing\n");
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    EXPECT_EQ(match_file_anchors(*repo.fake, locked, "src/locked.py", decisions, repo.root).matches.size(), 1u);
}

// Whether the file was opened since the watch began (the kernel's own
// record, so nothing here depends on timing).
class OpenWatch {
public:
    // IN_NONBLOCK makes the read in opened() return at once when no event is queued instead of
    // waiting. When inotify_init1 fails, fd_ stays negative and ok() reports it.
    explicit OpenWatch(const std::string& path) {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0) ::inotify_add_watch(fd_, path.c_str(), IN_OPEN);
    }
    ~OpenWatch() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // A positive read count means at least one IN_OPEN event was queued since the watch was added;
    // on the non-blocking descriptor an empty queue makes read return -1, giving false. Events
    // read are consumed, so a later call sees only newer opens.
    bool opened() const {
        alignas(inotify_event) char buffer[4096];
        return ::read(fd_, buffer, sizeof buffer) > 0;
    }

private:
    int fd_ = -1;
};

// Each block takes its own watch, so an open caused by the second call cannot be counted against
// the first.
TEST(MatchFileAnchorsPosix, TheFileIsOpenedOnlyWhenAnIdentifierNeedsItsText) {
    Repository repo;
    const std::string path = repo.root + "/src/ledger.py";
    testing::write_test_file(path, "class Ledger\n");
    // Too short, or path-like: neither needs the text.
    const JsonArray without = testing::json_array_of(R"([{"number": 1, "paths": ["lib/"], "identifiers": ["Abc", "src/ledger.py"]},
                                               {"number": 2, "paths": ["src/"], "identifiers": ["Led"]}])");
    // "Ledger" is six characters and not path-like, the case in which the text is needed, so the
    // watch should see the open.
    const JsonArray with = testing::json_array_of(R"([{"number": 1, "identifiers": ["Ledger"]}])");
    {
        OpenWatch watch(path);
        ASSERT_TRUE(watch.ok());
        // Decision 1 matches through the path-like identifier src/ledger.py and decision 2 through
        // src/, giving two matches without a read.
        const FileAnchorMatches result = match_file_anchors(*repo.fake, path, "src/ledger.py", without, repo.root);
        EXPECT_EQ(result.matches.size(), 2u);
        EXPECT_FALSE(watch.opened());
    }
    {
        OpenWatch watch(path);
        ASSERT_TRUE(watch.ok());
        EXPECT_EQ(match_file_anchors(*repo.fake, path, "src/ledger.py", with, repo.root).matches.size(), 1u);
        EXPECT_TRUE(watch.opened());
    }
}

}  // namespace
}  // namespace quorvanel
