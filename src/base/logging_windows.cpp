#include "base/logging.hpp"

namespace quorvanel {

// File time stamps are FILETIME: 100 ns units since 1601-01-01.
double file_time_to_epoch_seconds(std::uint64_t file_time) {
    constexpr std::uint64_t unix_epoch = 116'444'736'000'000'000ull;
    if (file_time < unix_epoch) return 0.0;
    return static_cast<double>(file_time - unix_epoch) / 1e7;
}

}  // namespace quorvanel
