/*
 * Tests how state, config and install paths are derived from a SystemContext's environment
 * snapshot. home_dir falls back to the real process environment when the snapshot has no home,
 * display_path abbreviates the home folder, and the installed-executable check tells the installed
 * file apart from copies and extra hard links. Derived paths use forward slashes and drop "." and
 * doubled separators but keep "..", while home_dir returns its value as found.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/locations.hpp"
#include "base/safe_files.hpp"
#include "support/fake_context.hpp"
#include "support/process_env.hpp"
#include "support/temp_dir.hpp"

namespace quorvanel {
namespace {

using testing::ScopedProcessEnv;

// A context whose snapshot holds exactly these variables.
SystemContext context_with(EnvironmentMap environment) {
    // All other fields keep their defaults, so each case sees only the variables it lists.
    SystemContext context;
    context.environment = std::move(environment);
    return context;
}

// The rows fix the precedence. USERPROFILE wins over HOME, an empty value counts as unset, and
// explicit variables win over XDG folders, which win over the home folder. Names match regardless
// of case, as "UserProfile" and "xdg_config_home" show.
TEST(Locations, RuleChain) {
    struct Case {
        const char* what;
        EnvironmentMap environment;
        const char* state;
        const char* config;
        const char* installed;
    };
    // The state variable names a cursor file, so state_dir takes its folder: a bare "cursors.json"
    // yields "." and "D:/cursors.json" yields the drive root "D:/".
    const std::vector<Case> cases = {
        {"only USERPROFILE",
         {{"USERPROFILE", "C:\\Users\\ann"}},
         "C:/Users/ann/.local/state/quorvanel",
         "C:/Users/ann/.config/quorvanel/config.json",
         "C:/Users/ann/AppData/Local/Quorvanel/bin/quorvanel.exe"},
        {"USERPROFILE before HOME",
         {{"HOME", "/home/bob"}, {"UserProfile", "C:/Users/ann"}},
         "C:/Users/ann/.local/state/quorvanel",
         "C:/Users/ann/.config/quorvanel/config.json",
         "C:/Users/ann/AppData/Local/Quorvanel/bin/quorvanel.exe"},
        {"empty USERPROFILE falls through to HOME",
         {{"USERPROFILE", ""}, {"HOME", "/home/bob/"}},
         "/home/bob/.local/state/quorvanel",
         "/home/bob/.config/quorvanel/config.json",
         "/home/bob/AppData/Local/Quorvanel/bin/quorvanel.exe"},
        {"QUORVANEL_STATE names the cursor file",
         {{"HOME", "/hm"}, {"QUORVANEL_STATE", "D:\\work\\state\\cursors.json"}, {"XDG_STATE_HOME", "/x"}},
         "D:/work/state",
         "/hm/.config/quorvanel/config.json",
         "/hm/AppData/Local/Quorvanel/bin/quorvanel.exe"},
        {"a bare cursor file", {{"HOME", "/hm"}, {"QUORVANEL_STATE", "cursors.json"}}, ".",
         "/hm/.config/quorvanel/config.json", "/hm/AppData/Local/Quorvanel/bin/quorvanel.exe"},
        {"a cursor file at a drive root", {{"HOME", "/hm"}, {"QUORVANEL_STATE", "D:/cursors.json"}}, "D:/",
         "/hm/.config/quorvanel/config.json", "/hm/AppData/Local/Quorvanel/bin/quorvanel.exe"},
        {"empty QUORVANEL_STATE is ignored",
         {{"HOME", "/hm"}, {"QUORVANEL_STATE", ""}, {"XDG_STATE_HOME", "E:\\s\\"}},
         "E:/s/quorvanel",
         "/hm/.config/quorvanel/config.json",
         "/hm/AppData/Local/Quorvanel/bin/quorvanel.exe"},
        {"XDG folders and LOCALAPPDATA",
         {{"HOME", "/hm"}, {"XDG_STATE_HOME", "/xs/./a/"}, {"xdg_config_home", "/xc//b"}, {"LocalAppData", "L:\\"}},
         "/xs/a/quorvanel",
         "/xc/b/quorvanel/config.json",
         "L:/Quorvanel/bin/quorvanel.exe"},
        {"QUORVANEL_CONFIG names the file itself",
         {{"HOME", "/hm"}, {"QUORVANEL_CONFIG", "C:\\cfg\\.\\my.json"}, {"XDG_CONFIG_HOME", "/x"}},
         "/hm/.local/state/quorvanel",
         "C:/cfg/my.json",
         "/hm/AppData/Local/Quorvanel/bin/quorvanel.exe"},
        {"the home folder keeps its spelling until joined",
         {{"HOME", "/hm/../h2"}},
         "/hm/../h2/.local/state/quorvanel",
         "/hm/../h2/.config/quorvanel/config.json",
         "/hm/../h2/AppData/Local/Quorvanel/bin/quorvanel.exe"},
    };
    // All three derived paths are checked for every row, so one rule can't hide another's
    // fallback.
    for (const auto& c : cases) {
        SystemContext context = context_with(c.environment);
        EXPECT_EQ(state_dir(context), c.state) << c.what;
        EXPECT_EQ(config_file_path(context), c.config) << c.what;
        EXPECT_EQ(installed_exe_path(context), c.installed) << c.what;
    }

    SystemContext context = context_with({{"USERPROFILE", "C:\\Users\\ann"}});
    // Backslashes survive here; only joined paths are normalised to forward slashes.
    EXPECT_EQ(home_dir(context), "C:\\Users\\ann");  // as found, not normalised
    EXPECT_EQ(state_file_path(context, "locks"), "C:/Users/ann/.local/state/quorvanel/locks");
    EXPECT_EQ(state_file_path(context, "capture_outbox/k.json"),
              "C:/Users/ann/.local/state/quorvanel/capture_outbox/k.json");
}

// With an empty snapshot, home_dir reads USERPROFILE from the process, then HOMEDRIVE joined to
// HOMEPATH, then falls back to "C:/".
TEST(Locations, HomeFolderFromTheProcessWhenTheSnapshotHasNone) {
    SystemContext context;  // empty snapshot
    struct Case {
        const char* what;
        // nullopt means the variable is unset; an empty string means it is set but empty.
        std::optional<std::string> userprofile, homedrive, homepath;
        const char* home;
    };
    const std::vector<Case> cases = {
        {"USERPROFILE", std::string("C:\\Users\\p"), std::string("D:"), std::string("\\x"), "C:\\Users\\p"},
        {"empty USERPROFILE, drive and path joined without a separator", std::string(""), std::string("D:"),
         std::string("users\\q"), "D:users\\q"},
        {"HOMEPATH alone is not enough", std::nullopt, std::nullopt, std::string("\\x"), "C:/"},
        {"nothing at all", std::nullopt, std::nullopt, std::nullopt, "C:/"},
    };
    for (const auto& c : cases) {
        // Every row sets or clears all three process variables, so no row depends on the machine's
        // own values.
        ScopedProcessEnv profile("USERPROFILE", c.userprofile);
        ScopedProcessEnv drive("HOMEDRIVE", c.homedrive);
        ScopedProcessEnv path("HOMEPATH", c.homepath);
        // The drive and path are concatenated as they are, so "D:" and "users\\q" give
        // "D:users\\q".
        EXPECT_EQ(home_dir(context), c.home) << c.what;
    }
    // With a home in the snapshot, under the lower-case name "home", the process's USERPROFILE is
    // not consulted.
    ScopedProcessEnv profile("USERPROFILE", std::string("P:\\ignored"));
    EXPECT_EQ(home_dir(context_with({{"home", "/from/snapshot"}})), "/from/snapshot");
}

// The home prefix becomes "~" only at a segment boundary, so "C:/Users/mex" is left alone.
TEST(Locations, DisplayPathShowsTheHomeFolderAsTilde) {
    SystemContext context = context_with({{"USERPROFILE", "C:/Users/me"}});
    EXPECT_EQ(display_path(context, "C:/Users/me/x"), "~/x");
    EXPECT_EQ(display_path(context, "D:/x"), "D:/x");
    // A neighbour of the home folder is not inside it.
    EXPECT_EQ(display_path(context, "C:/Users/mex"), "C:/Users/mex");
}

TEST(Locations, InstalledCopyIsTheSameFileWithOneLink) {
    testing::FakeContext fake;
    const std::string installed = installed_exe_path(*fake);
    // With an empty list the answer tracks whether the installed file exists: false now, true once
    // it is written.
    EXPECT_FALSE(is_installed_exe(*fake, {})) << "nothing installed yet";

    ASSERT_TRUE(write_file_atomic(installed, "MZ program bytes"));
    const std::string copy = fake.root() + "/copy.exe";
    testing::write_test_file(copy, "MZ program bytes");

    EXPECT_TRUE(is_installed_exe(*fake, {}));
    EXPECT_TRUE(is_installed_exe(*fake, {installed, installed}));
    // A separate file with the same bytes, a missing path or a folder is rejected, so the check
    // compares file identity rather than content.
    EXPECT_FALSE(is_installed_exe(*fake, {installed, copy})) << "a byte-identical copy is another file";
    EXPECT_FALSE(is_installed_exe(*fake, {fake.root() + "/missing.exe"}));
    EXPECT_FALSE(is_installed_exe(*fake, {fake.root()})) << "a folder";
    // The test binary is not the installed copy.
    EXPECT_FALSE(is_installed_copy(*fake, installed));

    // A second hard link raises the installed file's link count to two, after which even the
    // installed path alone is rejected.
    std::error_code error;
    std::filesystem::create_hard_link(std::filesystem::u8path(installed),
                                      std::filesystem::u8path(fake.root() + "/second-link.exe"), error);
    ASSERT_FALSE(error) << error.message();
    EXPECT_FALSE(is_installed_exe(*fake, {installed})) << "a file with two links is not the installed copy";
}

}  // namespace
}  // namespace quorvanel
