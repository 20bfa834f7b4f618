// The test helper installed as "git" first on the process PATH, answering
// from a scenario file (see test_helper/main.cpp); every run of a case with
// `record <file>` leaves a run record. Restores PATH when it goes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/process_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_helper/helper_protocol.hpp"

namespace quorvanel::testing {

class FakeGitOnPath {
public:
    FakeGitOnPath();
    FakeGitOnPath(const FakeGitOnPath&) = delete;
    FakeGitOnPath& operator=(const FakeGitOnPath&) = delete;

    // A folder of that name in the fake's own temporary folder, created.
    std::string folder(const std::string& name);
    void write_scenario(const std::string& text);
    // The file the scenario's `record` actions should name.
    std::string record_file() const { return dir_.file("record.txt"); }
    // The runs recorded so far, oldest first.
    std::vector<test_helper::RunRecord> runs() const;
    const TempDir& dir() const { return dir_; }

private:
    TempDir dir_;
    std::optional<ScopedProcessEnv> path_;
    std::optional<ScopedProcessEnv> scenario_;
};

}  // namespace quorvanel::testing
