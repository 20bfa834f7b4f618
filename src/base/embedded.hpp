// Files of prompts/, compiled into the executable at build time.
#pragma once

#include <string_view>

namespace quorvanel {

// The bytes of the built-in file with this name (as it is named in prompts/),
// or an empty view when there is none.
std::string_view embedded_file(std::string_view name);

}  // namespace quorvanel
