/*
 * Manages the Windows Task Scheduler job. Install finds the user's SID through whoami, writes the
 * environment JSON, the PowerShell launcher script and the task XML (re-encoded as UTF-16LE) into
 * the state folder, registers the XML with schtasks and starts one run. Each minute the task runs
 * PowerShell on the script, which starts the client with `watch --once --environment-file` and
 * returns its exit code. Presence and removal go through a PowerShell query script whose JSON
 * answer parse_windows_task_answer checks. Under QUORVANEL_NO_LAUNCHCTL no program runs: a
 * placeholder SID is used and the query answers from the XML file alone.
 */
#include "watcher/windows_task.hpp"

#include <utility>
#include <vector>

#include "agents/claude_hooks.hpp"
#include "base/locations.hpp"
#include "base/pyjson.hpp"
#include "base/pypath.hpp"
#include "base/pystr.hpp"
#include "base/safe_files.hpp"
#include "base/state_files.hpp"
#include "watcher/watcher.hpp"

namespace quorvanel {

namespace {

// "S-1-5-21-100-200-300-1001" passes; "S-1-5-x" fails on the "x".
bool is_sid_text(std::string_view part) {
    if (part.size() < 4 || !part.starts_with("S-1-")) return false;
    for (char c : part) {
        if (!(c >= '0' && c <= '9') && c != '-' && c != 'S') return false;
    }
    return true;
}

Expected<std::string, CommandError> windows_user_sid(SystemContext& context) {
    if (scheduler_commands_disabled(context)) return std::string(placeholder_user_sid);
    // With CSV and no header the fields come in double quotes, which parse_whoami_sid splits on.
    auto output = run_scheduler_tool(context, {"whoami.exe", "/user", "/fo", "csv", "/nh"}, whoami_timeout);
    // A program that could not run, a non-zero exit and an output without a SID all give the same
    // error.
    if (!output || output->exit_code != 0) return client_error(std::string(windows_user_unknown_text));
    auto sid = parse_whoami_sid(output->standard_output);
    if (!sid) return client_error(std::string(windows_user_unknown_text));
    return std::move(*sid);
}

// File errors become a plain Error carrying only the file error's message.
Unexpected<CommandError> write_failure(const FileError& error) {
    return command_error(CommandErrorKind::Error, error.message);
}

}  // namespace

// Backslashes are held back until the next character is known: before a quote they are doubled and
// one more escapes the quote, before other characters they stay as they are, and at the end they
// are doubled so the closing quote is not escaped. "a\"b" gives "\"a\\\"b\""; "C:\dir\" gives
// "\"C:\dir\\\"".
std::string quote_windows_argument(std::string_view text) {
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : text) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        out += c;
        backslashes = 0;
    }
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
}

std::string windows_powershell_path(const SystemContext& context) {
    // The task must name a program even when the snapshot lacks SystemRoot:
    // then Windows' usual folder.
    return powershell_path(context).value_or("C:/Windows/System32/WindowsPowerShell/v1.0/powershell.exe");
}

std::string watcher_script_text(const SystemContext& context) {
    // The path gets Windows argument quoting here, and the whole argument string is then
    // single-quoted for PowerShell below.
    const std::string arguments =
        "watch --once --environment-file " +
        quote_windows_argument(state_file_path(context, watcher_environment_file_name));
    std::string text = "\xEF\xBB\xBF";
    text += "$ErrorActionPreference = 'Stop'\n";
    text += "$start = New-Object System.Diagnostics.ProcessStartInfo\n";
    text += "$start.FileName = " + powershell_single_quoted(context.program_path) + "\n";
    text += "$start.Arguments = " + powershell_single_quoted(arguments) + "\n";
    // CreateNoWindow only takes effect when UseShellExecute is false, so no console window opens
    // each minute.
    text += "$start.UseShellExecute = $false\n";
    text += "$start.CreateNoWindow = $true\n";
    text += "$start.WindowStyle = 'Hidden'\n";
    text += "$process = [System.Diagnostics.Process]::Start($start)\n";
    // Waiting makes the script's exit code the client's, so the task records the client's result.
    text += "$process.WaitForExit()\n";
    text += "exit $process.ExitCode\n";
    return text;
}

