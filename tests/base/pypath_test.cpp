#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/pypath.hpp"
#include "support/temp_dir.hpp"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;

fs::path P(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

struct TextCase {
    std::string input;
    std::string expected;
};

struct PairCase {
    std::string first;
    std::string second;
    std::string expected;
};

TEST(PathHelpers, ToForwardSlashes) {
    const std::vector<TextCase> cases = {
        {"C:\\Users\\me", "C:/Users/me"},
        {"\\\\?\\C:\\x", "C:/x"},
        {"\\\\?\\UNC\\srv\\share\\x", "//srv/share/x"},
        {"//?/unc/srv", "unc/srv"},  // the UNC marker is matched with its case
        // "\??\" is the NT spelling of the marker, which Win32 passes through.
        {"\\??\\C:\\x", "C:/x"},
        {"\\??\\UNC\\srv\\share\\x", "//srv/share/x"},
        // A server that would read as another form the next time keeps the
        // device form of the share.
        {"\\\\?\\UNC\\?\\x", "//./UNC/?/x"},
        {"//?/UNC/./x", "//./UNC/./x"},
        {"//?/UNC//x", "//./UNC//x"},
        {"\\??\\UNC\\?\\x", "//./UNC/?/x"},
        {"/c/Users", "C:/Users"},
        {"/c", "C:/"},
        {"/c/", "C:/"},
        {"/d/work", "D:/work"},
        {"/cd/x", "/cd/x"},
        {"/1/x", "/1/x"},
        {"/\xC3\xA9/x", "/\xC3\xA9/x"},  // a non-ASCII letter is no drive
        {"C:\\Users\\J\xC3\xBCrgen\\", "C:/Users/J\xC3\xBCrgen/"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(to_forward_slashes(c.input), c.expected) << c.input;
}

TEST(PathHelpers, NetworkPathsAreTheOnesThatNameAHost) {
    for (const char* path : {"//srv/share/x", "\\\\srv\\share\\x", "\\\\?\\UNC\\srv\\share", "//?/unc/srv/share",
                             "\\\\.\\pipe\\x", "//./COM1", "\\\\", "\\??\\UNC\\srv\\share", "\\??\\pipe\\x"}) {
        EXPECT_TRUE(is_network_path(path)) << path;
    }
    for (const char* path : {"/srv/share", "C:\\x", "\\\\?\\C:\\x", "\\??\\C:\\x", "src/app.py", "/c/Users", "", "/"}) {
        EXPECT_FALSE(is_network_path(path)) << path;
        EXPECT_FALSE(is_wsl_path(path)) << path;
    }
}

// The WSL file system is served by this machine: its paths are looked up
// like local ones, whatever the spelling of the host.
TEST(PathHelpers, WslPathsAreLocal) {
    for (const char* path : {"\\\\wsl.localhost\\Ubuntu\\home\\me\\a.py", "//wsl.localhost/Ubuntu/home",
                             "\\\\wsl$\\Ubuntu\\home", "//WSL$/Debian", "//Wsl.LocalHost/Ubuntu",
                             "\\\\?\\UNC\\wsl.localhost\\Ubuntu\\x", "//?/unc/wsl$/Ubuntu/x", "//wsl$"}) {
        EXPECT_FALSE(is_network_path(path)) << path;
        EXPECT_TRUE(is_wsl_path(path)) << path;
    }
    for (const char* path : {"//wsl.localhost.example/Ubuntu", "//wsl/Ubuntu", "//wsl$x/Ubuntu", "//srv/wsl$",
                             "//./wsl$/x", "/wsl$/Ubuntu", "wsl.localhost/Ubuntu"}) {
        EXPECT_FALSE(is_wsl_path(path)) << path;
    }
    EXPECT_TRUE(is_network_path("//wsl.localhost.example/Ubuntu"));
    EXPECT_TRUE(is_network_path("//./wsl$/x"));
}

// Where each Windows form leads, read from the text alone before it meets a
// folder: the long forms a share or a volume can be spelled in keep their
// place, so that joining never turns them into a file under the folder.
TEST(PathHelpers, LongFormsKeepTheirPlaceBeforeAnyJoin) {
    enum class Place { Local, Network, Volume, Wsl };
    struct Case {
        std::string input;
        std::string form;
        Place place;
    };
    const std::string guid = "{0a1b2c3d-4e5f-6789-abcd-ef0123456789}";
    const std::vector<Case> cases = {
        {"\\\\host\\share\\f.txt", "//host/share/f.txt", Place::Network},
        {"//host/share/f.txt", "//host/share/f.txt", Place::Network},
        {"\\\\?\\UNC\\host\\share\\f.txt", "//host/share/f.txt", Place::Network},
        {"\\\\?\\unc\\host\\share\\f.txt", "//host/share/f.txt", Place::Network},
        {"//?/uNc/host/share/f.txt", "//host/share/f.txt", Place::Network},
        {"\\/?/unc\\host/share\\f.txt", "//host/share/f.txt", Place::Network},
        {"\\\\?\\GLOBALROOT\\Device\\Mup\\host\\share\\f.txt", "//host/share/f.txt", Place::Network},
        {"\\\\?\\globalroot\\device\\mup\\host\\share\\f.txt", "//host/share/f.txt", Place::Network},
        {"//?/GlobalRoot/Device/MUP/host/share/f.txt", "//host/share/f.txt", Place::Network},
        {"\\\\.\\UNC\\host\\share\\f.txt", "//./UNC/host/share/f.txt", Place::Network},
        {"//./unc/host/share/f.txt", "//./unc/host/share/f.txt", Place::Network},
        // Any other device may be a redirector's, or a link to one: it stays
        // a device path, which counts as another machine.
        {"\\\\?\\Global\\UNC\\host\\share\\f.txt", "//./Global/UNC/host/share/f.txt", Place::Network},
        {"\\\\?\\GLOBALROOT\\Device\\LanmanRedirector\\host\\share\\f.txt",
         "//./GLOBALROOT/Device/LanmanRedirector/host/share/f.txt", Place::Network},
        {"\\\\?\\Volume{nope}\\repo\\x.py", "//./Volume{nope}/repo/x.py", Place::Network},
        {"\\\\?\\Volume" + guid + "\\repo\\billing\\x.py", "//./Volume" + guid + "/repo/billing/x.py", Place::Volume},
        {"//?/volume" + guid + "/repo/x.py", "//./volume" + guid + "/repo/x.py", Place::Volume},
        {"\\\\?\\VOLUME{0A1B2C3D-4E5F-6789-ABCD-EF0123456789}\\x.py",
         "//./VOLUME{0A1B2C3D-4E5F-6789-ABCD-EF0123456789}/x.py", Place::Volume},
        {"\\\\.\\Volume" + guid + "\\repo\\x.py", "//./Volume" + guid + "/repo/x.py", Place::Volume},
        {"\\\\?\\Volume" + guid, "//./Volume" + guid, Place::Volume},
        {"\\\\?\\UNC\\wsl$\\Ubuntu\\x", "//wsl$/Ubuntu/x", Place::Wsl},
        {"\\\\?\\GLOBALROOT\\Device\\Mup\\wsl.localhost\\Ubuntu\\x", "//wsl.localhost/Ubuntu/x", Place::Wsl},
        {"\\\\?\\C:\\repo\\x.py", "C:/repo/x.py", Place::Local},
        {"//?/c:/repo/x.py", "c:/repo/x.py", Place::Local},
        // "\??\" is the marker as Win32 passes it to the object manager, and
        // so is the global root's "??" folder.
        {"\\??\\UNC\\host\\share\\f.txt", "//host/share/f.txt", Place::Network},
        {"\\??\\unc\\host\\share\\f.txt", "//host/share/f.txt", Place::Network},
        {"\\??\\GLOBALROOT\\Device\\Mup\\host\\share\\f.txt", "//host/share/f.txt", Place::Network},
        {"\\\\?\\GLOBALROOT\\??\\UNC\\host\\share\\f.txt", "//host/share/f.txt", Place::Network},
        {"\\??\\GLOBALROOT\\??\\UNC\\host\\share\\f.txt", "//host/share/f.txt", Place::Network},
        {"\\??\\pipe\\x", "//./pipe/x", Place::Network},
        {"\\??\\Volume" + guid + "\\x.py", "//./Volume" + guid + "/x.py", Place::Volume},
        {"\\\\?\\GLOBALROOT\\??\\Volume" + guid + "\\x.py", "//./Volume" + guid + "/x.py", Place::Volume},
        {"\\??\\UNC\\wsl$\\Ubuntu\\x", "//wsl$/Ubuntu/x", Place::Wsl},
        {"\\??\\C:\\repo\\x.py", "C:/repo/x.py", Place::Local},
        {"\\\\?\\GLOBALROOT\\??\\C:\\repo\\x.py", "C:/repo/x.py", Place::Local},
        // Administrative and hidden shares end in "$".
        {"\\\\host\\c$\\f.txt", "//host/c$/f.txt", Place::Network},
        {"\\\\?\\UNC\\host\\ADMIN$\\f.txt", "//host/ADMIN$/f.txt", Place::Network},
        // A server named "?", ".", or none keeps the device form of the share,
        // which every later reading takes for the same place.
        {"\\\\?\\UNC\\?\\x", "//./UNC/?/x", Place::Network},
        {"\\\\?\\GLOBALROOT\\Device\\Mup\\?\\x", "//./GLOBALROOT/Device/Mup/?/x", Place::Network},
        {"\\\\?\\UNC\\.\\Volume" + guid + "\\x", "//./UNC/./Volume" + guid + "/x", Place::Network},
        {"\\\\?\\UNC\\\\share\\x", "//./UNC//share/x", Place::Network},
        {"C:\\repo\\x.py", "C:/repo/x.py", Place::Local},
        {"/c/repo/x.py", "C:/repo/x.py", Place::Local},
        {"src/x.py", "src/x.py", Place::Local},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(agent_path_form(c.input), c.form);
        EXPECT_EQ(is_network_path(c.input), c.place == Place::Network);
        EXPECT_EQ(is_volume_path(c.input), c.place == Place::Volume);
        EXPECT_EQ(is_opaque_path(c.input), c.place == Place::Network || c.place == Place::Volume);
        EXPECT_EQ(is_wsl_path(c.input), c.place == Place::Wsl);
        if (c.place == Place::Local) continue;
        // Joined to a folder, the form stands alone.
        EXPECT_TRUE(is_abs_path(c.form));
        EXPECT_EQ(path_join("C:/work/repo", c.form), c.form);
        EXPECT_EQ(is_opaque_path(c.form), is_opaque_path(c.input));
        EXPECT_EQ(long_path_place(c.input).has_value(), c.input.find('?') != std::string::npos);
        // Every later reading and join leaves it where it was.
        for (const std::string& again : {to_forward_slashes(c.form), agent_path_form(c.form), normpath(c.form),
                                         normalize_path(c.form), join_normalized("C:/work/repo", c.form),
                                         normpath(path_join("/work/repo", agent_path_form(c.form)))}) {
            EXPECT_TRUE(is_abs_path(again)) << again;
            EXPECT_EQ(is_opaque_path(again), is_opaque_path(c.input)) << again;
            if (c.place == Place::Network) {
                EXPECT_TRUE(is_network_path(again)) << again;
            }
            EXPECT_EQ(is_wsl_path(again), c.place == Place::Wsl) << again;
        }
    }
    // Bare device names and markers name no file: read as before.
    for (const char* bare : {"\\\\?\\UNC", "\\\\?\\", "//?///?/x", "\\\\?\\C:\\x", "\\??\\UNC", "\\??\\", "\\??\\C:\\x"}) {
        EXPECT_EQ(long_path_place(bare), std::nullopt) << bare;
    }
}

// The "?" of the marker and the braces of a volume GUID are name characters;
// anything after them is not.
TEST(PathHelpers, DeviceMarkerSize) {
    const std::string guid = "Volume{0a1b2c3d-4e5f-6789-abcd-ef0123456789}";
    const std::vector<std::pair<std::string, std::size_t>> cases = {
        {"\\\\?\\unc\\host\\share", 4},
        {"//?/GLOBALROOT/Device/Mup/h/s", 4},
        {"\\\\?\\C:\\x", 4},
        {"\\\\?\\" + guid + "\\x", 4 + guid.size()},
        {"\\\\.\\" + guid + "\\x", 4 + guid.size()},
        {"//?/" + guid, 4 + guid.size()},
        {"\\??\\UNC\\h\\s", 4},
        {"\\??\\C:\\x", 4},
        {"\\\\?\\GLOBALROOT\\??\\UNC\\h\\s", 18},
        {"//?/globalroot\\??\\globalroot\\??\\C:/x", 32},
        {"\\??\\GLOBALROOT\\??\\" + guid + "\\x", 18 + guid.size()},
        {"\\\\.\\pipe\\x", 0},
        {"\\\\?\\UNC", 0},
        {"//?///?/x", 0},
        {"\\\\?\\", 0},
        {"?.txt", 0},
        {"??\\x", 0},
        {"C:\\x", 0},
    };
    for (const auto& [path, size] : cases) EXPECT_EQ(device_marker_size(path), size) << path;
}

// How much of a network path's text makes it one: whatever text follows that
// beginning, the path names another machine all the same.
TEST(PathHelpers, TheBeginningThatMakesAPathANetworkPath) {
    const std::string guid = "Volume{0a1b2c3d-4e5f-6789-abcd-ef0123456789}";
    const std::vector<std::pair<std::string, std::size_t>> cases = {
        {"\\\\host\\share\\f.txt", 7},
        {"//host/c$/f.txt", 7},
        {"\\\\?\\UNC\\host\\c$\\f.txt", 13},
        {"//?/unc/host/", 13},
        {"\\??\\UNC\\host\\share", 13},
        {"\\\\?\\UNC\\?\\x", 10},
        {"\\\\?\\UNC\\\\share", 9},
        {"\\\\?\\GLOBALROOT\\Device\\Mup\\host\\share", 31},
        {"\\\\?\\GLOBALROOT\\??\\UNC\\host\\share", 27},
        {"\\\\?\\GLOBALROOT\\Device\\LanmanRedirector\\host\\share", 39},
        {"\\\\?\\GLOBALROOT\\Foo\\x", 19},
        {"\\\\?\\pipe\\x", 9},
        {"\\??\\pipe\\x", 9},
        {"\\\\.\\pipe\\x", 9},
        {"\\\\.\\UNC\\wsl$\\x", 8},
        // Not decided yet by the text, or not another machine.
        {"\\\\host", 0},
        {"\\\\", 0},
        {"\\\\\\share\\x", 0},
        {"\\\\wsl$\\Ubuntu\\x", 0},
        {"\\\\?\\UNC\\wsl.localhost\\Ubuntu\\x", 0},
        {"\\\\?\\UNC\\host", 0},
        {"\\\\?\\UNC", 0},
        {"\\\\?\\GLOBALROOT\\Device\\Mup", 0},
        {"\\\\?\\GLOBALROOT\\??", 0},
        {"\\\\?\\GLOBALROOT\\??\\C:\\x", 0},
        {"\\\\?\\GLOBALROOT\\", 0},
        {"\\\\?\\C:\\x", 0},
        {"\\??\\C:\\x", 0},
        {"\\\\?\\" + guid + "\\x", 0},
        {"\\\\.\\" + guid + "\\x", 0},
        {"\\\\.\\", 0},
        {"C:\\x", 0},
        {"/x", 0},
        {"x", 0},
        {"", 0},
    };
    const std::vector<std::string> endings = {
        "",       "x",      "$x/y",      "??\\C:\\x", "wsl$/Ubuntu/x", "wsl.localhost/x", guid + "/x",
        "C:/x",   "../../x", "?/x",      "UNC/wsl$/x",   "Device/Mup/wsl$/x", "/x",
    };
    for (const auto& [path, size] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(network_head_size(path), size);
        if (size == 0) continue;
        EXPECT_TRUE(is_network_path(path));
        for (const std::string& ending : endings) {
            EXPECT_TRUE(is_network_path(path.substr(0, size) + ending)) << ending;
        }
    }
}

TEST(PathHelpers, NormalizePath) {
    const std::vector<TextCase> cases = {
        {"", "."},
        {".", "."},
        {"C:.", "C:/"},
        {"//", "//"},
        {"a/./b/../c/", "a/b/../c"},
        {"///x", "/x"},
        {"//srv/share//x", "//srv/share/x"},
        {"C:", "C:"},
        {"C:/", "C:/"},
        {"C:/./", "C:/"},
        {"c://", "c:/"},
        {"C:/a/..", "C:/a/.."},
        {"C:\\Users\\me\\", "C:/Users/me"},
        {"/", "/"},
        {"./a//b/.", "a/b"},
        {"C:/Users/\xE5\xBC\xA0\xE4\xB8\x89/./x", "C:/Users/\xE5\xBC\xA0\xE4\xB8\x89/x"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_path(c.input), c.expected) << c.input;
}

TEST(PathHelpers, Normpath) {
    const std::vector<TextCase> cases = {
        {"a/b/../c", "a/c"},
        {"../a", "../a"},
        {"a/../..", ".."},
        {"../../a/..", "../.."},
        {"/../a", "/a"},
        {"C:/../a", "C:/a"},
        {"C:../a", "C:../a"},
        {"C:a/../b", "C:b"},
        {"//srv/share/../x", "//srv/share/x"},
        {"//srv/share/", "//srv/share"},
        {"//srv", "//srv"},
        {"a/..", "."},
        {"", "."},
        {"C:\\x\\.\\y\\..\\z", "C:/x/z"},
        {"/c/x/../y", "C:/y"},
        {"\xC3\xA9/./\xC3\xA8/../\xC3\xA0", "\xC3\xA9/\xC3\xA0"},
    };
    for (const auto& c : cases) EXPECT_EQ(normpath(c.input), c.expected) << c.input;
}

TEST(PathHelpers, PathJoin) {
    const std::vector<PairCase> cases = {
        {"C:/a", "b", "C:/a/b"},
        {"C:/a/", "b", "C:/a/b"},
        {"C:", "b", "C:b"},
        {"C:/a:", "b", "C:/a:/b"},
        {"//./GLOBALROOT/??/C:", "b", "//./GLOBALROOT/??/C:/b"},
        {"", "b", "b"},
        {"C:/a", "/bb", "C:/bb"},
        {"a", "/bb", "/bb"},
        {"a", "/b", "B:/"},  // "/b" is Git Bash's spelling of drive B
        {"C:/a", "D:/b", "D:/b"},
        {"C:/a", "//srv/x", "//srv/x"},
        {"C:/a", "c:b", "C:/a/b"},
        {"C:/a", "D:b", "D:b"},
        {"C:/a", "", "C:/a/"},
        {"C:/a", "/", "C:/"},
        {"C:\\a", "b\\c", "C:/a/b/c"},
        {"a", "\\\\?\\C:\\x", "C:/x"},
        {"C:/Users", "J\xC3\xBCrgen", "C:/Users/J\xC3\xBCrgen"},
    };
    for (const auto& c : cases) EXPECT_EQ(path_join(c.first, c.second), c.expected) << c.first << " + " << c.second;
    EXPECT_EQ(join_normalized("C:/a/", "./b//c/"), "C:/a/b/c");
    EXPECT_EQ(join_normalized("C:/a", "../b"), "C:/a/../b");
}

TEST(PathHelpers, PathSplit) {
    struct Case {
        std::string input;
        std::string head;
        std::string tail;
    };
    const std::vector<Case> cases = {
        {"a/b", "a", "b"},
        {"a/b/", "a/b", ""},
        {"/xy", "/", "xy"},
        {"/x", "X:/", ""},  // Git Bash's spelling of drive X
        {"C:/x", "C:/", "x"},
        {"C:/a/b", "C:/a", "b"},
        {"C:x", "C:", "x"},
        {"x", "", "x"},
        {"a//b", "a", "b"},
        {"//srv/share", "//srv/share", ""},
        {"//srv/share/", "//srv/share", ""},
        {"//srv/share/dir", "//srv/share", "dir"},
        {"//", "//", ""},
        {"C:\\a\\b", "C:/a", "b"},
        {"\xC3\xA9/\xC3\xA8", "\xC3\xA9", "\xC3\xA8"},
    };
    for (const auto& c : cases) {
        const PathSplit split = path_split(c.input);
        EXPECT_EQ(split.head, c.head) << c.input;
        EXPECT_EQ(split.tail, c.tail) << c.input;
    }
}

TEST(PathHelpers, DirnameAndBasename) {
    const std::vector<TextCase> dirnames = {
        {"C:/a/b/", "C:/a"}, {"C:/a", "C:/"}, {"a", "."}, {"/", "/"}, {"", "."},
        {"C:/", "C:/"},      {"C:\\a\\b", "C:/a"}, {"/xy", "/"}, {"d/\xC3\xA9.txt", "d"},
    };
    for (const auto& c : dirnames) EXPECT_EQ(path_dirname(c.input), c.expected) << c.input;

    const std::vector<TextCase> basenames = {
        {"C:/a/b.txt", "b.txt"}, {"a/b/", "b"}, {"C:", "C:"}, {".", ""},
        {"/", ""},               {"C:/", ""},   {"", ""},     {"d\\\xC3\xA9.txt", "\xC3\xA9.txt"},
    };
    for (const auto& c : basenames) EXPECT_EQ(path_basename(c.input), c.expected) << c.input;

    const std::vector<TextCase> split_names = {
        {"a/b\\c", "c"}, {"a\\b/c", "c"}, {"abc", "abc"}, {"a/", ""}, {"/c/", ""},
    };
    for (const auto& c : split_names) EXPECT_EQ(split_basename(c.input), c.expected) << c.input;
}

TEST(PathHelpers, IsAbsPath) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"/x", true},   {"C:/x", true}, {"c:\\x", true}, {"C:x", false}, {"C:", false},
        {"x/y", false}, {"", false},    {"//srv/s", true}, {"/c", true}, {"\\\\?\\C:\\x", true},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(is_abs_path(path), expected) << path;
}

TEST(PathHelpers, RelativePathUnder) {
    struct Case {
        std::string path;
        std::string base;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"c:/repo/src/x.txt", "C:/Repo/", "src/x.txt"},
        {"C:/Repo", "C:/Repo/", std::nullopt},
        {"C:/Repository/x", "C:/Repo/", std::nullopt},
        {"C:/Repo/", "C:/Repo/", ""},
        {"C:\\Repo\\a", "C:/Repo//", "a"},
        {"/xy/z", "/", "xy/z"},
        // Only ASCII letters compare without case.
        {"C:/\xC3\x89t\xC3\xA9/a", "C:/\xC3\xA9t\xC3\xA9", std::nullopt},
        {"C:/\xC3\xA9t\xC3\xA9/a", "C:/\xC3\xA9T\xC3\xA9", "a"},
    };
    for (const auto& c : cases) EXPECT_EQ(relative_path_under(c.path, c.base), c.expected) << c.path;
}

TEST(PathHelpers, ExpandUser) {
    const std::vector<PairCase> cases = {
        {"~", "C:/Users/me/", "C:/Users/me"},
        {"~/x", "C:/Users/me/", "C:/Users/me/x"},
        {"~bob/x", "C:/Users/me/", "~bob/x"},
        {"a/~", "C:/Users/me/", "a/~"},
        {"~", "/", "/"},
        {"~/x", "/", "/x"},
        {"~\\x", "C:/Users/me", "C:/Users/me/x"},
        {"", "C:/Users/me", ""},
        {"~/\xC3\xA9", "C:/Users/J\xC3\xBCrgen", "C:/Users/J\xC3\xBCrgen/\xC3\xA9"},
    };
    for (const auto& c : cases) EXPECT_EQ(expand_user(c.first, c.second), c.expected) << c.first;
}

TEST(PathHelpers, PartsAndOrdering) {
    EXPECT_EQ(path_parts("/ab/./b//c/"), (std::vector<std::string>{"/", "ab", "b", "c"}));
    EXPECT_EQ(path_parts("/a/b"), (std::vector<std::string>{"A:", "b"}));
    EXPECT_EQ(path_parts("C:\\a\\b"), (std::vector<std::string>{"C:", "a", "b"}));
    EXPECT_TRUE(path_parts("").empty());

    EXPECT_TRUE(compare_paths("a/b", "a/b/c"));
    EXPECT_FALSE(compare_paths("a/b/c", "a/b"));
    EXPECT_TRUE(compare_paths("a/B", "a/b"));
    EXPECT_FALSE(compare_paths("a/./b", "a/b"));
    EXPECT_FALSE(compare_paths("a/b", "a/./b"));
    EXPECT_TRUE(compare_paths("a/b", "a/bc"));
    // Bytes compare unsigned: non-ASCII sorts after ASCII.
    EXPECT_TRUE(compare_paths("a/z", "a/\xC3\xA9"));
    EXPECT_TRUE(compare_paths("a-b/x", "a/x") == false);  // "a" < "a-b" decides
}

TEST(PathHelpers, DisplayPathOnlyAtComponentBoundary) {
    struct Case {
        std::string path;
        std::string home;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"C:/Users/me/x", "C:/Users/me", "~/x"},
        {"C:/Users/me", "C:/Users/me", "~"},
        // A neighbour whose name merely starts with the home folder's name.
        {"C:/Users/mex", "C:/Users/me", "C:/Users/mex"},
        {"C:/Users/me.old/x", "C:/Users/me", "C:/Users/me.old/x"},
        {"D:/x", "C:/Users/me", "D:/x"},
        {"C:/Users/me/x", "C:/Users/me/", "~/x"},
        {"C:\\Users\\me\\x", "C:\\Users\\me", "~\\x"},
        // No conversion of slashes and no case folding.
        {"C:/Users/me/x", "C:\\Users\\me", "C:/Users/me/x"},
        {"c:/users/me/x", "C:/Users/me", "c:/users/me/x"},
        {"/x", "", "/x"},
        {"C:/Users/J\xC3\xBCrgen/a", "C:/Users/J\xC3\xBCrgen", "~/a"},
        {"C:/Users/J\xC3\xBCrgen\xC3\xA9/a", "C:/Users/J\xC3\xBCrgen", "C:/Users/J\xC3\xBCrgen\xC3\xA9/a"},
    };
    for (const auto& c : cases) EXPECT_EQ(display_path_for_home(c.path, c.home), c.expected) << c.path;
}

