// Program entry: takes the arguments without the program name and hands them on.
#pragma once

#include <string>
#include <vector>

namespace quorvanel {
int program_main(const std::vector<std::string>& args);
}