// Returns the whole task XML; its declaration says UTF-16, which is why install passes it through
// encode_utf16le_with_bom before writing.
std::string windows_watcher_command(const SystemContext& context, std::string_view user_sid) {
    const std::string arguments = "-NoProfile -NonInteractive -ExecutionPolicy Bypass -WindowStyle Hidden -File " +
                                  quote_windows_argument(state_file_path(context, watcher_script_file_name));
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n";
    text += "<Task version=\"1.2\" xmlns=\"" + std::string(task_scheduler_namespace) + "\">\n";
    text += "<RegistrationInfo><Description>Quorvanel: capture turns missed by hooks.</Description>"
            "</RegistrationInfo>\n";
    // Repeats every minute; no duration is given, so the repetition does not end.
    text += "<Triggers><TimeTrigger><Repetition><Interval>PT1M</Interval><StopAtDurationEnd>false"
            "</StopAtDurationEnd></Repetition><StartBoundary>2020-01-01T00:00:00</StartBoundary><Enabled>true"
            "</Enabled></TimeTrigger></Triggers>\n";
    // InteractiveToken runs the task only while the user is signed in; LeastPrivilege runs it
    // without elevation.
    text += "<Principals><Principal id=\"User\"><UserId>" + xml_escape(user_sid) +
            "</UserId><LogonType>InteractiveToken</LogonType><RunLevel>LeastPrivilege</RunLevel></Principal>"
            "</Principals>\n";
    // IgnoreNew skips a start that comes while a run is still going, StartWhenAvailable makes up a
    // missed start, and PT30M caps each run.
    text += "<Settings><MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy><DisallowStartIfOnBatteries>"
            "false</DisallowStartIfOnBatteries><StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>"
            "<StartWhenAvailable>true</StartWhenAvailable><ExecutionTimeLimit>PT30M</ExecutionTimeLimit><Enabled>"
            "true</Enabled></Settings>\n";
    text += "<Actions Context=\"User\"><Exec><Command>" + xml_escape(windows_powershell_path(context)) +
            "</Command><Arguments>" + xml_escape(arguments) + "</Arguments><WorkingDirectory>" +
            xml_escape(home_dir(context)) + "</WorkingDirectory></Exec></Actions>\n";
    text += "</Task>\n";
    return text;
}

// Each code point from utf8_decode becomes one or two 16-bit units, low byte first: U+1F600 has
// offset 0xF600, giving 0xD83D and then 0xDE00.
std::string encode_utf16le_with_bom(std::string_view text) {
    std::string out = "\xFF\xFE";
    out.reserve(2 + text.size() * 2);
    auto unit = [&out](char32_t value) {
        out += static_cast<char>(value & 0xFF);
        out += static_cast<char>((value >> 8) & 0xFF);
    };
    for (char32_t cp : utf8_decode(text)) {
        if (cp >= 0x10000) {
            const char32_t offset = cp - 0x10000;
            unit(0xD800 + (offset >> 10));
            unit(0xDC00 + (offset & 0x3FF));
        } else {
            unit(cp);
        }
    }
    return out;
}

std::optional<std::string> parse_whoami_sid(std::string_view output) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t quote = output.find('"', start);
        const std::string_view part = output.substr(start, quote == std::string_view::npos ? output.npos : quote - start);
        if (is_sid_text(part)) return std::string(part);
        if (quote == std::string_view::npos) return std::nullopt;
        start = quote + 1;
    }
}

std::optional<WindowsTaskState> parse_windows_task_answer(std::string_view output) {
    auto parsed = json_loads(output);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const JsonObject& answer = parsed->as_object();
    const JsonValue* present = json_object_get(answer, "present");
    if (present == nullptr || !present->is_bool()) return std::nullopt;
    // A task reported absent needs no other field: a default state is returned without reading
    // "enabled" or "state".
    if (!present->as_bool()) return WindowsTaskState{};

    const JsonValue* enabled = json_object_get(answer, "enabled");
    const JsonValue* state = json_object_get(answer, "state");
    if (enabled == nullptr || !enabled->is_bool() || state == nullptr) return std::nullopt;
    std::int64_t state_value = 0;
    // A boolean state is taken as 1 or 0.
    if (state->is_bool()) {
        state_value = state->as_bool() ? 1 : 0;
    } else if (state->is_int()) {
        state_value = state->as_int();
    } else {
        return std::nullopt;
    }
    // Task Scheduler's states are 0 to 4; anything else is not its answer.
    if (state_value < 0 || state_value >= 5) return std::nullopt;
    return WindowsTaskState{true, enabled->as_bool(), state_value};
}

