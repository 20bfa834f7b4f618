// A fresh folder for one test, removed with everything in it afterwards.
// On Windows it lies under the Windows temp folder: under wine, Unix folders
// such as /tmp grant Everyone delete rights and fail the owner-only checks.
#pragma once

#include <string>
#include <vector>

namespace quorvanel::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The folder in forward-slash form, without a trailing slash.
    const std::string& path() const { return path_; }
    // path() + "/" + name
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Writes bytes to a file, replacing it (test setup only: no safety checks).
void write_test_file(const std::string& path, const std::string& bytes);
// Makes an existing file `size` bytes long by writing its last byte (the gap
// reads as zeros). Tests grow files this way rather than by resizing: wine
// has refused a plain resize to a large size while the machine was busy.
// False when the file could not be grown.
bool grow_test_file(const std::string& path, unsigned long long size);
// Reads a whole file; empty when it cannot be read.
std::string read_test_file(const std::string& path);
// The lines of the event log client.log in a state folder without their time
// stamps ("safe-v1 hook_stop agent=codex ..."); none when there is no log.
std::vector<std::string> client_log_events(const std::string& state_folder);
// The folder of the shared fixtures, or empty when it is absent.
std::string shared_fixtures_dir();
// The test-helper program, or null when this build has none.
const char* test_helper_program();
// Whether the client under test is the Windows build (its tests run under wine).
bool windows_build();

}  // namespace quorvanel::testing