// ---- File-system queries ----------------------------------------------------

void make_file(const std::string& path, bool executable) {
    testing::write_test_file(path, "x");
    if (executable) {
        fs::permissions(P(path), fs::perms::owner_exec, fs::perm_options::add);
    } else {
        fs::permissions(P(path), fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                        fs::perm_options::remove);
    }
}

bool try_symlink(const std::string& target, const std::string& link, bool folder) {
    std::error_code error;
    if (folder) {
        fs::create_directory_symlink(P(target), P(link), error);
    } else {
        fs::create_symlink(P(target), P(link), error);
    }
    return !error;
}

TEST(PathHelpers, FileKindQueries) {
    testing::TempDir tmp;
    const std::string dir = tmp.file("d\xC3\xA9");
    fs::create_directory(P(dir));
    make_file(tmp.file("f.txt"), false);

    EXPECT_TRUE(is_dir(dir));
    EXPECT_FALSE(is_file(dir));
    EXPECT_TRUE(path_exists(dir));
    EXPECT_TRUE(is_file(tmp.file("f.txt")));
    EXPECT_FALSE(is_dir(tmp.file("f.txt")));
    EXPECT_TRUE(path_exists(tmp.file("f.txt")));
    for (const std::string& missing : {tmp.file("missing"), std::string(), tmp.file("f.txt/x")}) {
        EXPECT_FALSE(path_exists(missing)) << missing;
        EXPECT_FALSE(is_dir(missing)) << missing;
        EXPECT_FALSE(is_file(missing)) << missing;
    }
    // Backslashes are converted before the query.
    std::string backslashed = tmp.file("f.txt");
    std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
    if (kWindows) {
        EXPECT_TRUE(is_file(backslashed));
    }

    std::vector<std::string> names = list_dir(tmp.path());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"d\xC3\xA9", "f.txt"}));
    EXPECT_TRUE(list_dir(tmp.file("missing")).empty());
    EXPECT_TRUE(list_dir(tmp.file("f.txt")).empty());
    EXPECT_TRUE(list_dir(dir).empty());
}

