// Running a command line through run_cli in a fake context and keeping what
// it printed on each channel and its exit code.
#pragma once

#include <string>
#include <vector>

#include "support/fake_context.hpp"

namespace quorvanel::testing {

struct CliOutcome {
    std::string out;
    std::string err;
    int code = -1;
};

// Clears the fake's output first, so that each run shows only its own lines.
CliOutcome run_cli_in(FakeContext& fake, const std::vector<std::string>& arguments);

}  // namespace quorvanel::testing
