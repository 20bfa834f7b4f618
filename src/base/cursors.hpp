// Where the capture cursors live. QUORVANEL_STATE names the cursor file
// itself (its folder is the state folder), so the file is found here rather
// than among the other state files.
#pragma once

#include <string>

#include "base/core.hpp"

namespace quorvanel {

// QUORVANEL_STATE normalised when it is set and not empty, else the state
// file "cursors.json".
std::string cursors_file_path(const SystemContext& context);

}  // namespace quorvanel
