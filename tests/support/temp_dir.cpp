/*
 * File helpers for tests: write, grow and read files by UTF-8 path, and pull the event text from a
 * state folder's `client.log`. It also reports build-time settings: the shared fixtures folder, an
 * optional helper program, and whether the client is a Windows build.
 */
#include "support/temp_dir.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace quorvanel::testing {

namespace {
// Building from a `u8string` makes the bytes be read as UTF-8 on every platform, not in the
// Windows narrow code page.
std::filesystem::path fs_path(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}
}  // namespace

// Truncates or creates the file; open or write failures are not reported.
void write_test_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(fs_path(path), std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Writing one 'x' at offset size - 1 makes the file at least size bytes, e.g. byte 99 for size
// 100. The file must already exist, since in|out does not create it. Size 0 succeeds without
// touching anything, and a longer file keeps its length with that byte overwritten.
bool grow_test_file(const std::string& path, unsigned long long size) {
    if (size == 0) return true;
    std::fstream out(fs_path(path), std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(size - 1));
    out.put('x');
    out.close();
    return static_cast<bool>(out);
}

// A missing or unreadable file gives an empty string.
std::string read_test_file(const std::string& path) {
    std::ifstream in(fs_path(path), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Keeps each line's text after its first space, and a line with no space whole; e.g. "t1 sync
// started" gives "sync started". A missing log gives no events.
std::vector<std::string> client_log_events(const std::string& state_folder) {
    std::vector<std::string> events;
    std::istringstream log(read_test_file(state_folder + "/client.log"));
    for (std::string line; std::getline(log, line);) {
        const auto blank = line.find(' ');
        events.push_back(blank == std::string::npos ? line : line.substr(blank + 1));
    }
    return events;
}

std::string shared_fixtures_dir() {
    std::string dir = std::string(QV_SHARED_DIR) + "/fixtures";
    std::error_code ec;
    // Empty when the folder does not exist; errors land in `ec` instead of throwing.
    return std::filesystem::is_directory(fs_path(dir), ec) ? dir : std::string();
}

const char* test_helper_program() {
#ifdef QV_TEST_HELPER
    return QV_TEST_HELPER;
#else
    return nullptr;
#endif
}

// A Windows build is judged by the client executable's `.exe` extension.
bool windows_build() { return std::filesystem::path(QV_CLIENT_EXE).extension() == ".exe"; }

}  // namespace quorvanel::testing
