#include "base/random_source.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <set>
#include <string>

#include "base/safe_files.hpp"
#include "support/random_failure.hpp"
#include "support/temp_dir.hpp"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;

TEST(RandomSource, DrawsAreFreshAndHexIsLowercase) {
    std::set<std::string> seen;
    for (int i = 0; i < 32; ++i) {
        const std::optional<std::string> text = random_hex(16);
        ASSERT_TRUE(text.has_value());
        ASSERT_EQ(text->size(), 32u);
        EXPECT_EQ(text->find_first_not_of("0123456789abcdef"), std::string::npos);
        seen.insert(*text);
    }
    EXPECT_EQ(seen.size(), 32u);

    // A draw larger than one block of the generator is filled to its end.
    std::array<unsigned char, 4096> big{};
    ASSERT_TRUE(random_bytes(big.data(), big.size()));
    std::size_t zeros_at_end = 0;
    while (zeros_at_end < big.size() && big[big.size() - 1 - zeros_at_end] == 0) ++zeros_at_end;
    EXPECT_LT(zeros_at_end, 16u);
}

// Without random bytes a temporary file would get a name others can guess:
// the write is refused as unsafe, and nothing is left behind.
TEST(RandomSource, AFailedGeneratorRefusesTemporaryFilesAndGivesNoHex) {
    testing::TempDir temp;
    const std::string target = temp.file("state.json");
    ASSERT_TRUE(write_file_atomic(target, "old"));
    {
        testing::ScopedRandomFailure failing;
        unsigned char byte = 0;
        EXPECT_FALSE(random_bytes(&byte, 1));
        EXPECT_FALSE(random_hex(16).has_value());

        const FileResult<void> written = write_file_atomic(target, "new");
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().kind, FileErrorKind::Unsafe);
        EXPECT_EQ(written.error().message, "unsafe local file");
    }
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(fs::u8path(temp.path()))) {
        names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::set<std::string>{"state.json"});
    auto kept = read_file_safely(target);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, "old");

    // The generator back, the write goes through.
    ASSERT_TRUE(write_file_atomic(target, "new"));
    EXPECT_TRUE(random_hex(1).has_value());
}

}  // namespace
}  // namespace quorvanel
