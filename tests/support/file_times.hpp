// Setting a file's modification time, for tests of code that judges files by
// how long they have gone without a change.
#pragma once

#include <string>

namespace quorvanel::testing {

// Sets the file's modification time to the epoch seconds (fraction kept to
// what the file system holds); whether it was set.
bool set_file_modified_time(const std::string& path, double epoch_seconds);

}  // namespace quorvanel::testing
