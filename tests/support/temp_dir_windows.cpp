#include <windows.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "base/random_source.hpp"
#include "support/temp_dir.hpp"

namespace quorvanel::testing {

TempDir::TempDir() {
    wchar_t buffer[MAX_PATH + 1];
    DWORD size = GetTempPathW(MAX_PATH + 1, buffer);
    if (size == 0 || size > MAX_PATH) throw std::runtime_error("GetTempPathW failed");
    const std::optional<std::string> suffix = random_hex(8);
    if (!suffix) throw std::runtime_error("the system's random generator failed");
    std::filesystem::path dir = std::filesystem::path(buffer) / ("qv-test-" + *suffix);
    std::filesystem::create_directories(dir);
    auto text = dir.generic_u8string();
    path_.assign(text.begin(), text.end());
    while (path_.size() > 3 && path_.back() == '/') path_.pop_back();
}

namespace {

// Removes what it can of the tree below `dir` and gives whether all of it is
// gone. Links are removed, never followed. Unlike std::filesystem::remove_all
// (which on Windows can go round forever on an entry it cannot delete, such
// as a file a just-started child still holds open) every entry is tried once.
bool remove_tree_once(const std::filesystem::path& dir) {
    std::error_code ec;
    bool all = true;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        const auto status = it->symlink_status(entry_ec);
        if (!entry_ec && status.type() == std::filesystem::file_type::directory) all = remove_tree_once(it->path()) && all;
        std::error_code remove_ec;
        if (!std::filesystem::remove(it->path(), remove_ec) || remove_ec) all = false;
    }
    return !ec && all;
}

}  // namespace

TempDir::~TempDir() {
    const std::filesystem::path dir(std::u8string(path_.begin(), path_.end()));
    // A child a test started may hold a file for a moment after the test
    // ends: try a few times, then leave the rest in the temporary folder.
    for (int attempt = 0; attempt < 50; ++attempt) {
        std::error_code ec;
        if (remove_tree_once(dir) && std::filesystem::remove(dir, ec) && !ec) return;
        if (!std::filesystem::exists(dir, ec) && !ec) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace quorvanel::testing
