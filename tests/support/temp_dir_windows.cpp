#include <windows.h>

#include <filesystem>
#include <stdexcept>

#include "base/crypto.hpp"
#include "support/temp_dir.hpp"

namespace quorvanel::testing {

TempDir::TempDir() {
    wchar_t buffer[MAX_PATH + 1];
    DWORD size = GetTempPathW(MAX_PATH + 1, buffer);
    if (size == 0 || size > MAX_PATH) throw std::runtime_error("GetTempPathW failed");
    std::filesystem::path dir = std::filesystem::path(buffer) / ("qv-test-" + random_hex(8));
    std::filesystem::create_directories(dir);
    auto text = dir.generic_u8string();
    path_.assign(text.begin(), text.end());
    while (path_.size() > 3 && path_.back() == '/') path_.pop_back();
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(std::u8string(path_.begin(), path_.end())), ec);
}

}  // namespace quorvanel::testing
