// A SystemContext for tests: a fresh temporary folder holds its state folder,
// configuration file and home folder; its environment is fixed; every
// operation is scripted and recorded, and nothing reaches the network, starts
// a process, sleeps or opens a browser unless a test installs its own body.
//
//   FakeContext fake;
//   fake.add_response(200, JsonValue(...));       // answers, in order
//   run_something(fake.context());
//   EXPECT_EQ(fake.requests().at(0).path, "/api/v1/me");
//   EXPECT_EQ(fake.output(), "line\n");
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/core.hpp"
#include "support/temp_dir.hpp"

namespace quorvanel::testing {

struct RecordedRequest {
    std::string method;
    std::string origin;
    std::optional<std::string> token;
    std::string path;
    std::optional<JsonValue> body;
    // The time-out is in options.timeout; headers only for requests sent
    // through send_request_with_options.
    HttpRequestOptions options;
    bool with_options = false;
};

struct RecordedRun {
    std::vector<std::string> argv;
    std::string input;
    // The environment as the child gets it: the map given less the client's
    // secrets, as system_run passes it on.
    EnvironmentMap environment;
    std::string working_folder;
    SteadyClock::duration timeout{};
    // The thread's keep_children while the run was made.
    bool keep_children = false;
};

using RunResult = Expected<ProcessOutput, ProcessError>;

class FakeContext {
public:
    FakeContext();
    FakeContext(const FakeContext&) = delete;
    FakeContext& operator=(const FakeContext&) = delete;

    SystemContext& context() { return context_; }
    SystemContext& operator*() { return context_; }
    SystemContext* operator->() { return &context_; }

    // The temporary folder everything lives in (removed at the end).
    const std::string& root() const { return temp_.path(); }
    // <root>/home: HOME, USERPROFILE (LOCALAPPDATA is <home>/AppData/Local).
    std::string home() const { return root() + "/home"; }
    // <root>/state: QUORVANEL_STATE names <root>/state/cursors.json. The
    // folder is not created in advance.
    std::string state_dir() const { return root() + "/state"; }
    std::string state_path(const std::string& name) const { return state_dir() + "/" + name; }
    // QUORVANEL_CONFIG: <root>/config/config.json (not created in advance).
    std::string config_path() const { return root() + "/config/config.json"; }

    // ---- Service requests ----
    // Answers in the order added; once they run out, requests fail with a
    // ClientError "Could not reach <origin>: no scripted answer".
    void add_response(std::uint16_t status, JsonValue body);
    void add_result(ApiResult result);
    // Replaces the queue: every request is answered by the handler.
    void set_request_handler(std::function<ApiResult(const RecordedRequest&)> handler);
    // Removes send_request_with_options, as a context without it has.
    void drop_request_with_options() { context_.send_request_with_options = nullptr; }
    const std::vector<RecordedRequest>& requests() const { return requests_; }

    // ---- Child processes ----
    // Without a handler every run fails with NotFound (no such program).
    void set_run_handler(std::function<RunResult(const RecordedRun&)> handler);
    // Every run succeeds with this output and exit code.
    void set_run_output(std::string standard_output, std::int32_t exit_code = 0, std::string standard_error = {});
    const std::vector<RecordedRun>& runs() const { return runs_; }

    // ---- Background workers ----
    const std::vector<std::vector<std::string>>& spawned() const { return spawned_; }
    // The next spawns fail with this text.
    void fail_spawns(std::string error) { spawn_error_ = std::move(error); }

    // ---- Program lookup: which(name) answers programs[name] or none ----
    std::map<std::string, std::string> programs;

    // ---- Sleep: recorded, never slept ----
    const std::vector<double>& sleeps() const { return sleeps_; }
    double slept_seconds() const;

    // ---- Browser: recorded; answers browser_opens ----
    const std::vector<std::string>& opened_addresses() const { return opened_; }
    bool browser_opens = true;

    // ---- Questions: recorded; answered from the queue, then false ----
    std::deque<bool> answers;
    const std::vector<std::string>& questions() const { return questions_; }

    // ---- Standard streams ----
    // Everything printed through the context's output writer.
    const std::string& output() const;
    void clear_output();
    // The bytes the input reader gives.
    void set_input(std::string bytes);

private:
    TempDir temp_;
    SystemContext context_;
    StringWriter* writer_ = nullptr;
    std::deque<ApiResult> responses_;
    std::function<ApiResult(const RecordedRequest&)> request_handler_;
    std::vector<RecordedRequest> requests_;
    std::function<RunResult(const RecordedRun&)> run_handler_;
    std::vector<RecordedRun> runs_;
    std::vector<std::vector<std::string>> spawned_;
    std::optional<std::string> spawn_error_;
    std::vector<double> sleeps_;
    std::vector<std::string> opened_;
    std::vector<std::string> questions_;

    ApiResult answer(RecordedRequest request);
};

}  // namespace quorvanel::testing
