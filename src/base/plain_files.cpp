#include "base/plain_files.hpp"

#include <algorithm>

namespace quorvanel {

std::optional<std::string> read_plain_file(std::string_view path, std::uint64_t limit) {
    auto file = plain_files_platform::open_regular_file(path);
    if (!file) return std::nullopt;
    // Read at most one byte past the limit rather than trust a size taken
    // before the read: a file that grows meanwhile is still refused, and a
    // huge one costs no more than the limit.
    std::string contents;
    char buffer[65536];
    for (;;) {
        const std::uint64_t wanted = std::min<std::uint64_t>(sizeof buffer, limit + 1 - contents.size());
        auto got = file->read_some(buffer, static_cast<std::size_t>(wanted));
        if (!got) return std::nullopt;
        if (*got == 0) return contents;
        contents.append(buffer, *got);
        if (contents.size() > limit) return std::nullopt;
    }
}

}  // namespace quorvanel
