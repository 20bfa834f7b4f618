// The few operating-system services the test helper needs, one body per
// platform (helper_posix.cpp, helper_windows.cpp). Each platform file also
// holds the program entry, which turns the arguments into UTF-8 and calls
// helper_main.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorvanel::test_helper {

int helper_main(const std::vector<std::string>& argv);

enum class Stream { Out, Err };

// Writes all bytes; false when the stream is gone.
bool write_stream(Stream stream, const char* data, std::size_t size);
// Reads some standard input: the count, 0 at its end, -1 on an error.
long read_input(char* buffer, std::size_t size);
void close_input();
void sleep_ms(std::uint64_t ms);
std::string own_executable();
std::string current_folder();
std::vector<std::string> environment_entries();
// The value of an environment variable; `found` tells whether it is set.
std::string environment_value(const std::string& name, bool& found);
// Starts the helper itself with the arguments, sharing this process's
// standard streams, and gives its process id (0 on failure).
std::uint64_t start_copy(const std::vector<std::string>& arguments);
std::uint64_t own_process_id();
// Whether a process with that id is still running (not ended, not a zombie).
bool process_alive(std::uint64_t pid);
void kill_process(std::uint64_t pid);
// Open descriptors above 2, or -1 where the platform cannot tell.
long count_open_descriptors();
// What standard input is: "null", "closed" or "other" ("unknown" where the
// platform cannot tell).
std::string input_kind();
// Appends the bytes to the file (made when missing) in one write, so that
// helpers running at once never interleave or lose each other's records.
bool append_to_file(const std::string& path, const std::string& data);

}  // namespace quorvanel::test_helper
