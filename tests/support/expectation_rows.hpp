// The expectation files that the scripts in scripts/ write from Python's own
// answers: rows of tab-separated fields, a backslash starting one of the
// escapes \\ \t \n \r \xHH inside a field; lines that are empty or begin with
// "#" are not rows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvanel::testing {

std::string unescape_expectation_field(std::string_view field);

// The rows of the file whose first field is `kind`, every field unescaped.
std::vector<std::vector<std::string>> read_expectation_rows(const std::string& path, std::string_view kind);

}  // namespace quorvanel::testing
