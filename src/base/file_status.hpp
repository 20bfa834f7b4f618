// What a file's metadata says, for files the client only watches: the agents'
// session files, which may live on drives that come and go.
#pragma once

#include <string_view>

#include "base/safe_files.hpp"

namespace quorvanel {

// The last modification of the file at the path (links followed) as epoch
// seconds with the fraction kept; 0.0 for a time before 1970. The error's
// kind is NotFound only when the file, or a folder on its path, does not
// exist; a refused look-up, a drive that is not there at the moment, or any
// other failure is another kind, so that callers never take a file they
// could not examine for one that is gone.
FileResult<double> file_modified_epoch_seconds(std::string_view path);

}  // namespace quorvanel
