#include "support/helper_programs.hpp"

#include <filesystem>

#include "agents/discovery.hpp"

namespace quorvanel::testing {

namespace {

std::filesystem::path fs_path(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace

std::string install_helper_program(const std::string& folder, const std::string& name) {
    const std::string path = folder + "/" + discovery_platform::program_file_name(name);
    std::filesystem::create_directories(fs_path(folder));
    std::filesystem::copy_file(QV_TEST_HELPER, fs_path(path), std::filesystem::copy_options::overwrite_existing);
    return path;
}

}  // namespace quorvanel::testing
