// The SystemContext: the one record through which a run reaches the outside
// world. Components read the environment, reach the service, run agent
// programs, start background workers, sleep, open the browser, ask questions
// and print only through it, so that each of them can run against substitutes.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/command_error.hpp"
#include "base/http_types.hpp"
#include "base/process.hpp"
#include "base/result.hpp"

namespace quorvanel {

// The outcome of an agent extraction run (agents subsystem); only the
// extractor override's signature names it here.
struct AgentRunResult;

// Environment variables as (name, value) pairs. Names keep their spelling;
// every lookup, replacement and removal compares them ignoring ASCII case.
using EnvironmentMap = std::vector<std::pair<std::string, std::string>>;

// The failure of a write, flush or read: the system's text.
using IoResult = Expected<void, std::string>;

// Where print_line and prompt write (standard output in a normal run).
class OutputWriter {
public:
    virtual ~OutputWriter() = default;
    virtual IoResult write(std::string_view bytes) = 0;
    virtual IoResult flush() = 0;
};

// Where the hook entry reads its event (standard input in a normal run).
class InputReader {
public:
    virtual ~InputReader() = default;
    // Up to `size` bytes; 0 at the end of the input.
    virtual Expected<std::size_t, std::string> read(char* buffer, std::size_t size) = 0;
    // As read, but waiting for input no later than the deadline: none when it
    // passed with nothing to read. Readers whose reads never block (fixed
    // bytes) simply read.
    virtual Expected<std::optional<std::size_t>, std::string> read_until(char* buffer, std::size_t size,
                                                                         SteadyTime deadline) {
        auto got = read(buffer, size);
        if (!got) return unexpected(std::move(got.error()));
        return std::optional<std::size_t>(*got);
    }
};

// Everything that is left of the input.
Expected<std::string, std::string> read_all_input(InputReader& reader);

// A writer that keeps what it is given (tests, captured output).
class StringWriter : public OutputWriter {
public:
    IoResult write(std::string_view bytes) override {
        text_.append(bytes);
        return {};
    }
    IoResult flush() override { return {}; }
    const std::string& text() const { return text_; }
    void clear() { text_.clear(); }

private:
    std::string text_;
};

// A writer that accepts and discards everything.
class NullWriter : public OutputWriter {
public:
    IoResult write(std::string_view) override { return {}; }
    IoResult flush() override { return {}; }
};

// A reader over fixed bytes.
class StringReader : public InputReader {
public:
    explicit StringReader(std::string bytes = {}) : bytes_(std::move(bytes)) {}
    Expected<std::size_t, std::string> read(char* buffer, std::size_t size) override;

private:
    std::string bytes_;
    std::size_t offset_ = 0;
};

// ---- The replaceable operations -------------------------------------------
// (the two request operations are in http_types.hpp)

// Starts the program itself as a detached worker with these arguments (the
// program not included); the error is a text the caller may show.
using SpawnBackgroundOperation =
    std::function<Expected<void, std::string>(SystemContext& context, const std::vector<std::string>& arguments)>;

// Runs a child and captures its output: argument vector (element 0 is the
// program), standard-input bytes, environment, working folder, time-out.
using RunCapturedOperation = std::function<Expected<ProcessOutput, ProcessError>(
    const std::vector<std::string>& argv, std::string_view input, const EnvironmentMap& environment,
    std::string_view working_folder, SteadyClock::duration timeout)>;

// Finds a program file by name or path.
using WhichOperation = std::function<std::optional<std::string>(SystemContext& context, std::string_view name)>;

// Blocks the calling thread for a finite, non-negative number of seconds.
using SleepOperation = std::function<void(double seconds)>;

// Asks the browser to open a web address; whether it was asked.
using OpenBrowserOperation = std::function<bool(std::string_view address)>;

// Asks a yes/no question; whether the user confirmed.
using PromptOperation = std::function<bool(SystemContext& context, std::string_view question)>;

// How many of the four Claude Code hook events carry the client's command,
// and whether Claude Code runs hooks at all in the working folder.
struct ClaudeHookCounts {
    int configured = 0;
    bool disabled = false;
};
// Gives the counts for the service's agents header, or none when they cannot
// be read. It inspects the agents' settings, which lie above the layers that
// send requests, so the program fills it in where it builds its context.
using ClaudeHookCountsOperation = std::function<std::optional<ClaudeHookCounts>(SystemContext& context)>;

// Prepares the platform's HTTP library for the run's first request (libcurl
// is loaded then), so that a hook can have it done on a thread of its own
// while it does its other work.
using PrepareHttpOperation = std::function<void()>;

// Ends the process at once with the exit code: C stdio buffers are flushed,
// but no exit handler, static destructor or library clean-up runs. For a run
// that must not wait for, or run beside, a thread it left inside a library.
// Returns only when the platform could not end the process.
using EndProcessOperation = std::function<void(int exit_code)>;

// Overrides, absent in every context the program builds itself.
using RemoteUrlOverride = std::function<std::optional<std::string>(std::string_view folder)>;
using BranchOverride = std::function<std::optional<std::string>(const std::optional<std::string>& folder)>;
using ExtractorOverride =
    std::function<AgentRunResult(std::string_view input, std::string_view model, std::string_view effort)>;
using ClaudeProgramOverride = std::function<std::optional<std::string>()>;

// The per-run context. It is built once per run (build_system_context, or a
// test's fake) and passed by reference everywhere; any field may be replaced
// to make a variant context, and consumers only ever go through the fields.
// A context belongs to one thread at a time.
struct SystemContext {
    // The path by which the program starts copies of itself.
    std::string program_path;
    // The run's working folder in forward-slash form.
    std::string working_folder;
    SendRequestOperation send_request;
    SpawnBackgroundOperation spawn_background;
    RunCapturedOperation run_captured;
    WhichOperation which;
    SleepOperation sleep;
    OpenBrowserOperation open_browser;
    PromptOperation prompt;
    // The environment snapshot, taken once; reach it through env_var, env_set
    // and env_remove. Changing it never changes the process environment.
    EnvironmentMap environment;
    // May be absent; send_with_options then falls back to send_request.
    SendRequestWithOptionsOperation send_request_with_options;
    // Never null: a discarding writer and an empty reader until replaced.
    std::unique_ptr<OutputWriter> output_writer = std::make_unique<NullWriter>();
    std::unique_ptr<InputReader> input_reader = std::make_unique<StringReader>();
    RemoteUrlOverride remote_url_override;
    BranchOverride branch_override;
    ExtractorOverride extractor_override;
    ClaudeProgramOverride claude_program_override;
    // Absent: requests carry no agents header.
    ClaudeHookCountsOperation claude_hook_counts;
    // Absent: there is nothing to prepare before a request.
    PrepareHttpOperation prepare_http;
    // Absent: nothing can end the process early; the run ends normally.
    EndProcessOperation end_process;
    // True while the current command acts for Codex, false for Claude Code.
    bool codex_agent = false;
};

// ---- Environment ------------------------------------------------------------

// The value of the first entry whose name equals `name` ignoring ASCII case.
std::optional<std::string> env_map_get(const EnvironmentMap& environment, std::string_view name);
// Removes every entry of that name (ASCII case ignored), then adds it as given.
void env_map_set(EnvironmentMap& environment, std::string_view name, std::string_view value);
// Removes every entry of that name (ASCII case ignored).
void env_map_remove(EnvironmentMap& environment, std::string_view name);

std::optional<std::string> env_var(const SystemContext& context, std::string_view name);
// The value only when the variable is present and not empty (what "set"
// means for the client's own variables).
std::optional<std::string> env_var_non_empty(const SystemContext& context, std::string_view name);
void env_set(SystemContext& context, std::string_view name, std::string_view value);
void env_remove(SystemContext& context, std::string_view name);

// ---- Output -----------------------------------------------------------------

// Writes the text and "\n" to the output writer and flushes; errors ignored.
void print_line(SystemContext& context, std::string_view text);
// As print_line, but gives the first error of write, write and flush (the
// later steps are skipped).
IoResult print_line_checked(SystemContext& context, std::string_view text);
// A line sink for code that takes a line-printing callable.
std::function<void(std::string_view)> print_line_closure(SystemContext& context);

// ---- Requests ---------------------------------------------------------------

// One request with extra headers: through send_request_with_options, or,
// when the context has none, through send_request without the headers.
ApiResult send_with_options(SystemContext& context, std::string_view method, std::string_view origin,
                            const std::optional<std::string>& token, std::string_view path,
                            const std::optional<JsonValue>& body, const HttpRequestOptions& options);

}  // namespace quorvanel
