// The files a shell command touches, worked out in a real temporary folder so
// that the existence rules meet a real file system.
#include "anchors/shell_targets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/pypath.hpp"
#include "support/expectation_rows.hpp"
#include "support/fake_context.hpp"
#include "support/temp_dir.hpp"

namespace quorvanel {

void PrintTo(const FileTarget& target, std::ostream* out) {
    *out << "{" << target.path << (target.written ? ", written}" : "}");
}

namespace {

using testing::FakeContext;
using testing::read_expectation_rows;
using testing::write_test_file;

std::string describe_tokens(const std::vector<std::string>& tokens) {
    std::string text = "[";
    for (const std::string& token : tokens) text += "<" + token + ">";
    return text + "]";
}

// The table scripts/gen_shlex_expectations.py took from Python's shlex.
TEST(ShellTokens, SplitExactlyAsPythonShlexDoes) {
    const std::string file = std::string(QV_SOURCE_DIR) + "/tests/anchors/data/shlex_cases.tsv";
    const auto token_rows = read_expectation_rows(file, "tokens");
    const auto error_rows = read_expectation_rows(file, "error");
    ASSERT_GE(token_rows.size(), 30u);
    ASSERT_GE(error_rows.size(), 4u);
    for (const auto& row : token_rows) {
        ASSERT_GE(row.size(), 3u);
        const std::vector<std::string> expected(row.begin() + 3, row.end());
        ASSERT_EQ(expected.size(), std::stoul(row[2])) << row[1];
        const auto tokens = shell_tokens(row[1]);
        ASSERT_TRUE(tokens.has_value()) << row[1];
        EXPECT_EQ(*tokens, expected) << row[1] << " gave " << describe_tokens(*tokens);
    }
    for (const auto& row : error_rows) {
        const auto tokens = shell_tokens(row[1]);
        EXPECT_FALSE(tokens.has_value()) << row[1] << " gave " << describe_tokens(*tokens);
    }
}

TEST(ShellTokens, SeparatorsAreTokensMadeOnlyOfSeparatorCharacters) {
    for (const char* token : {";", "&&", "||", "|", "&", "(", ")", "|&", ";;", ");"}) {
        EXPECT_TRUE(is_shell_separator(token)) << token;
    }
    for (const char* token : {"", ">", "&>", "2>&1", ">|", "<&", "a;", " "}) {
        EXPECT_FALSE(is_shell_separator(token)) << token;
    }
}

TEST(ShellTargets, AssignmentWordsAreDroppedWhereverTheyStand) {
    EXPECT_EQ(skip_assignment_words({"A=1", "cmd", "_b2=x", "1A=2", "A-B=3", "=x", "é=1", "A=", "x"}),
              (std::vector<std::string>{"cmd", "1A=2", "A-B=3", "=x", "é=1", "x"}));
}

TEST(ShellTargets, WordsAreExpandedJoinedAndNormalised) {
    struct Case {
        const char* word;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"out.txt", "/work/sub/out.txt"},
        {"../up.txt", "/work/up.txt"},
        {"./a/./b/../c.txt", "/work/sub/a/c.txt"},
        {"~", "/home/u"},
        {"~/notes.md", "/home/u/notes.md"},
        {"~other/x", "/work/sub/~other/x"},
        {"/etc/hosts", "/etc/hosts"},
        {"C:\\Temp\\x.txt", "C:/Temp/x.txt"},
        {"", "/work/sub"},
        // Each step drops one extended-length prefix: repeated, they would
        // leave a relative path, read against this process's own folder.
        {"//?///?///?/x", std::nullopt},
        {"\\\\?\\\\\\?\\\\\\?\\x", std::nullopt},
        {"//?/C:/x", "C:/x"},
        {"//?/UNC/host/share/x", "//host/share/x"},
        // Long forms of a share or a volume are read before the join.
        {"//?/unc/host/share/x", "//host/share/x"},
        {"\\\\?\\GLOBALROOT\\Device\\Mup\\host\\share\\x", "//host/share/x"},
        {"//?/Volume{0a1b2c3d-4e5f-6789-abcd-ef0123456789}/a/../x", "//./Volume{0a1b2c3d-4e5f-6789-abcd-ef0123456789}/x"},
        // "\??\" is the same marker, and so is the global root's "??" folder.
        {"\\??\\UNC\\host\\share\\x", "//host/share/x"},
        {"\\??\\C:\\x", "C:/x"},
        {"\\\\?\\GLOBALROOT\\??\\UNC\\host\\share\\x", "//host/share/x"},
        {"\\\\?\\GLOBALROOT\\??\\C:\\x\\..\\y", "C:/y"},
        // A server named "?" keeps its device form through the join.
        {"//?/UNC/?/x", "//./UNC/?/x"},
        {"\\\\?\\UNC\\?\\.", "//./UNC/?"},
        // Behind the global root's "??" folder, a drive's bare name is the
        // volume itself, a device.
        {"\\\\?\\GLOBALROOT\\??\\C:", "//./GLOBALROOT/\?\?/C:"},
        {"\\??\\GLOBALROOT\\??\\C:x", "//./GLOBALROOT/\?\?/C:x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(join_target_path(c.word, "/work/sub", "/home/u"), c.expected) << c.word;
    }
    EXPECT_EQ(target_path_helper("/work/sub/out.txt"), "/work/sub");
    EXPECT_EQ(target_path_helper("C:/x.txt"), "C:/");
}

TEST(ShellTargets, RecordingKeepsTheFirstPlaceAndAWriteWins) {
    std::vector<FileTarget> targets;
    record_file_target(targets, "/a", false);
    record_file_target(targets, "/b", true);
    record_file_target(targets, "/a", true);
    record_file_target(targets, "/b", false);
    record_file_target(targets, "/A", false);
    EXPECT_EQ(targets, (std::vector<FileTarget>{{"/a", true}, {"/b", true}, {"/A", false}}));
}

// A folder with a.txt, app.py, f.txt, present.html, "B=2", sub/f.txt and an
// empty folder "sub"; "gone" does not exist.
struct Workspace {
    FakeContext fake;
    std::string dir;

