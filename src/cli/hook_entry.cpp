#include "cli/hook_entry.hpp"

#include <chrono>
#include <exception>
#include <string>

#include "agents/claude_hooks.hpp"
#include "agents/codex_hooks.hpp"
#include "anchors/tool_hook.hpp"
#include "base/bounded_input.hpp"
#include "base/logging.hpp"
#include "base/process.hpp"
#include "base/pypath.hpp"
#include "base/pystr.hpp"
#include "hooks/hook_input.hpp"
#include "hooks/prompt_hook.hpp"
#include "hooks/repair_notices.hpp"
#include "hooks/session_start_hook.hpp"
#include "hooks/stop_hook.hpp"
#include "service/http_warm_up.hpp"
#include "service/identity.hpp"
#include "service/sign_in.hpp"
#include "watcher/watcher_install.hpp"

namespace quorvanel {

namespace {

// Puts the thread's deadline back when the hook ends, however it ends.
class DeadlineRestore {
public:
    explicit DeadlineRestore(std::optional<SteadyTime> previous) : previous_(previous) {}
    ~DeadlineRestore() { set_thread_deadline(previous_); }
    DeadlineRestore(const DeadlineRestore&) = delete;
    DeadlineRestore& operator=(const DeadlineRestore&) = delete;

private:
    std::optional<SteadyTime> previous_;
};

std::optional<unsigned> hook_timeout_seconds(std::string_view agent, std::string_view event) {
    if (agent == "codex") {
        if (const CodexHookRow* row = codex_hook_row_for_sub_command(event)) return row->timeout_seconds;
        return std::nullopt;
    }
    if (const ClaudeHookRow* row = claude_hook_row_for_sub_command(event)) return row->timeout_seconds;
    return std::nullopt;
}

// The event of standard input: any JSON value as it is; an empty object for
// input that is not UTF-8 or not JSON, and for input cut short by the
// deadline or the size limit (a part of an event is no event). A failed read
// keeps what came before it.
JsonValue read_hook_event(SystemContext& context) {
    BoundedInput input = read_input_bounded(*context.input_reader, thread_deadline(), hook_input_limit);
    if (input.end == BoundedInput::End::CutShort || !is_valid_utf8(input.bytes)) return JsonValue(JsonObject());
    auto parsed = json_loads(input.bytes);
    if (!parsed) return JsonValue(JsonObject());
    return std::move(*parsed);
}

bool member_is_set(const JsonObject& object, std::string_view key) {
    const JsonValue* value = json_object_get(object, key);
    return value != nullptr && !value->is_null();
}

Expected<void, CommandError> call_handler(const HookHandlers& handlers, std::string_view event,
                                          SystemContext& context, const JsonValue& value, bool& handled) {
    handled = true;
    if (event == "stop" && handlers.stop) return handlers.stop(context, value);
    if (event == "prompt" && handlers.prompt) return handlers.prompt(context, value);
    if (event == "session-start" && handlers.session_start) return handlers.session_start(context, value);
    if (event == "tool" && handlers.tool) return handlers.tool(context, value, false);
    if (event == "pre-tool" && handlers.tool) return handlers.tool(context, value, true);
    handled = false;
    return {};
}

void log_hook_error(SystemContext& context, std::string_view agent, std::string_view event, std::string_view word) {
    log_event(context, "hook_error",
              {{"agent", std::string(agent)}, {"event", std::string(event)}, {"error", std::string(word)}});
}

// A prompt in a Git work tree of a signed-in machine nearly always asks the
// service something; elsewhere it asks nothing.
bool will_likely_ask_service(SystemContext& context, const JsonValue& event) {
    const HookInput input = parse_hook_input(event);
    return input.session_id && input.cwd && has_git_entry_at_or_above(*input.cwd) && !load_sign_ins(context).empty();
}

}  // namespace

HookHandlers hook_handlers() {
    HookHandlers handlers;
    handlers.stop = run_stop_hook;
    // Their notices tell whether the scheduled watcher retries a failed update.
    handlers.prompt = [](SystemContext& context, const JsonValue& event) {
        WatcherProbeScope probe(watcher_is_installed);
        HttpClientWarmUp warm_up(context, context.prepare_http && will_likely_ask_service(context, event));
        return run_prompt_hook(context, event);
    };
    // The session start prepares the library itself, while it looks up the
    // repository.
    handlers.session_start = [](SystemContext& context, const JsonValue& event) {
        WatcherProbeScope probe(watcher_is_installed);
        return run_session_start_hook(context, event);
    };
    handlers.tool = [](SystemContext& context, const JsonValue& event, bool pre_tool) {
        return run_tool_hook(context, event, pre_tool);
    };
    return handlers;
}

double hook_budget_seconds(std::string_view agent, std::string_view event) {
    auto timeout = hook_timeout_seconds(agent, event);
    if (!timeout) return 2.5;
    double budget = static_cast<double>(*timeout) - 0.5;
    return budget < 0.5 ? 0.5 : budget;
}

std::optional<std::string_view> foreign_tool_word(const JsonValue& event) {
    std::string_view path;
    if (event.is_object()) {
        const JsonObject& object = event.as_object();
        if (member_is_set(object, "cursor_version")) return "cursor";
        if (member_is_set(object, "conversation_id") && !member_is_set(object, "session_id")) return "cursor";
        if (const JsonValue* value = json_object_get(object, "transcript_path"); value && value->is_string()) {
            path = value->as_string();
        }
    }
    if (path.find("/.cursor/") != std::string_view::npos) return "cursor";
    if (path.find("/.codex/") != std::string_view::npos) return "codex";
    if (path.find("/.gemini/") != std::string_view::npos) return "gemini";
    const auto slash = path.find_last_of("/\\");
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.starts_with("rollout-") && path.ends_with(".jsonl")) return "codex";
    return std::nullopt;
}

int run_hook_entry(SystemContext& context, std::string_view agent, std::string_view event,
                   const HookHandlers& handlers) {
    const SteadyTime start = SteadyClock::now();
    context.codex_agent = agent == "codex";
    const auto budget = std::chrono::duration_cast<SteadyClock::duration>(
        std::chrono::duration<double>(hook_budget_seconds(agent, event)));
    DeadlineRestore restore(thread_deadline());
    set_thread_deadline(start + budget);

    // The client's own extraction runs the agents' programs, whose hooks
    // would otherwise call back into the client.
    if (auto extracting = env_var(context, "QUORVANEL_EXTRACTING"); extracting && !extracting->empty()) return 0;

    try {
        const JsonValue value = read_hook_event(context);
        if (!context.codex_agent) {
            if (auto word = foreign_tool_word(value)) {
                if (event == "stop") {
                    log_event(context, "hook_foreign", {{"agent", std::string(*word)}, {"event", "stop"}});
                }
                return 0;
            }
        }
        // The handlers ask for the working folder's remote in several places.
        RemoteIdentityMemo remote_memo;
        bool handled = false;
        auto outcome = call_handler(handlers, event, context, value, handled);
        if (handled && !outcome) log_hook_error(context, agent, event, reported_kind_name(outcome.error().kind));
    } catch (...) {
        // A fault inside a handler must not reach the agent as a crash.
        log_hook_error(context, agent, event, "panic");
    }
    return 0;
}

}  // namespace quorvanel
