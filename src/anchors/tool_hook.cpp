/*
 * Turns one tool call into the files it reads or writes, runs the file checks on them, and answers
 * with the warnings anchored to those files. Checks are split into groups by repository. For each
 * group, the service is asked for texts, or the index renders them locally when the budget is
 * spent, the deadline is too near, the breaker is open, or the request fails. Every group adds its
 * parts to one shared list, which becomes a single answer line. Each part's pending ledger write
 * is recorded only after that line is printed.
 */
#include "anchors/tool_hook.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "agents/codex_rollout.hpp"
#include "anchors/anchor_rules.hpp"
#include "hooks/edit_counters.hpp"
#include "anchors/local_warnings.hpp"
#include "anchors/pre_edit_check.hpp"
#include "anchors/service_warnings.hpp"
#include "anchors/shell_targets.hpp"
#include "anchors/warnings_ledger.hpp"
#include "base/core.hpp"
#include "base/json_numbers.hpp"
#include "base/logging.hpp"
#include "base/process.hpp"
#include "base/pypath.hpp"
#include "base/pystr.hpp"
#include "service/request.hpp"

namespace quorvanel {

namespace {

// The endpoint each group's request body is POSTed to, through the first check's sign-in URL and
// token.
constexpr std::string_view edit_warnings_path = "/api/v1/edit_warnings";

// The middle dot between the messages of the status line.
constexpr std::string_view message_separator = " \xC2\xB7 ";

// Negative when `to` comes before `from`; the deadline arithmetic in handle_group clamps that to
// zero itself.
double seconds_between(SteadyTime from, SteadyTime to) { return std::chrono::duration<double>(to - from).count(); }

// Whole milliseconds of a monotonic interval; a monotonic clock never runs
// back, so the value is never negative.
std::int64_t elapsed_ms(SteadyTime from, SteadyTime to) {
    const double ms = std::chrono::duration<double, std::milli>(to - from).count();
    // A NaN or non-positive interval counts as 0 ms.
    if (std::isnan(ms) || ms <= 0.0) return 0;
    // The cap sits just below 2^63 (about 9.223e18), so the cast below never gets a double outside
    // the int64 range; e.g. 1500.7 ms truncates to 1500.
    if (ms >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(ms);
}

// Where a path leads is read before the join: a long form of a share or a
// volume reads as relative once its marker is gone, and would then name a file
// under the folder.
std::string joined_path(std::string_view path, std::string_view folder) {
    // A path long_path_place recognises is taken as its result, and the folder is ignored.
    if (std::optional<std::string> place = long_path_place(path)) return std::move(*place);
    // An absolute path stays as given; e.g. "a.txt" in folder "/repo" becomes path_join("/repo",
    // "a.txt").
    return is_abs_path(path) ? std::string(path) : path_join(folder, path);
}

void add_target(std::vector<FileTarget>& targets, std::string path, bool written) {
    targets.push_back(FileTarget{std::move(path), written});
}

// One event-log line for a call whose files on another machine the checks
// pass over (only the written ones count before the call).
void log_network_skip(const SystemContext& context, const std::vector<FileTarget>& targets, const HookInput& input,
                      bool pre_tool) {
    // Before the call only written network targets count; after it, any network target does. So at
    // most one line is logged per call.
    const bool skipped = std::any_of(targets.begin(), targets.end(), [&](const FileTarget& target) {
        return (target.written || !pre_tool) && is_network_path(target.path);
    });
    if (!skipped) return;
    // Only the first 8 characters of the session id are logged.
    log_event(context, "skip",
              {{"agent", std::string(context.codex_agent ? "codex" : "claude_code")},
               {"session", str_prefix_chars(input.session_id.value_or(""), 8)},
               {"event", std::string(pre_tool ? "pre-tool" : "tool")},
               {"reason", std::string("network_path")}});
}

// The tools whose input names one file_path; tool_call_targets treats all but Read as writes.
bool is_file_path_tool(std::string_view tool) {
    return tool == "Read" || tool == "Edit" || tool == "Write" || tool == "MultiEdit" || tool == "NotebookEdit";
}

// The checks that share the first check's repository, taken out of `checks`
// in order.
std::vector<FileCheck> take_first_group(std::vector<FileCheck>& checks) {
    std::vector<FileCheck> group;
    std::vector<FileCheck> rest;
    // Copied before the loop, because the loop moves every check out of `checks`, the first one
    // included. Precondition: `checks` is not empty. E.g. repositories A, B, A, C give the group
    // [A, A] and leave [B, C] in their order.
    const std::string repository = checks.front().repository;
    for (FileCheck& check : checks) {
        (check.repository == repository ? group : rest).push_back(std::move(check));
    }
    checks = std::move(rest);
    return group;
}

using Parts = std::vector<WarningPart>;

// Renders the group from the local index under the given counter key and reason, appending after
// the parts already collected; a rendering error is passed up.
Expected<void, CommandError> append_local(SystemContext& context, Parts& parts, const std::vector<FileCheck>& group,
                                          const std::optional<std::string>& reason_counter, std::string_view reason) {
    auto rendered = local_warnings_text(context, group, reason_counter, reason);
    if (!rendered) return unexpected(rendered.error());
    for (WarningPart& part : *rendered) parts.push_back(std::move(part));
    return {};
}

// The warnings of a 200 or 201 answer, check by check.
Expected<void, CommandError> append_service_warnings(SystemContext& context, Parts& parts,
                                                     const std::vector<FileCheck>& group, const JsonValue& answer,
                                                     std::string_view tool_name, std::string_view session_id,
                                                     const ServiceClock& clock) {
    // Nothing is added unless the answer is an object whose "warnings" is an array that
    // json_truthy accepts.
    const JsonValue* warnings = answer.is_object() ? json_object_get(answer.as_object(), "warnings") : nullptr;
    if (warnings == nullptr || !warnings->is_array() || !json_truthy(*warnings)) return {};
    // Each check takes the first object element whose "path" equals its path exactly. A check with
    // no match, an "error" key or a non-string "text" gets no part.
    for (const FileCheck& check : group) {
        const JsonObject* found = nullptr;
        for (const JsonValue& element : warnings->as_array()) {
            const JsonObject* object = element.if_object();
            if (object == nullptr) continue;
            const JsonValue* path = json_object_get(*object, "path");
            if (path != nullptr && path->is_string() && path->as_string() == check.path) {
                found = object;
                break;
            }
        }
        if (found == nullptr || json_object_get(*found, "error") != nullptr) continue;
        const JsonValue* text = json_object_get(*found, "text");
        if (text == nullptr || !text->is_string()) continue;
        const JsonValue* warning = json_object_get(*found, "warning");
        // Non-empty text with an object warning renders a part. Other pairings of text and warning
        // add nothing.
        if (!text->as_string().empty() && warning != nullptr && warning->is_object()) {
            parts.push_back(
                edit_warnings_text(context, check, warning->as_object(), text->as_string(), tool_name, session_id));
        } else if (text->as_string().empty() && warning != nullptr && warning->is_null()) {
            // The service has nothing to say beyond the file's presence: that
            // much is recorded now, as no answer item will carry it.
            LedgerWrite write = LedgerWrite::presence_write(check.path);
            // A check carrying a ledger entry writes a copy of it, with presence added when the
            // check has presence, instead of a bare presence mark. Unlike parts, this write
            // happens at once, before any output.
            if (check.ledger_entry) {
                JsonObject entry = *check.ledger_entry;
                if (check.presence) json_object_insert(entry, "presence", JsonValue(true));
                write = LedgerWrite::entry_write(check.path, std::move(entry));
            }
            // A failed write ends the loop, so later checks in the group are not handled.
            if (auto recorded = record_presence_said(context, write, check.session, clock); !recorded) {
                return unexpected(recorded.error());
            }
        }
    }
    return {};
}

// The notice of a refused credential, once per session ledger.
void append_signed_out_notice(SystemContext& context, Parts& parts, const FileCheck& first) {
    // Loaded for the first check's session. The mark itself is written from the part's
    // ledger_write only after the answer is printed, so a lost answer repeats the notice.
    const EditWarningsLedger ledger = load_edit_warnings_ledger(context, first.session);
    const JsonValue* said = json_object_get(ledger, "signed_out_said");
    if (said != nullptr && json_truthy(*said)) return;
    WarningPart part;
    part.message = std::string(signed_out_notice_text);
    part.session = first.session;
    part.ledger_write = LedgerWrite::signed_out_write();
    parts.push_back(std::move(part));
}

// Computed once per run and passed unchanged to every group, so all groups of a run take the same
// path when late.
struct GroupRun {
    std::string_view tool_name;
    std::string_view session_id;
    // Spent local work: the service is not asked.
    bool late = false;
};

Expected<void, CommandError> handle_group(SystemContext& context, Parts& parts, const std::vector<FileCheck>& group,
                                          const GroupRun& run, const ServiceClock& clock) {
    // The same counter key serves both a spent budget and a deadline too near to start a request.
    const std::optional<std::string> late_key = std::string("late");
    if (run.late) return append_local(context, parts, group, late_key, local_reason_late);

    // The smaller of the request limit and the time left before the thread's deadline, never below
    // zero. It is used only for the gate below; e.g. 0.03 s left is under 0.05, so the group is
    // rendered locally as late.
    double available = edit_warnings_request_seconds;
    if (auto deadline = thread_deadline()) {
        const double left = seconds_between(clock.monotonic(), *deadline);
        available = std::min(available, left > 0.0 ? left : 0.0);
    }
    if (available < edit_warnings_least_seconds) return append_local(context, parts, group, late_key, local_reason_late);

    // While the breaker is open, no request is sent and no fetch time is counted; the
    // breaker_skips counter is kept instead.
    if (edit_breaker_open(context, clock.epoch_seconds())) {
        return append_local(context, parts, group, std::string("breaker_skips"), local_reason_breaker);
    }

    const FileCheck& first = group.front();
    const JsonValue body = edit_warnings_request_body(context, group, run.tool_name, run.session_id);
    const SteadyTime started = clock.monotonic();
    ApiResult answer = [&]() -> ApiResult {
        // A timeout that cannot be bounded becomes the request's error and goes through the same
        // switch as a failed request.
        auto timeout = bounded_request_timeout_at(first.sign_in.url, edit_warnings_request_seconds, started);
        if (!timeout) return unexpected(std::move(timeout.error()));
        return context.send_request(context, "POST", first.sign_in.url, first.sign_in.token, edit_warnings_path, body,
                                    *timeout);
    }();
    // Measured right after the request returns or fails, so every outcome below counts the same
    // fetch time.
    const CounterDelta fetched = CounterDelta::append("fetch_ms", JsonValue(elapsed_ms(started, clock.monotonic())));
    // The request's time and, when it failed, how: one write of the counters.
    const auto count_request = [&](std::optional<CounterDelta> failure) -> Expected<void, CommandError> {
        // fetch_ms and any failure counter go together in one update_edit_check_counters call for
        // the group's repository.
        std::vector<CounterDelta> deltas{fetched};
        if (failure) deltas.push_back(std::move(*failure));
        return update_edit_check_counters(context, first.repository, deltas);
    };

    // Counts an error, records a breaker failure only when asked, then renders locally with no
    // counter key.
    auto failed = [&](bool breaker, std::string_view reason) -> Expected<void, CommandError> {
        if (auto counted = count_request(CounterDelta::add("errors", 1)); !counted) return unexpected(counted.error());
        if (breaker) {
            if (auto opened = update_edit_breaker(context, BreakerOutcome::Failure, clock); !opened) {
                return unexpected(opened.error());
            }
        }
        return append_local(context, parts, group, std::nullopt, reason);
    };

    if (!answer) {
        switch (answer.error().kind) {
            // A timeout is counted as a timeout, not an error, and leaves the breaker alone.
            case CommandErrorKind::TimedOut:
                if (auto counted = count_request(CounterDelta::add("timeouts", 1)); !counted) {
                    return unexpected(counted.error());
                }
                return append_local(context, parts, group, std::nullopt, local_reason_timeout);
            case CommandErrorKind::Error:
                // A success status whose body was not JSON.
                return failed(true, local_reason_server_error);
            case CommandErrorKind::ClientError:
            case CommandErrorKind::NotSignedIn:
                return failed(false, local_reason_unreachable);
        }
        // Reached only by a kind the cases above do not list.
        return failed(false, local_reason_unreachable);
    }

    const std::uint16_t status = answer->status;
    // Any other status falls back to local rendering, and only 5xx feeds the breaker; e.g. 503
    // counts a breaker failure, while 429 only counts an error.
    const bool understood = status == 200 || status == 201 || status == 400 || status == 401 || status == 404;
    if (!understood) return failed(status >= 500, local_reason_server_error);
    // Understood statuses add only their fetch time to the counters.
    if (auto counted = count_request(std::nullopt); !counted) return unexpected(counted.error());
    if (status == 200 || status == 201) {
        // The breaker records a success before the warnings are read, even if the answer holds
        // none.
        if (auto closed = update_edit_breaker(context, BreakerOutcome::Success, clock); !closed) {
            return unexpected(closed.error());
        }
        return append_service_warnings(context, parts, group, answer->body, run.tool_name, run.session_id, clock);
    }
    // A 400, 401 or 404 gives no local fallback. A 401 adds only the signed-out notice, and only
    // once per ledger.
    if (status == 401) append_signed_out_notice(context, parts, first);
    return {};
}

}  // namespace

double parse_hook_budget(const std::optional<std::string>& text) {
    // Text with surrounding blanks is rejected rather than stripped; e.g. " 2" gives 1.2, while
    // "2" gives 2.0.
    if (!text || text->empty() || py_strip(*text) != *text) return default_hook_budget_seconds;
    return parse_py_float(*text).value_or(default_hook_budget_seconds);
}

std::vector<FileTarget> tool_call_targets(const SystemContext& context, const HookInput& input,
                                          std::string_view folder) {
    std::vector<FileTarget> targets;
    // A call with no tool name touches no files.
    if (!input.tool_name) return targets;
    const std::string& tool = *input.tool_name;
    if (is_file_path_tool(tool)) {
        if (input.file_path) add_target(targets, joined_path(*input.file_path, folder), tool != "Read");
    } else if (tool == "Bash") {
        // bash_write_targets already joins and resolves its paths, so they are copied as they
        // come; the apply_patch paths are joined here instead.
        for (FileTarget& target : bash_write_targets(context, input.command.value_or(std::string()), folder)) {
            add_target(targets, std::move(target.path), target.written);
        }
    } else if (tool == "apply_patch") {
        for (const std::string& path : apply_patch_paths(input.command.value_or(std::string()))) {
            add_target(targets, joined_path(path, folder), true);
        }
    }
    return targets;
}

JsonValue edit_warnings_request_body(const SystemContext& context, const std::vector<FileCheck>& checks,
                                     std::string_view tool_name, std::string_view session_id) {
    JsonArray files;
    for (const FileCheck& check : checks) {
        JsonArray in_context;
        for (std::int64_t number : check.in_context) in_context.emplace_back(number);
        JsonArray ranges;
        // Each range is sent as a two-element array [first, second].
        for (const LineRange& range : check.ranges) ranges.emplace_back(JsonArray{JsonValue(range.first), JsonValue(range.second)});
        files.emplace_back(json_object_from_entries({
            {"path", json_string(check.path)},
            {"moment", json_string(check.moment)},
            {"matches", local_warnings_json(check.matches)},
            {"in_context", JsonValue(std::move(in_context))},
            {"presence", JsonValue(check.presence)},
            {"ranges", JsonValue(std::move(ranges))},
        }));
    }
    return JsonValue(json_object_from_entries({
        {"repository", json_string(checks.empty() ? std::string_view() : checks.front().repository)},
        {"tool", json_string(tool_name)},
        {"session_id", json_string(session_id)},
        {"agent", json_string(context.codex_agent ? "codex" : "claude_code")},
        {"files", JsonValue(std::move(files))},
        {"detail", json_string("references")},
    }));
}

Expected<void, CommandError> run_tool_hook(SystemContext& context, const JsonValue& event, bool pre_tool,
                                           const ServiceClock& clock) {
    const HookInput input = parse_hook_input(event);
    // The early returns here produce no output and no error: no tool name or session, no targets,
    // or no sign-ins. A network skip is logged only when there are sign-ins.
    if (!input.tool_name || !input.session_id) return {};
    const std::string folder = input.cwd.value_or(context.working_folder);
    const std::vector<FileTarget> targets = tool_call_targets(context, input, folder);
    if (targets.empty()) return {};
    const std::vector<SignIn> sign_ins = load_sign_ins(context);
    if (sign_ins.empty()) return {};
    log_network_skip(context, targets, input, pre_tool);

    if (pre_tool && context.codex_agent) {
        // For Codex before the call, a refused pre-edit check ends the run without file checks or
        // output.
        auto checked = run_pre_edit_check(context, targets, input.session_id, sign_ins, clock);
        if (!checked) return unexpected(checked.error());
        if (*checked == PreEditOutcome::Refused) return {};
    }

    // The budget counts only the file checks from here on; the sign-in loading and pre-edit check
    // before this are not counted.
    const SteadyTime checks_started = clock.monotonic();
    const JsonValue* response = input.tool_response ? &*input.tool_response : nullptr;
    const ToolCallFacts call{*input.tool_name, *input.session_id, response, pre_tool};
    auto checked = run_file_checks(context, targets, call, sign_ins, clock);
    if (!checked) return unexpected(checked.error());
    std::vector<FileCheck> checks = std::move(*checked);
    if (checks.empty()) return {};

    // A budget that is not a number is never exceeded: the comparison fails.
    const double budget = parse_hook_budget(env_var(context, "QUORVANEL_HOOK_BUDGET"));
    const double elapsed = seconds_between(checks_started, clock.monotonic());
    // E.g. a budget of 1.2 s with checks taking 1.5 s marks the run late, so every group is
    // rendered locally under "late".
    const GroupRun run{*input.tool_name, *input.session_id, elapsed > budget};

    Parts parts;
    while (!checks.empty()) {
        const std::vector<FileCheck> group = take_first_group(checks);
        // The first group error ends the run, and the parts gathered so far are never printed.
        if (auto handled = handle_group(context, parts, group, run, clock); !handled) return handled;
    }
    if (parts.empty()) return {};

    std::vector<std::string> contexts;
    std::string message;
    // Contexts are joined as paragraphs, and messages on one line; e.g. messages "A" and "B"
    // become "A · B".
    for (std::size_t i = 0; i < parts.size(); ++i) {
        contexts.push_back(parts[i].context);
        if (i > 0) message += message_separator;
        message += parts[i].message;
    }
    const std::string context_text = join_paragraphs(contexts);
    const std::string answer = pre_tool ? pre_tool_hook_context_output_json(context_text, message)
                                        : post_tool_hook_output_json(context_text, message);
    // If printing fails, no ledger write happens, so the same warnings are said again next time.
    if (auto written = print_line_checked(context, answer); !written) {
        return unexpected(hook_output_failed_text(written.error()));
    }
    // Only now is it sure the agent was told: a lost answer is said again.
    for (const WarningPart& part : parts) {
        if (!part.ledger_write) continue;
        // Writes are made in part order; a failed one stops those after it.
        if (auto recorded = record_presence_said(context, *part.ledger_write, part.session, clock); !recorded) {
            return unexpected(recorded.error());
        }
    }
    return {};
}

}  // namespace quorvanel