TEST(PathHelpers, FileKindFollowsLinks) {
    testing::TempDir tmp;
    fs::create_directory(P(tmp.file("dir")));
    make_file(tmp.file("file"), false);
    if (!try_symlink(tmp.file("dir"), tmp.file("dir-link"), true) ||
        !try_symlink(tmp.file("file"), tmp.file("file-link"), false) ||
        !try_symlink(tmp.file("none"), tmp.file("dangling"), false)) {
        GTEST_SKIP() << "symbolic links cannot be made here";
    }
    EXPECT_TRUE(is_dir(tmp.file("dir-link")));
    EXPECT_TRUE(is_file(tmp.file("file-link")));
    EXPECT_FALSE(path_exists(tmp.file("dangling")));
    EXPECT_FALSE(is_file(tmp.file("dangling")));
}

TEST(PathHelpers, RunnableFileWindowsRule) {
    if (!kWindows) GTEST_SKIP() << "Windows starts programs by extension; POSIX by the execute bit";
    testing::TempDir tmp;
    for (const char* name : {"tool.exe", "TOOL.COM", "t\xC3\xA9.Exe"}) {
        make_file(tmp.file(name), false);
        EXPECT_TRUE(is_runnable_file(tmp.file(name))) << name;
    }
    for (const char* name : {"tool.cmd", "tool.bat", "tool", ".exe", "tool.exe2", "tool.ex"}) {
        make_file(tmp.file(name), false);
        EXPECT_FALSE(is_runnable_file(tmp.file(name))) << name;
    }
    fs::create_directory(P(tmp.file("x.exe")));
    EXPECT_FALSE(is_runnable_file(tmp.file("x.exe")));
    EXPECT_FALSE(is_runnable_file(tmp.file("missing.exe")));
    if (try_symlink(tmp.file("tool.exe"), tmp.file("link.exe"), false)) {
        EXPECT_FALSE(is_runnable_file(tmp.file("link.exe")));
    }
}

