// A second SystemContext with the same operations, environment and
// overrides as another (the output writer and input reader are fresh): what
// a factory of contexts hands out in tests. Operations of a FakeContext keep
// recording into that fake.
#pragma once

#include "base/core.hpp"

namespace quorvanel::testing {

SystemContext copy_of_context(const SystemContext& context);

}  // namespace quorvanel::testing