    Workspace() {
        dir = fake.root() + "/work";
        std::filesystem::create_directories(std::filesystem::path(dir + "/sub"));
        std::filesystem::create_directories(std::filesystem::path(fake.home()));
        for (const char* name : {"a.txt", "app.py", "f.txt", "present.html", "B=2", "sub/f.txt"}) {
            write_test_file(dir + "/" + name, "x\n");
        }
    }

    std::vector<FileTarget> targets(const std::string& command) { return bash_write_targets(*fake, command, dir); }

    // "name" or "name*" (written), relative to the folder.
    std::vector<FileTarget> expect(const std::vector<std::string>& names) const {
        std::vector<FileTarget> out;
        for (const std::string& name : names) {
            const bool written = name.back() == '*';
            out.push_back({dir + "/" + (written ? name.substr(0, name.size() - 1) : name), written});
        }
        return out;
    }
};

TEST(ShellTargets, CommandsRecordWhatTheyWriteAndTheExistingFilesTheyName) {
    Workspace w;
    struct Case {
        const char* command;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        // redirections: a new file is written when its folder exists
        {"echo hi > out.txt", {"out.txt*"}},
        {"echo a.txt > out.txt", {"a.txt", "out.txt*"}},
        {"echo x >> a.txt; echo y >| n3.txt", {"a.txt*", "n3.txt*"}},
        {"cmd &> n1.txt && cmd &>> n2.txt", {"n1.txt*", "n2.txt*"}},
        {"echo x 2> err.log", {"err.log*"}},
        {"echo hi > gone/out.txt", {}},
        {"echo hi > sub", {"sub*"}},  // the folder itself, as the rule has it
        {"cd sub; echo hi > ../up.txt", {"up.txt*"}},
        // skipped operators: the next word is not written
        {"echo x >& a.txt", {"a.txt"}},
        {"echo x >& new.txt", {}},
        {"cat < a.txt > out.txt", {"a.txt", "out.txt*"}},
        {"cat <<< new.txt; cat <<EOF\nbody\nEOF", {}},
        {"cmd 2>&1 | tee out.log", {"out.log*"}},
        // tee writes every word; its options are skipped
        {"cat a.txt | tee -a log.txt b.txt", {"a.txt", "log.txt*", "b.txt*"}},
        {"FOO=1 BAR=2 tee x.txt", {"x.txt*"}},
        {"/usr/bin/tee gone/x.txt y.txt", {"y.txt*"}},
        // in-place sed
        {"sed -i 's/x/y/' app.py", {"app.py*"}},
        {"sed 's/x/y/' app.py", {"app.py"}},
        {"sed -i.bak s/x/y/ app.py", {"app.py*"}},
        {"sed -ni /x/p app.py", {"app.py*"}},
        {"sed -Ei s/x/y/ app.py", {"app.py*"}},
        {"sed --in-place s/x/y/ app.py", {"app.py*"}},
        // GNU sed edits the file and keeps a backup when a suffix follows
        {"sed --in-place=.bak s/x/y/ app.py", {"app.py*"}},
        {"sed --in-place= s/x/y/ app.py", {"app.py*"}},
        {"sed -n --in-place=~ /x/p app.py", {"app.py*"}},
        {"sed -nEi.orig s/x/y/ app.py", {"app.py*"}},
        // getopt takes any unambiguous start of a long option's name
        {"sed --in-pl=.bak s/x/y/ app.py", {"app.py*"}},
        {"sed --in s/x/y/ app.py", {"app.py*"}},
        {"sed --in-placed s/x/y/ app.py", {"app.py"}},
        {"sed --inplace=.bak s/x/y/ app.py", {"app.py"}},
        {"sed --- s/x/y/ app.py", {"app.py"}},
        {"sed -E -I s/x/y/ app.py", {"app.py"}},
        {"sed -i", {}},
        // a target that would not stay absolute is none, and no folder for cd
        {"cd //?///?///?/ && echo hi > out.txt", {"out.txt*"}},
        {"cd '\\\\?\\\\\\?\\\\\\?\\' && echo hi > out.txt", {"out.txt*"}},
        // cd changes the folder of the following commands only when it exists
        {"cd sub && sed -i s/a/b/ f.txt", {"sub/f.txt*"}},
        {"cd gone && sed -i s/a/b/ f.txt", {"f.txt*"}},
        {"cd && sed -i s/a/b/ f.txt", {"f.txt*"}},
        {"cd - && sed -i s/a/b/ f.txt", {"f.txt*"}},
        {"cd -P sub; cat f.txt", {"sub/f.txt"}},
        {"cd sub > a.txt", {}},
        // NAME=value words
        {"A=1 B=2", {"B=2"}},
        {"A=1 cat B=2 a.txt", {"a.txt"}},
        // words that are never files
        {"curl -o present.html https://example.com/x", {"present.html"}},
        {"curl -o absent.html https://example.com/x", {}},
        {"echo hi > file://x.txt", {}},
        {"echo $HOME > $OUT.txt; echo > *.txt; echo > `x`.txt", {}},
        {"echo > 'a$b.txt'; echo > sub/$x; echo > sub/?; sed -i s/a/b/ $F", {}},
        {"cat a.txt > {x,y}.txt > [ab].txt > ?.txt", {"a.txt"}},
        {"echo 'two\nlines' > 'new\nname'", {}},
        {"cat 2 3 > 42", {}},
        {"echo > '' new.txt", {}},
        // quoting and comments
        {"echo 'unclosed > out.txt", {}},
        {"echo hi > out.txt \\", {}},
        {"echo hi # > out.txt", {}},
        {"echo hi#x > out.txt", {}},
        {"echo hi # note\necho > next.txt", {"next.txt*"}},
        {"echo \"quoted name\" > 'new file.txt'", {"new file.txt*"}},
        // a quoted ";" separates: ">" becomes the command word
        {"echo ';' > a.txt", {"a.txt"}},
        {"echo ';' > new.txt", {}},
        // one entry per path
        {"cat f.txt > f.txt", {"f.txt*"}},
        {"cat ./f.txt; tee f.txt", {"f.txt*"}},
        {"> a.txt", {"a.txt"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(w.targets(c.command), w.expect(c.expected)) << c.command;
    }
}

TEST(ShellTargets, TildeNamesTheHomeFolder) {
    Workspace w;
    write_test_file(w.fake.home() + "/notes.md", "x\n");
    EXPECT_EQ(w.targets("cat ~/notes.md > ~/new.md"),
              (std::vector<FileTarget>{{w.fake.home() + "/notes.md", false}, {w.fake.home() + "/new.md", true}}));
}

TEST(ShellTargets, OnlyTheFirstFourHundredTokensCount) {
    Workspace w;
    std::string words;
    for (int i = 0; i < 397; ++i) words += " x";
    // echo, 397 words, ">" and in.txt: 400 tokens.
    EXPECT_EQ(w.targets("echo" + words + " > in.txt"), w.expect({"in.txt*"}));
    // One word more pushes in.txt out; the ">" before it is the last token.
    EXPECT_EQ(w.targets("echo x" + words + " > in.txt"), w.expect({}));
    // Separators count too.
    std::string separators;
    for (int i = 0; i < 398; ++i) separators += " ;";
    EXPECT_EQ(w.targets(std::string("echo") + separators + " > a.txt"), w.expect({}));
}

TEST(ShellTargets, WordsLongerThanFourHundredCharactersAreSkipped) {
    Workspace w;
    // Characters, not bytes: 400 two-byte characters still count.
    std::string name;
    for (int i = 0; i < 400; ++i) name += "\xc3\xa9";
    EXPECT_EQ(w.targets("echo > " + name), w.expect({name + "*"}));
    EXPECT_EQ(w.targets("echo > " + name + "x"), w.expect({}));
}

TEST(ShellTargets, TheCommandIsCutAfterTwentyThousandCharacters) {
    Workspace w;
    // A quote that closes at the 20,000th character keeps the command readable;
    // one character more puts the closing quote beyond the cut.
    const std::string head = "echo > out.txt '";
    std::string fill;
    for (std::size_t i = head.size() + 1; i < shell_command_char_limit; ++i) fill += "\xc3\xa9";
    EXPECT_EQ(w.targets(head + fill + "'"), w.expect({"out.txt*"}));
    EXPECT_EQ(w.targets(head + fill + "\xc3\xa9'"), w.expect({}));
    // Words behind the cut are never read.
    std::string padding(shell_command_char_limit, ' ');
    EXPECT_EQ(w.targets("echo hi" + padding + " > late.txt"), w.expect({}));
}

// A word or folder naming another machine is never looked up: on Windows the
// lookup alone would connect to the host the agent's command names. On POSIX
// "//" + an absolute path names the same local file, so a lookup would find
// it. A write there is recorded as it reads, so that the checks know of a
// file they cannot judge; a file only read there is left out.
TEST(ShellTargets, NetworkPathsAreNeverLookedUp) {
    Workspace w;
    const std::string remote_dir = w.dir.starts_with("/") ? "/" + w.dir : "//server/share/work";
    EXPECT_EQ(w.targets("cat " + remote_dir + "/a.txt > " + remote_dir + "/new.txt"),
              (std::vector<FileTarget>{{remote_dir + "/new.txt", true}}));
    EXPECT_EQ(w.targets("cat '\\\\server\\share\\a.txt' > '\\\\server\\share\\x.txt'"),
              (std::vector<FileTarget>{{"//server/share/x.txt", true}}));
    // A cd into such a folder is taken without a look-up: what follows is
    // there, and only its writes count.
    EXPECT_EQ(w.targets("cd " + remote_dir + "/sub && cat f.txt > out.txt"),
              (std::vector<FileTarget>{{remote_dir + "/sub/out.txt", true}}));
    // In such a folder only what is written counts, without a look-up; an
    // absolute local word is looked up as ever.
    EXPECT_EQ(bash_write_targets(*w.fake, "cat " + w.dir + "/a.txt f.txt > out.txt", remote_dir),
              (std::vector<FileTarget>{{w.dir + "/a.txt", false}, {remote_dir + "/out.txt", true}}));
    // A WSL folder is this machine's: looked up like any other.
    EXPECT_EQ(bash_write_targets(*w.fake, "cat in.txt > out.txt", "//wsl$/Ubuntu/gone"), std::vector<FileTarget>{});
}

// A cd into a share is taken as it reads, without asking the file system
// (which would connect to the host): the relative words after it name files
// on that machine, so a write there is one the checks know they cannot judge.
// A cd into a missing local folder still keeps the folder.
TEST(ShellTargets, ACdIntoAShareMovesTheFollowingCommandsThere) {
    Workspace w;
    struct Case {
        std::string cd;
        std::string folder;  // where the following commands run
    };
    const std::vector<Case> cases = {
        {"cd //host/share", "//host/share"},
        {"cd '\\\\host\\share\\sub'", "//host/share/sub"},
        {"cd '\\\\?\\UNC\\host\\share'", "//host/share"},
        {"cd //?/unc/host/share/d/..", "//host/share"},
        {"cd -P //host/share", "//host/share"},
        {"cd //host/share; cd sub", "//host/share/sub"},
        // A server named "?" keeps the device form of its share.
        {"cd '\\\\?\\UNC\\?\\.'", "//./UNC/?"},
        {"cd '\\\\?\\GLOBALROOT\\??\\C:'", "//./GLOBALROOT/??/C:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cd);
        const std::vector<FileTarget> written{{c.folder + "/f.txt", true}};
        EXPECT_EQ(w.targets(c.cd + " && echo x > f.txt"), written);
        EXPECT_EQ(w.targets(c.cd + " ; echo x | tee f.txt"), written);
        // Nothing there is looked up, so sed's script counts as a word it
        // writes like any other.
        EXPECT_EQ(w.targets(c.cd + " && sed -i s/a/b/ f.txt"),
                  (std::vector<FileTarget>{{c.folder + "/s/a/b", true}, {c.folder + "/f.txt", true}}));
        // A file only read there is left out; an absolute local word is not
        // there at all.
        EXPECT_EQ(w.targets(c.cd + " && cat f.txt " + w.dir + "/a.txt"), w.expect({"a.txt"}));
    }
    // A local folder that does not exist keeps the folder it had, after a
    // share as before one.
    EXPECT_EQ(w.targets("cd gone && echo x > f.txt"), w.expect({"f.txt*"}));
    EXPECT_EQ(w.targets("cd //host/share && cd " + w.dir + "/gone && echo x > f.txt"),
              (std::vector<FileTarget>{{"//host/share/f.txt", true}}));
    EXPECT_EQ(w.targets("cd //host/share && cd " + w.dir + " && echo x > f.txt"), w.expect({"f.txt*"}));
}

// Every spelling of a file on another machine, or of one through its volume's
// GUID, is a write target where a command writes it, and never looked up:
// neither the "?" of the long-path marker nor the braces of the GUID make it a
// pattern, and it is not joined to the folder the command runs in.
TEST(ShellTargets, LongFormsOfSharesAndVolumesAreWrittenWhereTheyLead) {
    Workspace w;
    const std::string guid = "{0a1b2c3d-4e5f-6789-abcd-ef0123456789}";
    struct Case {
        std::string word;
        std::string path;
    };
    const std::vector<Case> cases = {
        {"'\\\\host\\share\\f.txt'", "//host/share/f.txt"},
        {"//host/share/f.txt", "//host/share/f.txt"},
        {"'\\\\?\\UNC\\host\\share\\f.txt'", "//host/share/f.txt"},
        {"'\\\\?\\unc\\host\\share\\f.txt'", "//host/share/f.txt"},
        {"//?/UnC/host/share/f.txt", "//host/share/f.txt"},
        {"'\\\\?\\unc\\host\\share\\d\\..\\f.txt'", "//host/share/f.txt"},
        {"'\\\\?\\GLOBALROOT\\Device\\Mup\\host\\share\\f.txt'", "//host/share/f.txt"},
        {"//?/globalroot/device/MUP/host/share/f.txt", "//host/share/f.txt"},
        {"'\\\\.\\UNC\\host\\share\\f.txt'", "//./UNC/host/share/f.txt"},
        {"'\\\\?\\Global\\UNC\\host\\share\\f.txt'", "//./Global/UNC/host/share/f.txt"},
        {"'\\\\?\\Volume" + guid + "\\repo\\billing\\x.py'", "//./Volume" + guid + "/repo/billing/x.py"},
        {"//?/volume" + guid + "/repo/billing/x.py", "//./volume" + guid + "/repo/billing/x.py"},
        {"'\\\\.\\Volume" + guid + "\\repo\\x.py'", "//./Volume" + guid + "/repo/x.py"},
        // The NT form of the marker, and the global root's "??" folder.
        {"'\\??\\UNC\\host\\share\\f.txt'", "//host/share/f.txt"},
        {"'\\??\\unc\\host\\share\\f.txt'", "//host/share/f.txt"},
        {"'\\??\\GLOBALROOT\\Device\\Mup\\host\\share\\f.txt'", "//host/share/f.txt"},
        {"'\\\\?\\GLOBALROOT\\??\\UNC\\host\\share\\f.txt'", "//host/share/f.txt"},
        // A server named "?" keeps the device form of its share.
        {"'\\\\?\\UNC\\?\\x'", "//./UNC/?/x"},
        {"'\\\\?\\GLOBALROOT\\Device\\Mup\\?\\x'", "//./GLOBALROOT/Device/Mup/?/x"},
        // Once the beginning names another machine, a "$", a pattern or an
        // expansion after it cannot bring the file back here: administrative
        // and hidden shares end in "$".
        {"'\\\\host\\c$\\f.txt'", "//host/c$/f.txt"},
        {"//host/ADMIN$/f.txt", "//host/ADMIN$/f.txt"},
        {"'\\\\?\\UNC\\host\\c$\\f.txt'", "//host/c$/f.txt"},
        {"'\\\\?\\unc\\host\\share\\?.txt'", "//host/share/?.txt"},
        {"//?/unc/host/share/*.txt", "//host/share/*.txt"},
        {"//host/share/$OUT/`date`.txt", "//host/share/$OUT/`date`.txt"},
        {"'\\\\.\\pipe\\${x}'", "//./pipe/${x}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        const std::vector<FileTarget> written{{c.path, true}};
        EXPECT_EQ(w.targets("echo hi > " + c.word), written);
        EXPECT_EQ(w.targets("sed -i s/a/b/ " + c.word), written);
        EXPECT_EQ(w.targets("cat a.txt | tee -a " + c.word), (std::vector<FileTarget>{{w.dir + "/a.txt", false}, {c.path, true}}));
        // Only read, it is left out; as a folder, it is entered without a
        // look-up, and what is written after is there.
        EXPECT_EQ(w.targets("cat " + c.word), std::vector<FileTarget>{});
        EXPECT_EQ(w.targets("cd " + c.word + " && echo hi > out.txt"),
                  (std::vector<FileTarget>{{c.path + "/out.txt", true}}));
    }
    // Patterns, variables and expansions that could still lead anywhere make a
    // word no file name: in the host or device name, or after a local form.
    for (const char* pattern : {"'\\\\?\\Volume{x,y}\\f.txt'", "//?///?/x", "'\\\\$HOST\\share\\f.txt'",
                                "'\\\\?\\UNC\\$HOST\\share\\f.txt'", "'\\\\{a,wsl$}\\share\\f.txt'",
                                "'\\\\wsl$\\Ubuntu\\f.txt'", "'\\\\?\\C:\\work\\$F'", "'\\??\\C:\\work\\?.txt'",
                                "'\\\\?\\GLOBALROOT\\$X\\f.txt'", "'\\\\?\\GLOBALROOT\\??\\$X\\f.txt'"}) {
        EXPECT_EQ(w.targets(std::string("echo hi > ") + pattern), std::vector<FileTarget>{}) << pattern;
    }
}

// A drive in long form is the drive itself: the "?" of its marker does not
// hide a write there, nor does the NT form "\??\" or the global root's "??"
// folder. Only a Windows folder has a drive to spell so.
TEST(ShellTargets, ALongFormDriveWordIsWrittenOnWindows) {
    Workspace w;
    if (w.dir.size() < 3 || w.dir[1] != ':') GTEST_SKIP() << "the test folder has no drive on this system";
    for (const char* marker : {"\\\\?\\", "\\??\\", "\\\\?\\GLOBALROOT\\??\\"}) {
        std::string word = marker + w.dir + "\\new.txt";
        std::replace(word.begin(), word.end(), '/', '\\');
        EXPECT_EQ(w.targets("echo hi > '" + word + "'"), w.expect({"new.txt*"})) << word;
        EXPECT_EQ(w.targets("cd '" + word.substr(0, word.size() - 8) + "\\sub' && sed -i s/a/b/ f.txt"),
                  w.expect({"sub/f.txt*"}))
            << word;
    }
}

}  // namespace
}  // namespace quorvanel
