// A second process for tests of what two processes do to the state folder at
// once: the running test binary started again with a filter that selects one
// child test, which finds its folder through an environment variable.
//
//   TEST(ThingChild, DoesItsHalf) {
//       auto folder = testing::get_process_env(kFolderVariable);
//       if (!folder) GTEST_SKIP() << "runs only as the child of Thing";
//       ...
//   }
//   TEST(Thing, BothHalves) {
//       testing::ChildTest child("ThingChild.DoesItsHalf", kFolderVariable, folder);
//       ...
//       auto result = child.finish();
//   }
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "base/process.hpp"
#include "support/process_env.hpp"

namespace quorvanel::testing {

class ChildTest {
public:
    // Starts the child at once; `variable` = `value` is in its environment.
    ChildTest(const std::string& filter, const std::string& variable, const std::string& value);
    // Waits for the child when finish() was not called.
    ~ChildTest();
    ChildTest(const ChildTest&) = delete;
    ChildTest& operator=(const ChildTest&) = delete;

    // Waits for the child (at most five minutes) and gives how it ended; the
    // error "the test binary's path is unknown" when it could not start.
    Expected<ProcessOutput, ProcessError> finish();

private:
    ScopedProcessEnv variable_;
    std::optional<Expected<ProcessOutput, ProcessError>> result_;
    std::thread runner_;
};

// Waits until the file exists; false when it has not appeared in time (a
// generous bound that only catches a hang).
bool wait_for_file(const std::string& path, std::chrono::seconds limit = std::chrono::seconds(240));

}  // namespace quorvanel::testing