TEST(PathHelpers, RunnableFilePosixRule) {
    if (kWindows) GTEST_SKIP() << "POSIX starts programs by the execute bit; Windows by extension";
    testing::TempDir tmp;
    make_file(tmp.file("git"), true);
    make_file(tmp.file("tool.exe"), true);
    make_file(tmp.file("plain"), false);
    make_file(tmp.file("plain.exe"), false);
    fs::create_directory(P(tmp.file("x.exe")));
    ASSERT_TRUE(try_symlink(tmp.file("git"), tmp.file("claude"), false));

    EXPECT_TRUE(is_runnable_file(tmp.file("git")));
    EXPECT_TRUE(is_runnable_file(tmp.file("tool.exe")));
    EXPECT_TRUE(is_runnable_file(tmp.file("claude")));  // links are followed
    EXPECT_FALSE(is_runnable_file(tmp.file("plain")));
    EXPECT_FALSE(is_runnable_file(tmp.file("plain.exe")));
    EXPECT_FALSE(is_runnable_file(tmp.file("x.exe")));
    EXPECT_FALSE(is_runnable_file(tmp.file("missing")));
}

TEST(PathHelpers, RealPathJoinResolvesTheExistingPart) {
    testing::TempDir tmp;
    fs::create_directory(P(tmp.file("sub\xC3\xA9")));
    const std::optional<std::string> canonical_sub = canonical_final_path(tmp.file("sub\xC3\xA9"));
    ASSERT_TRUE(canonical_sub.has_value());
    const std::string sub = normpath(*canonical_sub);

    EXPECT_EQ(real_path_join(tmp.path(), "sub\xC3\xA9"), sub);
    EXPECT_EQ(real_path_join(tmp.path(), "sub\xC3\xA9/missing"), sub + "/missing");
    EXPECT_EQ(real_path_join(tmp.path(), "sub\xC3\xA9/missing/deeper/"), sub + "/missing/deeper");
    EXPECT_EQ(real_path_join(tmp.path(), "sub\xC3\xA9/../sub\xC3\xA9/./x"), sub + "/x");
    // An absolute second path stands alone.
    EXPECT_EQ(real_path_join("/elsewhere", tmp.file("sub\xC3\xA9/y")), sub + "/y");
    // Nothing exists: only normalised.
    EXPECT_EQ(real_path_join("no-such-root-\xC3\xA9", "a/../b"), "no-such-root-\xC3\xA9/b");

    if (!try_symlink(tmp.file("sub\xC3\xA9"), tmp.file("link"), true)) {
        GTEST_SKIP() << "symbolic links cannot be made here";
    }
    EXPECT_EQ(real_path_join(tmp.path(), "link/missing"), sub + "/missing");
}

}  // namespace
}  // namespace quorvanel
