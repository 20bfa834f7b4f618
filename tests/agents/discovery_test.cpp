/*
 * Tests the discovery functions: splitting and joining folder lists, recognizing absolute paths
 * per platform, and finding both agents' configuration folders. It also covers finding the claude
 * and codex programs, resolving a program named mise through "mise which codex", and building the
 * PATH for a codex run. RealPrograms swaps the FakeContext's program lookup and child runs for
 * system_which and system_run and empties PATH. It installs copies of the test helper under
 * agents' names, so lookups use the real file system while the helper's scenario file scripts what
 * a started child prints and records. Some tests skip on Windows, where a file without .exe or a
 * symbolic link is not a program.
 */
#include "agents/discovery.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/pypath.hpp"
#include "base/system.hpp"
#include "support/fake_context.hpp"
#include "support/file_access.hpp"
#include "support/temp_dir.hpp"
#include "support/test_helper/helper_protocol.hpp"

namespace quorvanel {
namespace {

using testing::FakeContext;
using testing::read_test_file;
using testing::write_test_file;
using test_helper::quote_token;

#ifdef _WIN32
// Picks expectations per platform at compile time. kExe is added to program names because on
// Windows only files with the extension are programs.
constexpr bool kWindows = true;
constexpr const char* kExe = ".exe";
#else
constexpr bool kWindows = false;
constexpr const char* kExe = "";
#endif

// Builds the path from the bytes as UTF-8, so non-ASCII names are not read in the local code page.
std::filesystem::path fs_path(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

void make_folder(const std::string& path) { std::filesystem::create_directories(fs_path(path)); }

// An absolute folder of this platform for lists that are only compared.
std::string abs_folder(const std::string& rest) { return kWindows ? "C:\\" + rest : "/" + rest; }

// A context whose program lookup and child runs are the real ones, with a
// PATH of its own and the test helper installed under agents' names.
class RealPrograms {
public:
    // PATH is emptied so that only folders given through set_path are searched. The home folder is
    // created because lookups also look beneath it, as the .local/bin cases show.
    explicit RealPrograms(FakeContext& fake) : fake_(fake) {
        fake_->which = system_which;
        fake_->run_captured = system_run;
        env_set(*fake_, "PATH", "");
        env_set(*fake_, "QV_HELPER_SCENARIO", fake_.root() + "/scenario.txt");
        make_folder(fake_.home());
    }

    // Copies the helper to <root>/<folder>/<name> and gives its path.
    std::string install(const std::string& folder, const std::string& name) {
        const std::string dir = fake_.root() + "/" + folder;
        make_folder(dir);
        const std::string path = dir + "/" + name;
        // overwrite_existing lets a test install the same name again without failing.
        std::filesystem::copy_file(QV_TEST_HELPER, fs_path(path), std::filesystem::copy_options::overwrite_existing);
        return path;
    }

    // Folders are relative to the fake root and joined with the platform separator. An empty list
    // gives an empty PATH.
    void set_path(const std::vector<std::string>& folders) {
        std::vector<std::string> full;
        for (const auto& folder : folders) full.push_back(fake_.root() + "/" + folder);
        env_set(*fake_, "PATH", join_path_list(full, path_list_separator()));
    }

    void scenario(const std::string& text) { write_test_file(fake_.root() + "/scenario.txt", text); }
    std::string record_file() const { return fake_.root() + "/record.txt"; }
    // Parses every record the helper has appended to the record file so far, one per recorded
    // start.
    std::vector<test_helper::RunRecord> records() const {
        return test_helper::parse_records(read_test_file(record_file()));
    }

private:
    // A reference only, so the FakeContext must outlive this object.
    FakeContext& fake_;
};

// ---- Folder lists -------------------------------------------------------------

TEST(PathList, SplitsOutsideQuotesAndRequotesOnJoin) {
    struct Case {
        std::string text;
        char separator;
        std::vector<std::string> entries;
        std::string joined;
    };
    // Empty entries are dropped and quotes are removed on split. Join adds quotes back only to
    // entries that contain the separator, so "D:\b" loses its quotes for good, while "C:\Program
    // Files;x\bin" gets them back.
    const std::vector<Case> cases = {
        {"C:\\a;;\"D:\\b\";", ';', {"C:\\a", "D:\\b"}, "C:\\a;D:\\b"},
        {"\"C:\\Program Files;x\\bin\";C:\\Tools", ';', {"C:\\Program Files;x\\bin", "C:\\Tools"},
         "\"C:\\Program Files;x\\bin\";C:\\Tools"},
        {"/usr/bin::/bin:", ':', {"/usr/bin", "/bin"}, "/usr/bin:/bin"},
        {"\"/opt/a:b\":/usr/bin", ':', {"/opt/a:b", "/usr/bin"}, "\"/opt/a:b\":/usr/bin"},
        {"", ';', {}, ""},
    };
    for (const auto& c : cases) {
        const auto entries = split_path_list(c.text, c.separator);
        EXPECT_EQ(entries, c.entries) << c.text;
        EXPECT_EQ(join_path_list(entries, c.separator), c.joined) << c.text;
    }
}

TEST(PathList, NativeAbsolutePaths) {
    struct Case {
        std::string path;
        bool windows;
        bool posix;
    };
    // A drive letter with a slash or backslash, or a UNC prefix, is absolute on Windows, and
    // "C:relative" is absolute nowhere. "//srv/share" counts on both platforms.
    const std::vector<Case> cases = {
        {"C:\\Windows", true, false}, {"c:/tools", true, false}, {"\\\\srv\\share\\bin", true, false},
        {"/usr/bin", false, true},    {"C:relative", false, false}, {"bin", false, false},
        {"", false, false},           {"//srv/share", true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_native_absolute_path(c.path), kWindows ? c.windows : c.posix) << c.path;
    }
    EXPECT_EQ(path_list_separator(), kWindows ? ';' : ':');
}

// ---- Folders of the agents ---------------------------------------------------------

TEST(AgentFolders, VariablesOrHomeFolder) {
    FakeContext fake;
    // Results come back normalized, so the home folder is normalized before building the expected
    // paths.
    const std::string home = normalize_path(fake.home());
    EXPECT_EQ(claude_config_dir(*fake), home + "/.claude");
    EXPECT_EQ(claude_settings_path(*fake), home + "/.claude/settings.json");
    EXPECT_EQ(codex_home_dir(*fake), home + "/.codex");
    EXPECT_EQ(codex_hooks_json_path(*fake), home + "/.codex/hooks.json");
    EXPECT_EQ(codex_config_toml_path(*fake), home + "/.codex/config.toml");

    // The lower-case name is still read. The trailing separator, backslashes, "./" and doubled
    // slashes are all normalized away in the results.
    env_set(*fake, "claude_config_dir", "C:\\Users\\dev\\claude cfg\\");
    env_set(*fake, "CODEX_HOME", "D:/x/./codex//");
    EXPECT_EQ(claude_settings_path(*fake), "C:/Users/dev/claude cfg/settings.json");
    EXPECT_EQ(codex_config_toml_path(*fake), "D:/x/codex/config.toml");

    // Set but empty counts as unset.
    env_set(*fake, "CLAUDE_CONFIG_DIR", "");
    env_set(*fake, "CODEX_HOME", "");
    EXPECT_EQ(claude_config_dir(*fake), home + "/.claude");
    EXPECT_EQ(codex_home_dir(*fake), home + "/.codex");
}

// ---- Claude Code's program -------------------------------------------------------

TEST(FindClaudeCli, ChoiceOrderAndFinalChoices) {
    FakeContext fake;
    RealPrograms programs(fake);
    // Three copies: one on PATH, one in home/.local/bin, and one under a chosen name outside both.
    const std::string on_path = programs.install("bin", std::string("claude") + kExe);
    const std::string native = programs.install("home/.local/bin", std::string("claude") + kExe);
    const std::string chosen = programs.install("chosen", std::string("my-claude") + kExe);

    programs.set_path({"bin"});
    // When claude is on PATH, that copy is preferred over the one in .local/bin.
    EXPECT_EQ(find_claude_cli(*fake), on_path);

    // A chosen program that cannot be found is final: no fall back to PATH.
    env_set(*fake, "QUORVANEL_CLAUDE", "no-such-claude");
    EXPECT_EQ(find_claude_cli(*fake), std::nullopt);
    // The chosen path lacks kExe, yet the chosen file is returned, extension included.
    env_set(*fake, "QUORVANEL_CLAUDE", fake.root() + "/chosen/my-claude");
    EXPECT_EQ(find_claude_cli(*fake), chosen);
    // An empty choice counts as unset, so lookup goes back to PATH.
    env_set(*fake, "QUORVANEL_CLAUDE", "");
    EXPECT_EQ(find_claude_cli(*fake), on_path);

    programs.set_path({});
    // Both sides are normalized, because the .local/bin result may be spelled differently from the
    // install path.
    EXPECT_EQ(normalize_path(find_claude_cli(*fake).value_or("")), normalize_path(native));
    std::filesystem::remove(fs_path(native));
    EXPECT_EQ(find_claude_cli(*fake), std::nullopt);

    // The context's override answers whatever it answers.
    programs.set_path({"bin"});
    // An override returning nothing wins over the claude that is on PATH.
    fake->claude_program_override = [] { return std::optional<std::string>(); };
    EXPECT_EQ(find_claude_cli(*fake), std::nullopt);
    fake->claude_program_override = [] { return std::optional<std::string>("C:/elsewhere/claude.exe"); };
    EXPECT_EQ(find_claude_cli(*fake), "C:/elsewhere/claude.exe");
}

TEST(ClaudeCodeStatusLine, FolderAndProgram) {
    FakeContext fake;
    RealPrograms programs(fake);
    programs.install("bin", std::string("claude") + kExe);
    programs.set_path({"bin"});

    // No configuration folder: not installed, even with claude on PATH.
    env_set(*fake, "CLAUDE_CONFIG_DIR", fake.root() + "/missing");
    // With no configuration folder, the text is "not installed" and both flags are false.
    EXPECT_EQ(claude_code_status_line(*fake), (AgentStatusLine{"not installed", false, false}));

    env_set(*fake, "CLAUDE_CONFIG_DIR", "");
    make_folder(fake.home() + "/.claude");
    // With the folder and a program on PATH, both flags are true.
    EXPECT_EQ(claude_code_status_line(*fake),
              (AgentStatusLine{"hooks in ~/.claude/settings.json · extracts with claude -p", true, true}));

    programs.set_path({});
    // Without a program, the first flag stays true and the second turns false, and the text names
    // the program with kExe.
    EXPECT_EQ(claude_code_status_line(*fake),
              (AgentStatusLine{std::string("sessions found, no native claude") + kExe +
                                   " on PATH or in ~/.local/bin: install the Claude Code CLI for extraction",
                               true, false}));
}

// ---- Codex's program ----------------------------------------------------------------

TEST(FindCodexCli, VariablePathAndLocalBin) {
    FakeContext fake;
    RealPrograms programs(fake);
    const std::string on_path = programs.install("bin", std::string("codex") + kExe);
    const std::string local = programs.install("home/.local/bin", std::string("codex") + kExe);
    // Set and empty, the Applications search is switched off, so only the variable, PATH and
    // .local/bin matter here.
    env_set(*fake, "QUORVANEL_APPLICATIONS", "");

    // Taken as given, not even tested for existence.
    env_set(*fake, "QUORVANEL_CODEX", fake.root() + "/nowhere/codex");
    // The chosen path is returned even though no file exists there.
    EXPECT_EQ(find_codex_cli(*fake), fake.root() + "/nowhere/codex");
    env_set(*fake, "QUORVANEL_CODEX", "");

    programs.set_path({"bin"});
    EXPECT_EQ(find_codex_cli(*fake), on_path);
    programs.set_path({});
    EXPECT_EQ(normalize_path(find_codex_cli(*fake).value_or("")), normalize_path(local));
    std::filesystem::remove(fs_path(local));
    EXPECT_EQ(find_codex_cli(*fake), std::nullopt);
    // Nothing ran: no program found here is a mise shim.
    EXPECT_TRUE(programs.records().empty());
}

TEST(FindCodexCli, ApplicationsFolders_Posix) {
    if (kWindows) GTEST_SKIP() << "a Codex without an .exe extension is never a program on Windows";
    FakeContext fake;
    RealPrograms programs(fake);
    // With QUORVANEL_APPLICATIONS unset, the Applications folder under home is searched. The apps
    // folder is used only when the variable lists it.
    const std::string in_home = programs.install("home/Applications/ChatGPT.app/Contents/Resources/codex-cli/bin", "codex");
    const std::string listed = programs.install("apps/ChatGPT.app/Contents/Resources/codex-cli/bin", "codex");

    EXPECT_EQ(find_codex_cli(*fake), normalize_path(in_home));
    // Set and empty: no Applications folder at all.
    env_set(*fake, "QUORVANEL_APPLICATIONS", "");
    EXPECT_EQ(find_codex_cli(*fake), std::nullopt);
    // The missing first folder in the list is passed over, and the next one supplies the program.
    env_set(*fake, "QUORVANEL_APPLICATIONS", fake.root() + "/none:" + fake.root() + "/apps");
    EXPECT_EQ(find_codex_cli(*fake), normalize_path(listed));
}

TEST(ResolveMiseShim, AnswerOfMiseWhichIsCheckedBeforeUse) {
    FakeContext fake;
    RealPrograms programs(fake);
    const std::string mise = programs.install("shims", "mise");
    const std::string real = programs.install("real", std::string("codex") + kExe);
    env_set(*fake, "QUORVANEL_CODEX", mise);
    // Set so the records can show the token is removed before the mise child starts.
    env_set(*fake, "QUORVANEL_TOKEN", "secret-token");

    struct Case {
        std::string name;
        std::string actions;
        std::string expected;
    };
    // One absolute line is accepted, and its leading space is trimmed. Two lines, a relative path,
    // or a nonzero exit all fall back to the mise path itself.
    const std::vector<Case> cases = {
        {"real program", "stdout " + quote_token(" " + real + "\n"), real},
        {"two lines", "stdout " + quote_token(real + "\n" + real + "\n"), mise},
        {"relative path", "stdout " + quote_token("real/codex\n"), mise},
        {"failed", "stdout " + quote_token(real + "\n") + " exit 1", mise},
    };
    for (const auto& c : cases) {
        // The scenario matches a "mise which codex" start, records it, then carries out the case's
        // actions.
        programs.scenario("case mise which codex\n  record " + quote_token(programs.record_file()) + "\n  " +
                          c.actions + "\n");
        EXPECT_EQ(find_codex_cli(*fake), c.expected) << c.name;
    }
    const auto records = programs.records();
    ASSERT_EQ(records.size(), cases.size());
    // The records show mise was called as "which codex".
    EXPECT_EQ(std::vector<std::string>(records[0].argv.begin() + 1, records[0].argv.end()),
              (std::vector<std::string>{"which", "codex"}));
    EXPECT_EQ(split_basename(records[0].argv[0]), "mise");
    // mise runs what the working folder configures: never with the service token.
    for (const auto& record : records) EXPECT_EQ(record.env_value("QUORVANEL_TOKEN"), nullptr);

    // Only a program named exactly "mise" is a shim.
    const std::string mise_exe = programs.install("shims", "mise.exe");
    env_set(*fake, "QUORVANEL_CODEX", mise_exe);
    EXPECT_EQ(find_codex_cli(*fake), mise_exe);
    EXPECT_EQ(programs.records().size(), cases.size());
}

TEST(ResolveMiseShim, ShimLinkOnPathResolvesToRealCodex_Posix) {
    if (kWindows) GTEST_SKIP() << "links are made on the Unix side under wine and are no programs on Windows";
    FakeContext fake;
    RealPrograms programs(fake);
    const std::string mise = programs.install("mise/bin", "mise");
    const std::string real = programs.install("real", "codex");
    make_folder(fake.root() + "/shims");
    // A link named codex on PATH that points at mise is resolved through "mise which codex" to the
    // real program.
    ASSERT_TRUE(testing::make_symlink(mise, fake.root() + "/shims/codex", false));
    programs.set_path({"shims"});
    programs.scenario("case mise which codex\n  stdout " + quote_token(real + "\n") + "\n");
    EXPECT_EQ(find_codex_cli(*fake), real);
}

// ---- The PATH of a Codex run -------------------------------------------------------

TEST(ResolveCodexLauncher, FolderListOfAPlainProgram) {
    FakeContext fake;
    RealPrograms programs(fake);
    const std::string codex = programs.install("bin", std::string("codex") + kExe);
    // The program's own folder, which the expected lists put first.
    const std::string own = path_dirname(codex);
    const char sep = path_list_separator();
    const std::string a = abs_folder("a");
    const std::string b = abs_folder("b");
    // A folder whose name contains the separator, so it must stay quoted in the list.
    const std::string spaced = abs_folder(std::string("Program Files") + sep + "x");

    struct Case {
        std::string name;
        std::string codex;
        std::string path_text;
        std::string expected;
    };
    // The program's folder comes first and later repeats are dropped. Empty, relative and foreign
    // entries vanish, and quoted entries keep their quotes. A bare name adds no folder, so the
    // list is only filtered.
    const std::vector<Case> cases = {
        {"own folder first, duplicates once", codex, a + sep + own + sep + a + sep + b,
         own + sep + a + sep + b},
        {"empty and relative entries fall away", codex, std::string() + sep + "rel" + sep + sep + a + sep + ".",
         own + sep + a},
        {"quoted entry stays whole", codex, "\"" + spaced + "\"" + sep + b,
         own + sep + "\"" + spaced + "\"" + sep + b},
        // The other platform's PATH holds nothing absolute here.
        {"foreign PATH", codex, kWindows ? "/usr/bin:/bin" : "C:\\Windows;D:\\Tools", own},
        {"program without a folder", "codex", a, a},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolve_codex_launcher(*fake, c.codex, c.path_text), c.expected) << c.name;
    }
}

TEST(ResolveCodexLauncher, NodeLauncherIsReadNeverRun) {
    FakeContext fake;  // runs are recorded and fail: none may happen
    make_folder(fake.root() + "/npm");
    make_folder(fake.root() + "/nodejs");
    const std::string launcher = fake.root() + "/npm/codex";
    const std::string node = fake.root() + "/nodejs/node" + kExe;
    write_test_file(node, "not run");
    // Makes a lookup of node find this file, which is never meant to be run.
    fake.programs["node"] = node;
    const std::string a = abs_folder("a");
    const char sep = path_list_separator();
    const std::string npm = path_dirname(launcher);
    const std::string node_dir = path_dirname(node);

    struct Case {
        std::string name;
        std::string head;
        std::string expected;
    };
    // The file's first bytes are compared with "#!/usr/bin/env node". Only a full match puts
    // node's folder after the launcher's folder, ahead of the given PATH.
    const std::vector<Case> cases = {
        {"node launcher", "#!/usr/bin/env node\nrequire('../lib/codex.js');\n", npm + sep + node_dir + sep + a},
        {"exactly the marker", "#!/usr/bin/env node", npm + sep + node_dir + sep + a},
        {"shorter than the marker", "#!/usr/bin/env nod", npm + sep + a},
        {"another interpreter", "#!/usr/bin/env python3\n", npm + sep + a},
        {"empty file", "", npm + sep + a},
    };
    for (const auto& c : cases) {
        write_test_file(launcher, c.head);
        EXPECT_EQ(resolve_codex_launcher(*fake, launcher, a), c.expected) << c.name;
    }
    // A missing launcher is treated like one that does not run node: only its folder is added.
    EXPECT_EQ(resolve_codex_launcher(*fake, fake.root() + "/npm/missing", a), npm + sep + a);
    EXPECT_TRUE(fake.runs().empty());
}

TEST(ResolveCodexLauncher, NodeBesideTheLinkTarget_Posix) {
    if (kWindows) GTEST_SKIP() << "a file named node is never a program on Windows";
    FakeContext fake;
    RealPrograms programs(fake);
    const std::string package_bin = fake.root() + "/lib/node_modules/codex/bin";
    make_folder(package_bin);
    write_test_file(package_bin + "/codex.js", "#!/usr/bin/env node\n");
    // node sits beside the link target. The expected folder keeps the link's relative spelling
    // instead of a resolved path.
    programs.install("lib/node_modules/codex/bin", "node");
    make_folder(fake.root() + "/npm/bin");
    ASSERT_TRUE(testing::make_symlink("../../lib/node_modules/codex/bin/codex.js", fake.root() + "/npm/bin/codex",
                                      false));
    // No node on PATH: only the folder beside the target is added, spelled
    // as the link leads there.
    EXPECT_EQ(resolve_codex_launcher(*fake, fake.root() + "/npm/bin/codex", "/usr/bin"),
              fake.root() + "/npm/bin:" + fake.root() + "/npm/bin/../../lib/node_modules/codex/bin:/usr/bin");
}

}  // namespace
}  // namespace quorvanel
