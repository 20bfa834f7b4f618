// Makes the system's random generator fail in this process for as long as
// the object lives.
#pragma once

#include "base/random_source.hpp"

namespace quorvanel::testing {

class ScopedRandomFailure {
public:
    ScopedRandomFailure() { set_random_source_failing_for_testing(true); }
    ~ScopedRandomFailure() { set_random_source_failing_for_testing(false); }
    ScopedRandomFailure(const ScopedRandomFailure&) = delete;
    ScopedRandomFailure& operator=(const ScopedRandomFailure&) = delete;
};

}  // namespace quorvanel::testing
