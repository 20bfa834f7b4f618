/*
 * Creates a uniquely named folder under TMPDIR, or /tmp when TMPDIR is unset or empty, and deletes
 * it with everything in it on destruction.
 */
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

#include "support/temp_dir.hpp"

namespace quorvanel::testing {

TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/qv-test-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Gives the owner full rights back first, so remove_all can enter the folder even after a test
    // took them away; errors are ignored.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

}  // namespace quorvanel::testing
