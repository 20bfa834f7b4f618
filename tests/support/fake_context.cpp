/*
 * Builds the test SystemContext. Each operation is a lambda capturing this fake: it appends what
 * it was given to a record vector and answers from a handler, a queue or a fixed default. Requests
 * from either send operation go through answer(), so both share one queue and one record list.
 * Output goes to a StringWriter that the fake also keeps a raw pointer to.
 */
#include "support/fake_context.hpp"

#include <numeric>

#include "base/system.hpp"

namespace quorvanel::testing {

FakeContext::FakeContext() {
    auto writer = std::make_unique<StringWriter>();
    // The raw pointer outlives the move into the context; output() compares it with the current
    // writer to tell whether a test replaced it.
    writer_ = writer.get();
    context_.output_writer = std::move(writer);
    context_.input_reader = std::make_unique<StringReader>();
    context_.program_path = "quorvanel";
    // program_path and working_folder are fixed, so code under test sees the temporary root and
    // not the process's own folder.
    context_.working_folder = root();
    context_.environment = {
        {"HOME", home()},
        {"USERPROFILE", home()},
        {"LOCALAPPDATA", home() + "/AppData/Local"},
        {"QUORVANEL_STATE", state_path("cursors.json")},
        {"QUORVANEL_CONFIG", config_path()},
    };

    context_.send_request = [this](SystemContext&, std::string_view method, std::string_view origin,
                                   const std::optional<std::string>& token, std::string_view path,
                                   const std::optional<JsonValue>& body, double timeout) {
        // Only the timeout is carried into options; with_options false marks a request sent
        // without options.
        RecordedRequest request{std::string(method), std::string(origin), token, std::string(path), body, {}, false};
        request.options.timeout = timeout;
        return answer(std::move(request));
    };
    context_.send_request_with_options = [this](SystemContext&, std::string_view method, std::string_view origin,
                                                const std::optional<std::string>& token, std::string_view path,
                                                const std::optional<JsonValue>& body,
                                                const HttpRequestOptions& options) {
        return answer(
            RecordedRequest{std::string(method), std::string(origin), token, std::string(path), body, options, true});
    };
    context_.spawn_background = [this](SystemContext&, const std::vector<std::string>& arguments)
        -> Expected<void, std::string> {
        // spawn_error_ is never reset, so once fail_spawns is called every later spawn fails and
        // none is recorded.
        if (spawn_error_) return unexpected(*spawn_error_);
        spawned_.push_back(arguments);
        return {};
    };
    context_.run_captured = [this](const std::vector<std::string>& argv, std::string_view input,
                                   const EnvironmentMap& environment, std::string_view working_folder,
                                   SteadyClock::duration timeout) -> RunResult {
        // Recorded as the child would get it: the real run operation drops
        // the client's secrets from any map its caller passes.
        runs_.push_back(RecordedRun{argv, std::string(input), without_client_secrets(environment),
                                    std::string(working_folder), timeout, keep_children()});
        // The run is recorded even when it then fails, and the handler gets a reference to that
        // record in runs_.
        if (!run_handler_) return unexpected(ProcessError::not_found());
        return run_handler_(runs_.back());
    };
    context_.which = [this](SystemContext&, std::string_view name) -> std::optional<std::string> {
        auto found = programs.find(std::string(name));
        if (found == programs.end()) return std::nullopt;
        return found->second;
    };
    context_.sleep = [this](double seconds) { sleeps_.push_back(seconds); };
    context_.open_browser = [this](std::string_view address) {
        opened_.emplace_back(address);
        return browser_opens;
    };
    context_.prompt = [this](SystemContext&, std::string_view question) {
        questions_.emplace_back(question);
        // Once the queue is empty every question is answered false, but it is still recorded.
        if (answers.empty()) return false;
        bool answer = answers.front();
        answers.pop_front();
        return answer;
    };
}

ApiResult FakeContext::answer(RecordedRequest request) {
    requests_.push_back(std::move(request));
    const RecordedRequest& recorded = requests_.back();
    // A handler takes precedence over queued answers; the request is recorded before either is
    // consulted.
    if (request_handler_) return request_handler_(recorded);
    if (responses_.empty()) {
        return client_error("Could not reach " + recorded.origin + ": no scripted answer");
    }
    ApiResult result = std::move(responses_.front());
    responses_.pop_front();
    return result;
}

void FakeContext::add_response(std::uint16_t status, JsonValue body) {
    responses_.push_back(ApiResponse{status, std::move(body)});
}

void FakeContext::add_result(ApiResult result) { responses_.push_back(std::move(result)); }

void FakeContext::set_request_handler(std::function<ApiResult(const RecordedRequest&)> handler) {
    // Queued answers are dropped, since the handler would shadow them anyway.
    responses_.clear();
    request_handler_ = std::move(handler);
}

void FakeContext::set_run_handler(std::function<RunResult(const RecordedRun&)> handler) {
    run_handler_ = std::move(handler);
}

void FakeContext::set_run_output(std::string standard_output, std::int32_t exit_code, std::string standard_error) {
    // Captures the three values by copy, so each run gets the same output however often it is
    // called.
    run_handler_ = [=](const RecordedRun&) -> RunResult {
        return ProcessOutput{standard_output, standard_error, exit_code};
    };
}

double FakeContext::slept_seconds() const { return std::accumulate(sleeps_.begin(), sleeps_.end(), 0.0); }

// A test that put its own writer in place has nothing printed here: the
// original writer is gone, and reading it would read freed memory.
const std::string& FakeContext::output() const {
    // A static empty string keeps the returned reference valid after the call.
    static const std::string nothing;
    return context_.output_writer.get() == writer_ ? writer_->text() : nothing;
}

void FakeContext::clear_output() {
    // A replaced writer is left untouched.
    if (context_.output_writer.get() == writer_) writer_->clear();
}

void FakeContext::set_input(std::string bytes) {
    context_.input_reader = std::make_unique<StringReader>(std::move(bytes));
}

}  // namespace quorvanel::testing