Expected<WindowsTaskState, CommandError> query_windows_watcher_task(SystemContext& context, bool remove) {
    if (scheduler_commands_disabled(context)) {
        // Without scheduler programs, the task counts as present while its XML file exists and
        // this is not a removal; enabled with state 3 lets windows_watcher_is_installed rest on
        // the files alone.
        const bool present = !remove && path_exists(state_file_path(context, watcher_task_xml_file_name));
        return WindowsTaskState{present, true, 3};
    }
    // The snapshot environment is used here (run_scheduler_tool uses the process's own), carrying
    // the task name and the remove flag to the query script.
    EnvironmentMap environment = context.environment;
    env_map_set(environment, "QUORVANEL_WATCHER_TASK_NAME", watcher_task_name(context));
    env_map_set(environment, "QUORVANEL_WATCHER_REMOVE", remove ? "1" : "0");
    const std::vector<std::string> argv{windows_powershell_path(context), "-NoProfile", "-NonInteractive", "-Command",
                                        std::string(windows_task_query_script)};
    auto output = context.run_captured(argv, std::string_view(), environment, home_dir(context), task_query_timeout);
    // A failed run and an unreadable answer give the same error.
    if (!output || output->exit_code != 0) return client_error(std::string(task_query_failed_text));
    auto state = parse_windows_task_answer(output->standard_output);
    if (!state) return client_error(std::string(task_query_failed_text));
    return *state;
}

Expected<std::string, CommandError> install_windows_watcher(SystemContext& context) {
    // The SID comes first, so nothing is written when the user cannot be found.
    auto sid = windows_user_sid(context);
    if (!sid) return unexpected(std::move(sid).error());

    // Written in the order environment, script, XML; a failure stops the rest and leaves the
    // earlier files in place.
    auto environment = write_json_file_atomic(state_file_path(context, watcher_environment_file_name),
                                              JsonValue(watcher_environment_file_object(context)));
    if (!environment) return unexpected(std::move(environment).error());
    if (auto written = write_file_atomic(state_file_path(context, watcher_script_file_name),
                                         watcher_script_text(context));
        !written) {
        return write_failure(written.error());
    }
    const std::string xml_path = state_file_path(context, watcher_task_xml_file_name);
    if (auto written = write_file_atomic(xml_path, encode_utf16le_with_bom(windows_watcher_command(context, *sid)));
        !written) {
        return write_failure(written.error());
    }

    const std::string name = watcher_task_name(context);
    // /F replaces a task of the same name, so a reinstall overwrites the registration.
    if (run_schtasks(context, {"/Create", "/TN", name, "/XML", xml_path, "/F"}) != 0) {
        return client_error(std::string(task_registration_refused_text));
    }
    // The first run only saves a minute's wait; the task runs anyway.
    (void)run_schtasks(context, {"/Run", "/TN", name});
    return xml_path;
}

bool windows_watcher_is_installed(SystemContext& context) {
    // All three files must exist before Task Scheduler is asked; a query failure also reads as not
    // installed.
    for (std::string_view name : {watcher_task_xml_file_name, watcher_script_file_name, watcher_environment_file_name}) {
        if (!path_exists(state_file_path(context, name))) return false;
    }
    auto task = query_windows_watcher_task(context, false);
    // Only states 2 to 4 of an enabled, present task count as installed.
    return task && task->present && task->enabled && task->state >= 2 && task->state <= 4;
}

Expected<std::optional<std::string>, CommandError> remove_windows_watcher(SystemContext& context) {
    auto before = query_windows_watcher_task(context, false);
    if (!before) return unexpected(std::move(before).error());
    // The removing query runs only for a task that was present, and its answer must show the task
    // gone.
    if (before->present) {
        auto after = query_windows_watcher_task(context, true);
        if (!after) return unexpected(std::move(after).error());
        if (after->present) return client_error(std::string(task_still_registered_text));
    }

    const std::string xml_path = state_file_path(context, watcher_task_xml_file_name);
    const bool xml_existed = path_exists(xml_path);
    // Deletion results are ignored, so files already missing cause no failure.
    for (std::string_view name : {watcher_task_xml_file_name, watcher_environment_file_name, watcher_script_file_name}) {
        (void)watcher_platform::delete_file(state_file_path(context, name));
    }
    // The XML path is given when a task was registered or the XML file existed; otherwise none.
    if (before->present || xml_existed) return std::optional<std::string>(xml_path);
    return std::optional<std::string>();
}

}  // namespace quorvanel
