#include "base/logging.hpp"

namespace quorvanel {

// File time stamps are nanoseconds since 1970 here.
double file_time_to_epoch_seconds(std::uint64_t file_time) { return static_cast<double>(file_time) / 1e9; }

}  // namespace quorvanel
