// The standard system operations: the SystemContext of a normal run and the
// bodies installed in its operations.
#pragma once

#include <cstdint>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core.hpp"
#include "base/process.hpp"
#include "base/result.hpp"
#include "base/safe_files.hpp"

namespace quorvanel {

// The context of a normal run: the process's environment, current folder,
// standard output and input, and the bodies below. Never fails: an
// unreadable current folder gives ".", an unknown executable "quorvanel".
SystemContext build_system_context();

// The program path of a context: QUORVANEL_BIN of the snapshot when set (as
// it is), else the running executable in forward-slash form (the installed
// copy spelled as installed_exe_path when it is that file), else "quorvanel".
std::string system_program_path(const SystemContext& context);

// Starts the context's program with the arguments as a detached worker: no
// window, its own process group, standard input the null device, standard
// output and error appended to the owner-only worker.log of the state folder,
// exactly the snapshot as its environment. Not waited for. The error is the
// platform's text of the step that failed.
Expected<void, std::string> system_spawn_background(SystemContext& context, const std::vector<std::string>& arguments);
// Starts another program detached the same way, but with every standard
// stream on the null device and exactly `environment`. Not waited for.
Expected<void, std::string> start_detached_program(const std::string& program,
                                                   const std::vector<std::string>& arguments,
                                                   const EnvironmentMap& environment);

// Runs argv[0] with the rest as arguments, the given environment less the
// client's secrets (is_client_secret_env_var) and the given working folder,
// under the standard limits (16 MiB of output, 64 KiB of standard error kept,
// children ended unless keep_children). Both outputs come back with invalid
// UTF-8 replaced.
Expected<ProcessOutput, ProcessError> system_run(const std::vector<std::string>& argv, std::string_view input,
                                                 const EnvironmentMap& environment, std::string_view working_folder,
                                                 SteadyClock::duration timeout);

// How a platform finds programs.
struct WhichRules {
    // Separates the folders of PATH.
    char path_separator = ';';
    // Tried after a name without an extension (the bare name is tried only
    // when this holds the empty text).
    std::vector<std::string> suffixes_without_extension;
};

// Windows: PATH split at ";", and a name without extension tried with ".exe"
// then ".com" (never bare).
WhichRules windows_which_rules();
// The rules of the platform the program runs on (POSIX: ":" and the bare name).
WhichRules platform_which_rules();

// Finds a program: a name holding "/" or ":" is checked as given, any other
// in the folders of the snapshot's PATH, in order; the first candidate that
// is_runnable_file accepts is the answer. The current folder is searched only
// when PATH names it.
std::optional<std::string> which_with_rules(const SystemContext& context, std::string_view name,
                                            const WhichRules& rules);
std::optional<std::string> system_which(SystemContext& context, std::string_view name);

// Blocks the calling thread for system_sleep_duration(seconds).
void system_sleep(double seconds);
// How long system_sleep blocks: negative or NaN counts as 0, anything from
// 9e9 seconds on (infinity included) as 9e9 seconds, the longest sleep the
// clock can hold without overflowing.
std::chrono::nanoseconds system_sleep_duration(double seconds);

// Whether an address may be handed to the browser: "http://" or "https://"
// (exactly so, lower case) and no NUL character.
bool is_browser_address(std::string_view address);
// Asks the system to open the address in the user's browser; false for an
// address is_browser_address refuses, or when the system refused.
bool system_open_browser(std::string_view address);

// Whether a typed answer confirms: trimmed of Unicode white space and in
// lower case, "yes" or "y". Bytes that are not UTF-8 never confirm.
bool is_confirming_answer(std::string_view line);
// Asks a yes/no question on the terminal: false at once (nothing written)
// unless standard input and standard output are both terminals; otherwise
// writes the question to the output writer and reads one line from the
// process's standard input.
bool system_prompt(SystemContext& context, std::string_view question);

struct BoundedOutput {
    std::int32_t exit_code = 0;
    std::string standard_output;  // invalid UTF-8 replaced
};

// Runs a program with empty input, the process's own environment and working
// folder, within the time-out and the thread's deadline. Every failure, and a
// deadline that has already passed, gives none.
std::optional<BoundedOutput> run_bounded(std::string_view program,
                                         const std::vector<std::string>& arguments,
                                         SteadyClock::duration timeout);

// The client's own secrets (QUORVANEL_TOKEN, ASCII case ignored). No child
// process but the client itself is given them: system_run and run_bounded
// drop them from every child's environment, and so does the update's smoke
// test of a new release, which only asks it for its version; only
// system_spawn_background and the apply-update helper, both the client doing
// its work, keep them.
bool is_client_secret_env_var(std::string_view name);
// A copy of the environment without the client's secrets, in its order.
EnvironmentMap without_client_secrets(const EnvironmentMap& environment);
// This process's environment without the client's secrets: what a child that
// is not the client doing its work is given.
EnvironmentMap process_environment_without_secrets();

// ---- Platform bodies (system_posix.cpp, system_windows.cpp) -----------------
namespace system_platform {

EnvironmentMap process_environment();
// The process's current folder, or none when it cannot be read.
std::optional<std::string> current_folder();
std::unique_ptr<OutputWriter> standard_output_writer();
std::unique_ptr<OutputWriter> standard_error_writer();

// Starts program + arguments detached, with the null device as standard
// input and `log` (open for appending) as standard output and error, or the
// null device for them too when `log` is null, and exactly `environment`;
// the working folder is inherited.
Expected<void, std::string> start_detached(const std::string& program, const std::vector<std::string>& arguments,
                                           const EnvironmentMap& environment, const FileHandle* log);

// Hands a checked address to the system's "open" action.
bool open_address(std::string_view address);

// Both standard input and standard output are terminals.
bool standard_streams_are_terminals();
// One line from standard input, "\n" included when there was one; none when
// reading fails. An empty text is the end of the input.
std::optional<std::string> read_standard_input_line();

WhichRules which_rules();

// Flushes the C stdio streams and ends the process with the exit code,
// running no exit handler (POSIX: _exit; Windows: TerminateProcess, so no DLL
// is told of the end either).
void end_process_now(int exit_code);

}  // namespace system_platform

}  // namespace quorvanel
