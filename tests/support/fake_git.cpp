/*
 * Puts a copy of the test helper named git in a bin folder inside its own temporary folder,
 * prepends that folder to PATH and points QV_HELPER_SCENARIO at scenario.txt there, both through
 * scoped environment changes.
 */
#include "support/fake_git.hpp"

#include <filesystem>

namespace quorvanel::testing {

namespace {

#ifdef _WIN32
constexpr const char* kExeSuffix = ".exe";
constexpr char kPathSeparator = ';';
#else
constexpr const char* kExeSuffix = "";
constexpr char kPathSeparator = ':';
#endif

std::filesystem::path fs_path(const std::string& text) {
    // Going through u8string makes the UTF-8 bytes count as UTF-8 on every platform.
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace

FakeGitOnPath::FakeGitOnPath() {
    const std::string bin = dir_.file("bin");
    std::filesystem::create_directories(fs_path(bin));
    std::filesystem::copy_file(QV_TEST_HELPER, fs_path(bin) / (std::string("git") + kExeSuffix));
    std::string path = bin;
    // An unset PATH leaves only the bin folder; otherwise the platform's separator joins the two.
    if (auto old = get_process_env("PATH")) path += kPathSeparator + *old;
    path_.emplace("PATH", path);
    scenario_.emplace("QV_HELPER_SCENARIO", dir_.file("scenario.txt"));
}

std::string FakeGitOnPath::folder(const std::string& name) {
    std::string path = dir_.file(name);
    std::filesystem::create_directories(fs_path(path));
    return path;
}

void FakeGitOnPath::write_scenario(const std::string& text) { write_test_file(dir_.file("scenario.txt"), text); }

std::vector<test_helper::RunRecord> FakeGitOnPath::runs() const {
    return test_helper::parse_records(read_test_file(record_file()));
}

}  // namespace quorvanel::testing
