#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/git.hpp"
#include "base/ip_address.hpp"
#include "service/identity.hpp"
#include "support/fake_context.hpp"
#include "support/fake_git.hpp"
#include "support/temp_dir.hpp"

namespace quorvanel {
namespace {

using test_helper::quote_token;

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

struct IdentityCase {
    std::string address;
    std::optional<std::string> identity;
};

void expect_identities(const std::vector<IdentityCase>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(parse_remote_identity(c.address), c.identity) << "address: " << c.address;
    }
}

TEST(RemoteIdentity, HttpsSshAndScpFormsGiveOneIdentity) {
    expect_identities({
        {"https://Host/Owner/Repo.git", "host/owner/repo"},
        {"git@host:owner/repo.git", "host/owner/repo"},
        {"ssh://git@host:22/owner/repo", "host/owner/repo"},
        {"https://user:p%40ss@host:444/owner/repo/", "host/owner/repo"},
        {"http://host/owner/repo", "host/owner/repo"},
        {"git://host/owner/repo.git", "host/owner/repo"},
        {"SSH://git@HOST/owner/repo", "host/owner/repo"},
        {"host:owner/repo", "host/owner/repo"},
        {"  https://host/owner/repo \n", "host/owner/repo"},
        {"https://a@b@host/owner/repo", "host/owner/repo"},  // the last "@" ends the user part
        {"https://host:/owner/repo", "host/owner/repo"},      // any port is dropped
        {"https://host/group/sub/repo", "host/group/sub/repo"},
    });
}

TEST(RemoteIdentity, QueryAndFragmentAreCut) {
    expect_identities({
        {"https://host/owner/repo?tab=1#readme", "host/owner/repo"},
        {"https://host/owner/repo#x?y", "host/owner/repo"},
        {"?https://host/owner/repo", std::nullopt},
        {"#https://host/owner/repo", std::nullopt},
        {"", std::nullopt},
        {" \t ", std::nullopt},
    });
}

TEST(RemoteIdentity, AddressesWithoutAUsablePathOrSchemeGiveNone) {
    expect_identities({
        {"https://host", std::nullopt},
        {"https://host/", std::nullopt},
        {"https://host//owner/repo", std::nullopt},
        {"https://host/a/../b", std::nullopt},
        {"https://host/a/./b", std::nullopt},
        {"https://host/owner/repo@v1", std::nullopt},
        {"https://host/owner\\repo", std::nullopt},
        {"https://host/.git", std::nullopt},
        {"ftp://host/owner/repo", std::nullopt},
        {"file:///srv/repo.git", std::nullopt},
        {"/srv/repo.git", std::nullopt},
        {"C:\\repos\\x", std::nullopt},
        {"C:/repos/x", std::nullopt},
        {"host:/srv/repo", std::nullopt},
        {"a/b:owner/repo", std::nullopt},  // "/" before the ":" is no scp-like host
    });
}

TEST(RemoteIdentity, RelativePathsNeedTwoSegments) {
    expect_identities({
        {"owner/repo", "owner/repo"},
        {"Owner/Repo.git/", "owner/repo"},
        {"repo", std::nullopt},
        {"repo.git", std::nullopt},
        {"../repo", std::nullopt},
        {"./owner/repo", std::nullopt},
        {"user@owner/repo", std::nullopt},
        {"owner\\repo", std::nullopt},
    });
}

TEST(RemoteIdentity, OnlyEscapesOfUnreservedCharactersAreDecoded) {
    expect_identities({
        {"https://host/%7Eowner/%41pp", "host/~owner/app"},
        {"https://host/%7eowner/%2d%2E%5f", "host/~owner/-._"},
        {"https://host/a%2Fb/c", "host/a%2fb/c"},
        {"https://host/a%40b/c", "host/a%40b/c"},
        {"https://host/a%20b/c", "host/a%20b/c"},
        {"https://host/%2e%2e/x", std::nullopt},
        {"https://host/%2E/x", std::nullopt},
        {"https://host/owner/repo%2Egit", "host/owner/repo"},
        {"https://host/owner/r%", "host/owner/r%"},          // too short to be an escape
        {"https://host/owner/r%4", "host/owner/r%4"},
        {"https://host/owner/%%41", "host/owner/%a"},        // the second "%" starts the escape
        {"https://host/owner/%zz", "host/owner/%zz"},
        {"https://host/owner/%\xC3\xA9", "host/owner/%\xC3\xA9"},  // "é" whole: no escape, kept
        // The two bytes after "%" would cut a character in half: no identity.
        {"https://host/owner/%4\xE2\x82\xAC", std::nullopt},
        {"https://host/owner/%4\xC3\xA9x", std::nullopt},
        {"https://host/owner/%\xE2\x82\xAC", std::nullopt},
    });
}

TEST(RemoteIdentity, PathIsLowerCasedWithTheFullUnicodeMapping) {
    expect_identities({
        // Ä, capital sigma at the end of a word (final sigma) and inside one.
        {"https://host/\xC3\x84rger/\xCE\x9F\xCE\xA3\xCE\xA3", "host/\xC3\xA4rger/\xCE\xBF\xCF\x83\xCF\x82"},
        // İ becomes "i" and a combining dot: one character, two.
        {"https://host/owner/\xC4\xB0x", "host/owner/i\xCC\x87x"},
        {"git@host:\xC3\x89quipe/R\xC3\x89PO.GIT", "host/\xC3\xA9quipe/r\xC3\xA9po"},
    });
}

TEST(RemoteIdentity, HostsMustBeWellFormed) {
    expect_identities({
        {"https://[::1]:99/owner/repo", "[::1]/owner/repo"},
        {"https://[2001:DB8::A]/owner/repo", "[2001:db8::a]/owner/repo"},
        {"https://[10.0.0.1]/owner/repo", "[10.0.0.1]/owner/repo"},
        {"https://10.0.0.1:8080/owner/repo", "10.0.0.1/owner/repo"},
        {"https://-x-/owner/repo", "-x-/owner/repo"},
        {"https://[zz]/a/b", std::nullopt},
        {"https://ho_st/a/b", std::nullopt},
        {"https://host./a/b", std::nullopt},
        {"https://host:1:2/a/b", std::nullopt},
        {"https://ho%73t/a/b", std::nullopt},
        {"https://[::1/a/b", std::nullopt},
        {"https://::1]/a/b", std::nullopt},
        {"https://[::1]x/a/b", std::nullopt},
        {"https://user@/a/b", std::nullopt},
        {"https://b\xC3\xBC" "cher.de/a/b", std::nullopt},
        {"ho st:owner/repo", std::nullopt},
    });
}

TEST(RemoteIdentity, DotGitSuffixesAndSlashesAreStripped) {
    expect_identities({
        {"https://host/owner/repo.git.git", "host/owner/repo"},
        {"https://host/owner/.git", "host/owner"},
        {"https://host/owner/repo.GIT/", "host/owner/repo"},
        {"https://host/owner/repo///", "host/owner/repo"},
        {"https://host/owner/repo.git/.git", "host/owner/repo.git"},
        {"https://host/owner/repo.gitx", "host/owner/repo.gitx"},
    });
    EXPECT_EQ(strip_dot_git("name.git.git"), "name");
    EXPECT_EQ(strip_dot_git(".git"), "");
    EXPECT_EQ(strip_dot_git("name.GIT"), "name.GIT");
    EXPECT_EQ(strip_dot_git("name.git/"), "name.git/");
}

TEST(RemoteIdentity, WhiteSpaceAndControlCharactersInsideGiveNone) {
    expect_identities({
        {"https://host/owner/my repo", std::nullopt},
        {"https://host/owner/my\trepo", std::nullopt},
        {"https://host/owner/re\x7Fpo", std::nullopt},
        {"https://host/owner/re\x1Fpo", std::nullopt},
        {"https://host/owner/\xFFrepo", std::nullopt},  // not UTF-8
        {"\xC2\xA0https://host/owner/repo\xE3\x80\x80", "host/owner/repo"},
    });
}

TEST(RemoteHost, NormalizeDropsUserAndPort) {
    struct Case {
        std::string authority;
        std::optional<std::string> host;
    };
    const std::vector<Case> cases = {
        {"Host", "host"},
        {"git@GitHub.com:22", "github.com"},
        {"a:b@c@Host:x", "host"},
        {"[::1]:", "[::1]"},
        {"", std::nullopt},
        {"user@", std::nullopt},
        {":22", std::nullopt},
        {"h%41st", std::nullopt},
        {"host/x", std::nullopt},
        {"ho st", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_remote_host(c.authority), c.host) << c.authority;
}

TEST(RemoteHost, ValidHostNamesAndIpLiterals) {
    const std::vector<std::string> valid = {
        "host", "Host", "a.b.c", "-", "1.2.3.4", "127.1", "x--y.example",
        "[::1]", "[::]", "[1:2:3:4:5:6:7:8]", "[1::]", "[::8]", "[1:2:3:4:5:6:7::]",
        "[::2:3:4:5:6:7:8]", "[fFfF::1]", "[::ffff:1.2.3.4]", "[1:2:3:4:5:6:1.2.3.4]",
        "[64:ff9b::255.255.255.255]", "[0.0.0.0]", "[255.255.255.255]",
    };
    for (const auto& host : valid) EXPECT_TRUE(is_valid_remote_host(host)) << host;

    const std::vector<std::string> invalid = {
        "", ".", "a.", ".a", "a..b", "ho_st", "ho st", "h\xC3\xA9", "[]", "[", "::1",
        "[::1", "[:::]", "[1::2::3]", "[1:2:3:4:5:6:7:8:9]", "[1:2:3:4:5:6:7]", "[12345::]",
        "[:1::]", "[1::2:]", "[1:2:3:4:5:6:7:8::]", "[::1%eth0]", "[fe80::1%25eth0]", "[g::1]",
        "[1.2.3.4::]", "[::1.2.3]", "[1:2:3:4:5:6:7:1.2.3.4]", "[::256.0.0.1]", "[::ffff:01.2.3.4]",
        "[1.2.3]", "[1.2.3.4.5]", "[01.2.3.4]", "[1.2.3.256]", "[1.2.3.-4]", "[ 1.2.3.4]",
        "[::1]x",
    };
    for (const auto& host : invalid) EXPECT_FALSE(is_valid_remote_host(host)) << host;
}

TEST(RemoteHost, IpTextParsersGiveTheAddressBytes) {
    EXPECT_EQ(parse_ipv4_dotted_quad("127.0.0.1"), (Ipv4Octets{127, 0, 0, 1}));
    EXPECT_EQ(parse_ipv4_dotted_quad("0.10.200.255"), (Ipv4Octets{0, 10, 200, 255}));
    EXPECT_EQ(parse_ipv4_dotted_quad("1.2.3.4 "), std::nullopt);
    EXPECT_EQ(parse_ipv4_dotted_quad("1.2.3.0004"), std::nullopt);

    const Ipv6Octets loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    for (const char* spelling : {"::1", "0:0:0:0:0:0:0:1", "::0:1", "0::1", "::0001", "0:0::0:1", "::0.0.0.1"}) {
        EXPECT_EQ(parse_ipv6_text(spelling), loopback) << spelling;
    }
    EXPECT_EQ(parse_ipv6_text("2001:db8::ff00:42:8329"),
              (Ipv6Octets{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0xff, 0x00, 0, 0x42, 0x83, 0x29}));
    EXPECT_EQ(parse_ipv6_text("::ffff:192.0.2.128"),
              (Ipv6Octets{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 128}));
}

TEST(RemoteCredentials, OnlyTheGitUserOfSshIsSafe) {
    struct Case {
        std::string address;
        bool carries;
    };
    const std::vector<Case> cases = {
        {"ssh://git@host/x", false},
        {"git://git@host/x", false},
        {"SSH://git@host/x", true},
        {"https://git@host/x", true},
        {"ssh://gitx@host/x", true},
        {"ssh://git:secret@host/x", true},
        {"ssh://alice@host/x", true},
        {"git@host:x/y", false},
        {"deploy@host:x/y", true},
        {"alice@host:owner/name", true},
        {"https://user@host/owner/name", true},
        {"https://user:secret@host/owner/name", true},
        {"https://host/x", false},
        {"https://host/x?ref=main", true},
        {"git@host:x/y?token=1", true},
        {"https://host/x#readme", true},
        {"host:owner/name", false},
        {"owner/name", false},
        {"owner/name@v1", false},  // an "@" after the first "/" is not user information
        {"https://host/owner@v1", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(remote_url_carries_credentials(c.address), c.carries) << c.address;
}

TEST(RepositoryShortName, IsTheLastTwoParts) {
    struct Case {
        std::string text;
        std::string label;
    };
    const std::vector<Case> cases = {
        {"git@host:owner/name.git", "owner/name"},
        {"https://host/owner/name/", "owner/name"},
        {"https://host/owner/name.GIT", "owner/name.GIT"},
        {"  https://host/group/sub/name.git  ", "sub/name"},
        {"host/owner/name.git/", "owner/name"},
        {"name.git.git", "name.git"},
        {"name", "name"},
        {".git", ""},
        {"", ""},
        {"git@host:name", "git@host/name"},
        {"a//b", "/b"},
    };
    for (const auto& c : cases) EXPECT_EQ(repository_short_name(c.text), c.label) << c.text;
}

TEST(RepositoryRemoteIdentity, OverrideAnswersWithoutGit) {
    testing::FakeContext fake;
    std::vector<std::string> asked;
    fake->remote_url_override = [&](std::string_view folder) -> std::optional<std::string> {
        asked.emplace_back(folder);
        if (folder == "none") return std::nullopt;
        if (folder == "bad") return std::string("/srv/repo.git");
        return std::string("git@Host:Owner/Repo.git");
    };
    // The folders do not exist: with an override they are never looked at.
    EXPECT_EQ(repository_remote_identity(*fake, "missing/folder"), "host/owner/repo");
    EXPECT_EQ(repository_remote_identity(*fake, ""), "host/owner/repo");
    EXPECT_EQ(repository_remote_identity(*fake, "none"), std::nullopt);
    EXPECT_EQ(repository_remote_identity(*fake, "bad"), std::nullopt);
    EXPECT_EQ(asked, (std::vector<std::string>{"missing/folder", "", "none", "bad"}));
}

// Within a memo's scope each folder's remote costs one git run; a lookup git
// did not finish is asked again; outside the scope every lookup asks git.
TEST(RepositoryRemoteIdentity, AMemoAsksGitOncePerFolder) {
    testing::FakeContext fake;
    testing::FakeGitOnPath git;
    const std::string repo = git.folder("repo");
    const std::string other = git.folder("other");
    const std::string broken = git.folder("broken");
    const std::string record = quote_token(git.record_file());
    git.write_scenario("case git -C " + quote_token(repo) + " remote get-url origin\n  record " + record +
                       "\n  stdout " + quote_token("https://github.com/acme/widgets.git\n") + "\ncase git -C " +
                       quote_token(other) + " remote get-url origin\n  record " + record + "\n  stdout " +
                       quote_token("git@github.com:acme/other.git\n") + "\ncase git -C " + quote_token(broken) +
                       " remote get-url origin\n  record " + record + "\n  sleep-ms 100000\n");
    const auto runs_for = [&](const std::string& folder) {
        std::size_t n = 0;
        for (const auto& run : git.runs()) n += run.argv.size() > 2 && run.argv[2] == folder;
        return n;
    };
    {
        RemoteIdentityMemo memo;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(repository_remote_identity(*fake, repo), "github.com/acme/widgets");
            EXPECT_EQ(repository_remote_identity(*fake, other), "github.com/acme/other");
        }
        EXPECT_EQ(runs_for(repo), 1u);
        EXPECT_EQ(runs_for(other), 1u);
        // A deadline cuts the git run short: not an answer to keep.
        for (int i = 0; i < 2; ++i) {
            const auto previous = thread_deadline();
            set_thread_deadline(SteadyClock::now() + std::chrono::seconds(2));
            EXPECT_FALSE(lookup_repository_remote_identity(*fake, broken).answered);
            set_thread_deadline(previous);
        }
        EXPECT_EQ(runs_for(broken), 2u);
    }
    EXPECT_EQ(repository_remote_identity(*fake, repo), "github.com/acme/widgets");
    EXPECT_EQ(runs_for(repo), 2u);
}

TEST(RepositoryRemoteIdentity, MissingFolderGivesNone) {
    testing::FakeContext fake;
    EXPECT_EQ(repository_remote_identity(*fake, ""), std::nullopt);
    EXPECT_EQ(repository_remote_identity(*fake, fake.root() + "/no-such-folder"), std::nullopt);
    testing::write_test_file(fake.root() + "/plain-file", "x");
    EXPECT_EQ(repository_remote_identity(*fake, fake.root() + "/plain-file"), std::nullopt);
}

TEST(RepositoryRemoteIdentity, RealRepositoryOnLinux) {
    if (kWindows) GTEST_SKIP() << "no git program is installed in the Windows test environment (wine)";
    testing::FakeContext fake;
    if (!run_git(fake.root(), {"--version"})) GTEST_SKIP() << "git is not installed";
    const std::string repo = fake.root() + "/repo";
    const std::string plain = fake.root() + "/plain";
    std::filesystem::create_directories(repo);
    std::filesystem::create_directories(plain);
    const auto git = [&](std::vector<std::string> arguments) {
        ASSERT_TRUE(run_git(repo, arguments).has_value()) << arguments.front();
    };

    // A folder outside any repository, and a repository without remotes.
    EXPECT_EQ(repository_remote_identity(*fake, plain), std::nullopt);
    git({"init", "-q"});
    EXPECT_EQ(repository_remote_identity(*fake, repo), std::nullopt);

    // Without "origin" the first listed remote counts (git lists them sorted).
    git({"remote", "add", "zeta", "https://host/team/zeta.git"});
    git({"remote", "add", "alpha", "git@Host:Team/Alpha.git"});
    EXPECT_EQ(repository_remote_identity(*fake, repo), "host/team/alpha");

    // "origin" decides alone, also when its address does not parse.
    git({"remote", "add", "origin", "https://user:secret@Host:444/Owner/Repo/"});
    EXPECT_EQ(repository_remote_identity(*fake, repo), "host/owner/repo");
    git({"remote", "set-url", "origin", "/srv/repo.git"});
    EXPECT_EQ(repository_remote_identity(*fake, repo), std::nullopt);
    git({"remote", "set-url", "origin", "file:///srv/repo.git"});
    EXPECT_EQ(repository_remote_identity(*fake, repo), std::nullopt);

    // A sub-folder of the work tree belongs to the same repository.
    git({"remote", "set-url", "origin", "ssh://git@host:22/owner/repo"});
    std::filesystem::create_directories(repo + "/src/deep");
    EXPECT_EQ(repository_remote_identity(*fake, repo + "/src/deep"), "host/owner/repo");
}

}  // namespace
}  // namespace quorvanel
