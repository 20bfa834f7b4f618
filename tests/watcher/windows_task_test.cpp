/*
 * Tests the Windows Task Scheduler watcher: argument quoting, the PowerShell launcher script, the
 * task XML and its UTF-16LE encoding, parsing of whoami and task-query output, and the install,
 * installed-check and remove flows. Most tests use a FakeContext whose run handler is scripted by
 * TaskHarness. That lets each flow's external calls be counted, their argv, environment and
 * timeouts checked, and the files in the state folder inspected afterwards. The last three tests
 * switch run_captured to system_run, put copies of the test helper where whoami, schtasks or
 * PowerShell are looked for, and read back what each child recorded. Install gets the user SID
 * before writing its three files, then registers and runs the task; removal queries, unregisters
 * and re-checks before deleting.
 */
#include "watcher/windows_task.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "agents/discovery.hpp"
#include "base/locations.hpp"
#include "base/pypath.hpp"
#include "base/system.hpp"
#include "support/fake_context.hpp"
#include "support/process_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_helper/helper_protocol.hpp"
#include "watcher/watcher.hpp"

namespace quorvanel {
namespace {

using namespace std::chrono_literals;
using testing::FakeContext;
using testing::RecordedRun;
using testing::RunResult;
using Argv = std::vector<std::string>;

// whoami CSV output with a quoted account field and a quoted SID field, ending in CRLF; the
// install tests expect this SID inside the registered XML.
constexpr std::string_view whoami_line = "\"host\\me\",\"S-1-5-21-1-2-3-1001\"\r\n";
// A query answer for a present, enabled task in state 3; the installed-check counts it as
// installed, and a removal that gets it back reports the task still registered.
constexpr std::string_view present_ready = R"({"present":true,"enabled":true,"state":3})";

// Renders each byte as two uppercase hex digits separated by single spaces, so byte expectations
// read plainly; for example, bytes 0xFF 0xFE give "FF FE", and empty input gives an empty string.
std::string hex_of(std::string_view bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // Iterating as unsigned char keeps bytes at or above 0x80 from going negative before the shift
    // and mask index digits.
    for (unsigned char c : bytes) {
        // The space goes before every byte but the first, so there is never a trailing space.
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Matches by suffix because the PowerShell path is built from SystemRoot and differs between
// tests; front() needs a non-empty argv.
bool is_powershell(const RecordedRun& run) { return run.argv.front().ends_with("/powershell.exe"); }

// A context whose Task Scheduler tools are scripted by program: whoami
// prints `whoami_output`, schtasks exits with `create_exit` for /Create, and
// every PowerShell look-up answers the next of `queries` (exit 0).
struct TaskHarness {
    FakeContext fake;
    std::string whoami_output = std::string(whoami_line);
    int whoami_exit = 0;
    int create_exit = 0;
    // Answers for PowerShell look-ups, handed out in order; once they run out, a further look-up
    // gets not_found, which the query code turns into its query error.
    std::vector<RunResult> queries;
    // Index of the next answer in queries; it only grows.
    std::size_t next_query = 0;

    TaskHarness() {
        // The handler captures this, so the harness must stay where it was constructed; every test
        // keeps it as a local and uses it in place.
        fake.set_run_handler([this](const RecordedRun& run) -> RunResult {
            const std::string& program = run.argv.front();
            if (program == "whoami.exe") return ProcessOutput{whoami_output, "", whoami_exit};
            // Only /Create reads create_exit, and /Run and any other schtasks call exit 0, so a
            // refused registration is the only schtasks failure a test can script.
            if (program == "schtasks.exe") return ProcessOutput{"", "", run.argv.at(1) == "/Create" ? create_exit : 0};
            if (is_powershell(run) && next_query < queries.size()) return queries[next_query++];
            // Any other program, or PowerShell after the answers are used up, looks missing, so an
            // unplanned call makes its flow fail instead of passing quietly.
            return unexpected(ProcessError::not_found());
        });
    }

    std::string state(std::string_view name) const { return fake.state_path(std::string(name)); }
    bool exists(std::string_view name) const { return path_exists(state(name)); }
    // Puts placeholder content in the three watcher files so the installed-check and removal find
    // them; the tests depend only on the files being there.
    void write_files() {
        for (auto name : {watcher_task_xml_file_name, watcher_script_file_name, watcher_environment_file_name}) {
            // A fresh FakeContext may have no state folder yet; create_directories also succeeds
            // when the folder already exists, so repeating it per file does no harm.
            std::filesystem::create_directories(std::filesystem::path(fake.state_dir()));
            testing::write_test_file(state(name), "x");
        }
    }
    // Lists the programs run, in order, with any PowerShell path shortened to "powershell" so
    // expectations don't depend on SystemRoot.
    Argv programs() const {
        Argv names;
        for (const auto& run : fake.runs()) names.push_back(is_powershell(run) ? "powershell" : run.argv.front());
        return names;
    }
};

// A nonzero exit_code still yields a ProcessOutput rather than a ProcessError, which lets tests
// tell a failed exit apart from a missing program.
RunResult answer(std::string_view text, int exit_code = 0) {
    return ProcessOutput{std::string(text), "", exit_code};
}

// Backslashes stay literal unless a quote or the closing quote follows, in which case they are
// doubled, and embedded quotes get a backslash. So "C:\dir\" ends in two backslashes before the
// closing quote, while "a\b\\c" is unchanged inside quotes. Every result is wrapped in quotes,
// even plain or empty text.
TEST(QuoteWindowsArgument, FollowsTheCommandLineSplittingRule) {
    const std::pair<std::string, std::string> cases[] = {
        {"C:/a b/x.json", "\"C:/a b/x.json\""},
        {"plain", "\"plain\""},
        {"", "\"\""},
        {"C:\\dir\\", "\"C:\\dir\\\\\""},
        {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\\b\\\\c", "\"a\\b\\\\c\""},
        {"end\\\\", "\"end\\\\\\\\\""},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(quote_windows_argument(text), expected) << text;
}

// Apostrophes are doubled inside the single-quoted PowerShell strings, and the environment-file
// path inside Arguments is also wrapped in double quotes. That file sits in the folder of
// QUORVANEL_STATE, and the script begins with a UTF-8 byte order mark.
TEST(WatcherScript, GoldenBytesWithApostrophesInBothPaths) {
    FakeContext fake;
    fake->program_path = "C:/Program Files/O'Neil/quorvanel.exe";
    env_set(*fake, "QUORVANEL_STATE", "C:/Users/o'hara/state/cursors.json");
    // The script starts the program hidden with --once and the environment file, waits for it, and
    // exits with its code, so the task's result mirrors the watcher run.
    const std::string expected =
        "\xEF\xBB\xBF"
        "$ErrorActionPreference = 'Stop'\n"
        "$start = New-Object System.Diagnostics.ProcessStartInfo\n"
        "$start.FileName = 'C:/Program Files/O''Neil/quorvanel.exe'\n"
        "$start.Arguments = 'watch --once --environment-file \"C:/Users/o''hara/state/watcher-environment.json\"'\n"
        "$start.UseShellExecute = $false\n"
        "$start.CreateNoWindow = $true\n"
        "$start.WindowStyle = 'Hidden'\n"
        "$process = [System.Diagnostics.Process]::Start($start)\n"
        "$process.WaitForExit()\n"
        "exit $process.ExitCode\n";
    EXPECT_EQ(watcher_script_text(*fake), expected);
}

// The PowerShell path comes from SystemRoot with backslashes turned into forward slashes,
// watcher.ps1 from the state folder, and the working directory from USERPROFILE with &, < and >
// escaped as XML entities. The given SID becomes the UserId.
TEST(WatcherTaskXml, GoldenTextAndItsUtf16Encoding) {
    FakeContext fake;
    env_set(*fake, "SystemRoot", "C:\\WINDOWS");
    env_set(*fake, "USERPROFILE", "C:\\Users\\R&D <me>");
    env_set(*fake, "QUORVANEL_STATE", "C:/Users/me/state/cursors.json");
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
        "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
        "<RegistrationInfo><Description>Quorvanel: capture turns missed by hooks.</Description></RegistrationInfo>\n"
        "<Triggers><TimeTrigger><Repetition><Interval>PT1M</Interval><StopAtDurationEnd>false</StopAtDurationEnd>"
        "</Repetition><StartBoundary>2020-01-01T00:00:00</StartBoundary><Enabled>true</Enabled></TimeTrigger>"
        "</Triggers>\n"
        "<Principals><Principal id=\"User\"><UserId>S-1-5-21-7</UserId><LogonType>InteractiveToken</LogonType>"
        "<RunLevel>LeastPrivilege</RunLevel></Principal></Principals>\n"
        "<Settings><MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy><DisallowStartIfOnBatteries>false"
        "</DisallowStartIfOnBatteries><StopIfGoingOnBatteries>false</StopIfGoingOnBatteries><StartWhenAvailable>"
        "true</StartWhenAvailable><ExecutionTimeLimit>PT30M</ExecutionTimeLimit><Enabled>true</Enabled>"
        "</Settings>\n"
        "<Actions Context=\"User\"><Exec><Command>C:/WINDOWS/System32/WindowsPowerShell/v1.0/powershell.exe"
        "</Command><Arguments>-NoProfile -NonInteractive -ExecutionPolicy Bypass -WindowStyle Hidden -File "
        "\"C:/Users/me/state/watcher.ps1\"</Arguments><WorkingDirectory>C:\\Users\\R&amp;D &lt;me&gt;"
        "</WorkingDirectory></Exec></Actions>\n"
        "</Task>\n";
    const std::string text = windows_watcher_command(*fake, "S-1-5-21-7");
    EXPECT_EQ(text, expected);

    const std::string bytes = encode_utf16le_with_bom(text);
    // The first six bytes are the little-endian BOM followed by the first two characters, each
    // ASCII character paired with a zero byte.
    EXPECT_EQ(hex_of(bytes.substr(0, 6)), "FF FE 3C 00 3F 00");
    // This text is pure ASCII, so each byte becomes one two-byte unit, plus two bytes for the BOM.
    EXPECT_EQ(bytes.size(), 2 + 2 * text.size());
    // The text ends in a bare two-byte line feed, so "\n" is not turned into CRLF.
    EXPECT_EQ(hex_of(bytes.substr(bytes.size() - 2)), "0A 00") << "line feeds stay alone";
}

// One case for each UTF-8 sequence length: the one-, two- and three-byte sequences each give one
// two-byte unit, and the four-byte sequence gives a surrogate pair, four bytes after the BOM.
// Empty input gives only the BOM.
TEST(WatcherTaskXml, Utf16EncodingTable) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "FF FE"},
        {"a\n", "FF FE 61 00 0A 00"},
        {"\xC3\xA9", "FF FE E9 00"},                     // U+00E9
        {"\xE2\x82\xAC", "FF FE AC 20"},                 // U+20AC
        {"\xF0\x9F\x98\x80", "FF FE 3D D8 00 DE"},       // U+1F600 as a surrogate pair
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(hex_of(encode_utf16le_with_bom(text)), expected) << expected;
}

// An empty SystemRoot falls back to the default folder. Once SYSTEMROOT is set, that value is used
// with its backslashes turned to forward slashes, and its trailing separator is not doubled.
TEST(WindowsPowerShellPath, SystemRootOrTheDefaultFolder) {
    FakeContext fake;
    env_set(*fake, "SystemRoot", "");
    EXPECT_EQ(windows_powershell_path(*fake), "C:/Windows/System32/WindowsPowerShell/v1.0/powershell.exe");
    env_set(*fake, "SYSTEMROOT", "D:\\Win\\");
    EXPECT_EQ(windows_powershell_path(*fake), "D:/Win/System32/WindowsPowerShell/v1.0/powershell.exe");
}

// Pins the script by its exact length and two of its lines, so any edit to the query script must
// update this count. The lines show that it works in the root task folder and prints compressed
// JSON with the state as an integer.
TEST(TaskQueryScript, IsTheFixedScript) {
    EXPECT_EQ(windows_task_query_script.size(), 813u);
    EXPECT_NE(windows_task_query_script.find("$folder = $service.GetFolder('\\')\n"), std::string_view::npos);
    EXPECT_NE(windows_task_query_script.find("state=[int]$task.State} | ConvertTo-Json -Compress\n"),
              std::string_view::npos);
}

// Only a quoted field starting with upper-case "S-" and followed by numeric groups counts. A line
// with no second field, a non-numeric group, a lower-case prefix, unquoted list-style output or
// empty input all give nullopt, while a lone quoted SID in the first field is accepted.
TEST(WhoamiSid, TakesTheFirstSidShapedPart) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {std::string(whoami_line), "S-1-5-21-1-2-3-1001"},
        {"\"S-1-5-18\"", "S-1-5-18"},
        {"\"host\\me\"\r\n", std::nullopt},
        {"\"host\\me\",\"S-1-5-21-x\"\r\n", std::nullopt},
        {"\"host\\me\",\"s-1-5-21-1\"\r\n", std::nullopt},
        {"USER INFORMATION\r\nhost\\me S-1-5-21-1\r\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [output, expected] : cases) EXPECT_EQ(parse_whoami_sid(output), expected) << output;
}

// With present false, every other field is ignored, however malformed, and surrounding whitespace
// and CRLF are allowed. With present true, enabled must be a JSON boolean and state an integer
// from 0 to 4, with a boolean true taken as 1. Floats, strings, missing keys, arrays and non-JSON
// text are all rejected.
TEST(TaskQueryAnswer, AcceptsOnlyTheExpectedShape) {
    struct Case {
        const char* output;
        // nullopt marks a rejected answer; a default WindowsTaskState stands for an absent task.
        std::optional<WindowsTaskState> expected;
    };
    const Case cases[] = {
        {R"({"present":false})", WindowsTaskState{}},
        {"  {\"present\":false}\r\n", WindowsTaskState{}},
        {R"({"present":false,"enabled":"whatever"})", WindowsTaskState{}},
        {R"({"present":true,"enabled":true,"state":3})", WindowsTaskState{true, true, 3}},
        {R"({"present":true,"enabled":false,"state":0})", WindowsTaskState{true, false, 0}},
        {R"({"present":true,"enabled":true,"state":true})", WindowsTaskState{true, true, 1}},
        {R"({"present":true,"enabled":true,"state":4})", WindowsTaskState{true, true, 4}},
        {R"({"present":true,"enabled":true,"state":5})", std::nullopt},
        {R"({"present":true,"enabled":true,"state":-1})", std::nullopt},
        {R"({"present":true,"enabled":1,"state":3})", std::nullopt},
        {R"({"present":true,"enabled":true,"state":3.0})", std::nullopt},
        {R"({"present":true,"enabled":true,"state":"3"})", std::nullopt},
        {R"({"present":true,"state":3})", std::nullopt},
        {R"({"present":true,"enabled":true})", std::nullopt},
        {R"({"present":"true"})", std::nullopt},
        {R"({"enabled":true})", std::nullopt},
        {R"([{"present":false}])", std::nullopt},
        {"", std::nullopt},
        {"Access is denied.", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_windows_task_answer(c.output), c.expected) << c.output;
}

// The removal flag travels in the environment as "1" or "0", so the -Command text stays the fixed
// script. The look-up runs in the home folder with empty input and a 15-second limit, and its
// environment also carries the task name and the state path.
TEST(TaskQuery, RunsTheScriptWithTheTaskNameAndRemovalFlag) {
    TaskHarness h;
    env_set(*h.fake, "SystemRoot", "C:/Windows");
    // Answers for the two calls in order: absent first, then present_ready.
    h.queries = {answer(R"({"present":false})"), answer(present_ready)};
    auto absent = query_windows_watcher_task(*h.fake, true);
    ASSERT_TRUE(absent.has_value()) << absent.error().message;
    EXPECT_FALSE(absent->present);
    auto present = query_windows_watcher_task(*h.fake, false);
    ASSERT_TRUE(present.has_value());
    EXPECT_EQ(*present, (WindowsTaskState{true, true, 3}));

    // runs()[0] is the first call, the one made with the removal flag set.
    ASSERT_EQ(h.fake.runs().size(), 2u);
    const auto& run = h.fake.runs()[0];
    EXPECT_EQ(run.argv, (Argv{"C:/Windows/System32/WindowsPowerShell/v1.0/powershell.exe", "-NoProfile",
                              "-NonInteractive", "-Command", std::string(windows_task_query_script)}));
    EXPECT_EQ(run.input, "");
    EXPECT_EQ(run.working_folder, h.fake.home());
    EXPECT_EQ(run.timeout, SteadyClock::duration(15s));
    EXPECT_EQ(env_map_get(run.environment, "QUORVANEL_WATCHER_TASK_NAME"), watcher_task_name(*h.fake));
    EXPECT_EQ(env_map_get(run.environment, "QUORVANEL_WATCHER_REMOVE"), "1");
    EXPECT_EQ(env_map_get(run.environment, "QUORVANEL_STATE"), h.fake.state_path("cursors.json"))
        << "the look-up gets the whole snapshot";
    // The second call passed false, giving "0".
    EXPECT_EQ(env_map_get(h.fake.runs()[1].environment, "QUORVANEL_WATCHER_REMOVE"), "0");
}

// A nonzero exit, an out-of-range state, a non-boolean enabled, non-JSON text, a missing program
// and a timeout all become the same ClientError with task_query_failed_text.
TEST(TaskQuery, EveryFailedLookUpIsTheQueryError) {
    const RunResult outcomes[] = {
        answer(present_ready, 1),
        answer(R"({"present":true,"enabled":true,"state":5})"),
        answer(R"({"present":true,"enabled":1,"state":3})"),
        answer("not json"),
        unexpected(ProcessError::not_found()),
        unexpected(ProcessError::timed_out()),
    };
    for (const auto& outcome : outcomes) {
        // A fresh harness per outcome resets next_query and the recorded runs.
        TaskHarness h;
        h.queries = {outcome};
        auto result = query_windows_watcher_task(*h.fake, false);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), (CommandError{CommandErrorKind::ClientError, std::string(task_query_failed_text)}));
    }
}

// Install runs whoami with a 5-second limit to get the SID, then schtasks /Create on the XML, then
// /Run to start the task at once, and returns the XML path. The environment file holds PATH, the
// config path, the state path and the bash path variable, in that order, as indented JSON.
TEST(WindowsInstall, WritesTheThreeFilesThenRegistersAndRunsTheTask) {
    TaskHarness h;
    h.fake->program_path = "C:/Apps/quorvanel.exe";
    env_set(*h.fake, "PATH", "C:/bin");
    env_set(*h.fake, "CLAUDE_CODE_GIT_BASH_PATH", "C:/Git/bin/bash.exe");
    auto installed = install_windows_watcher(*h.fake);
    ASSERT_TRUE(installed.has_value()) << installed.error().message;
    const std::string xml = h.state(watcher_task_xml_file_name);
    EXPECT_EQ(*installed, xml);

    const std::string name = watcher_task_name(*h.fake);
    ASSERT_EQ(h.fake.runs().size(), 3u);
    EXPECT_EQ(h.fake.runs()[0].argv, (Argv{"whoami.exe", "/user", "/fo", "csv", "/nh"}));
    EXPECT_EQ(h.fake.runs()[0].timeout, SteadyClock::duration(5s));
    // /F makes schtasks overwrite an existing task with the same name.
    EXPECT_EQ(h.fake.runs()[1].argv, (Argv{"schtasks.exe", "/Create", "/TN", name, "/XML", xml, "/F"}));
    EXPECT_EQ(h.fake.runs()[2].argv, (Argv{"schtasks.exe", "/Run", "/TN", name}));

    const std::string task = testing::read_test_file(xml);
    // The XML on disk carries the SID parsed from the scripted whoami line.
    EXPECT_EQ(task, encode_utf16le_with_bom(windows_watcher_command(*h.fake, "S-1-5-21-1-2-3-1001")));
    EXPECT_EQ(testing::read_test_file(h.state(watcher_script_file_name)), watcher_script_text(*h.fake));
    EXPECT_EQ(testing::read_test_file(h.state(watcher_environment_file_name)),
              "{\n  \"PATH\": \"C:/bin\",\n  \"QUORVANEL_CONFIG\": \"" + h.fake.config_path() +
                  "\",\n  \"QUORVANEL_STATE\": \"" + h.fake.state_path("cursors.json") +
                  "\",\n  \"CLAUDE_CODE_GIT_BASH_PATH\": \"C:/Git/bin/bash.exe\"\n}");
}

// A missing SID and a failing whoami both give windows_user_unknown_text after exactly one run,
// before any file is written.
TEST(WindowsInstall, AnUnidentifiedUserStopsBeforeAnyFile) {
    struct Case {
        const char* name;
        std::string output;
        int exit_code;
    };
    const Case cases[] = {
        {"no SID on the line", "\"host\\me\"\r\n", 0},
        {"whoami fails", std::string(whoami_line), 1},
    };
    for (const auto& c : cases) {
        TaskHarness h;
        h.whoami_output = c.output;
        h.whoami_exit = c.exit_code;
        auto installed = install_windows_watcher(*h.fake);
        ASSERT_FALSE(installed.has_value()) << c.name;
        EXPECT_EQ(installed.error(), (CommandError{CommandErrorKind::ClientError, std::string(windows_user_unknown_text)}));
        EXPECT_EQ(h.fake.runs().size(), 1u) << c.name;
        EXPECT_FALSE(h.exists(watcher_environment_file_name)) << c.name;
        EXPECT_FALSE(h.exists(watcher_task_xml_file_name)) << c.name;
    }
}

// Covers both a positive and a negative exit code: in each case the files stay on disk and /Run is
// never started.
TEST(WindowsInstall, RefusedRegistrationKeepsTheFilesAndSkipsTheRun) {
    for (int exit_code : {1, -1}) {
        TaskHarness h;
        h.create_exit = exit_code;
        auto installed = install_windows_watcher(*h.fake);
        ASSERT_FALSE(installed.has_value());
        EXPECT_EQ(installed.error(),
                  (CommandError{CommandErrorKind::ClientError, std::string(task_registration_refused_text)}));
        // Only whoami and the /Create run appear, so the /Run was skipped.
        EXPECT_EQ(h.programs(), (Argv{"whoami.exe", "schtasks.exe"}));
        EXPECT_TRUE(h.exists(watcher_task_xml_file_name));
        EXPECT_TRUE(h.exists(watcher_script_file_name));
        EXPECT_TRUE(h.exists(watcher_environment_file_name));
    }
}

// A folder at the script's path makes writing it fail with kind Error, not ClientError; the XML is
// not left behind and no schtasks run follows.
TEST(WindowsInstall, AFolderInTheWayOfTheScriptIsTheWriteFailure) {
    TaskHarness h;
    // Creating a child entry makes the script path an existing, non-empty folder.
    std::filesystem::create_directories(std::filesystem::path(h.state(watcher_script_file_name)) / "inside");
    auto installed = install_windows_watcher(*h.fake);
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error().kind, CommandErrorKind::Error);
    EXPECT_FALSE(installed.error().message.empty());
    EXPECT_FALSE(h.exists(watcher_task_xml_file_name));
    EXPECT_EQ(h.programs(), (Argv{"whoami.exe"}));
}

// Installed needs all three files and a present, enabled task in state 2, 3 or 4. States 0 and 1,
// a disabled or absent task, and a query error all answer false rather than an error.
TEST(WindowsInstalled, NeedsTheThreeFilesAndAnEnabledReadyTask) {
    struct Case {
        const char* name;
        RunResult query;
        bool expected;
    };
    const Case cases[] = {
        {"ready", answer(present_ready), true},
        {"queued", answer(R"({"present":true,"enabled":true,"state":2})"), true},
        {"running", answer(R"({"present":true,"enabled":true,"state":4})"), true},
        {"disabled state", answer(R"({"present":true,"enabled":true,"state":1})"), false},
        {"unknown state", answer(R"({"present":true,"enabled":true,"state":0})"), false},
        {"not enabled", answer(R"({"present":true,"enabled":false,"state":3})"), false},
        {"absent", answer(R"({"present":false})"), false},
        {"query error", answer("", 1), false},
    };
    for (const auto& c : cases) {
        TaskHarness h;
        h.write_files();
        h.queries = {c.query};
        EXPECT_EQ(windows_watcher_is_installed(*h.fake), c.expected) << c.name;
    }

    // With any one file missing the check answers false without a look-up, as the empty runs()
    // shows.
    for (auto missing : {watcher_task_xml_file_name, watcher_script_file_name, watcher_environment_file_name}) {
        TaskHarness h;
        h.write_files();
        std::filesystem::remove(std::filesystem::path(h.state(missing)));
        h.queries = {answer(present_ready)};
        EXPECT_FALSE(windows_watcher_is_installed(*h.fake)) << missing;
        EXPECT_TRUE(h.fake.runs().empty()) << "no look-up without " << missing;
    }
}

// Removal first queries without the flag and finds the task, then queries with the flag. The
// second answer reports it gone, so the three files are deleted and the XML path is returned,
// while the log file stays.
TEST(WindowsRemove, UnregistersFirstThenDeletesTheFiles) {
    TaskHarness h;
    h.write_files();
    testing::write_test_file(h.state(watcher_log_file_name), "log");
    // The first answer says the task exists; the answer to the removal run confirms it is gone.
    h.queries = {answer(present_ready), answer(R"({"present":false})")};
    auto removed = remove_windows_watcher(*h.fake);
    ASSERT_TRUE(removed.has_value()) << removed.error().message;
    EXPECT_EQ(*removed, std::optional<std::string>(h.state(watcher_task_xml_file_name)));
    ASSERT_EQ(h.fake.runs().size(), 2u);
    EXPECT_EQ(env_map_get(h.fake.runs()[0].environment, "QUORVANEL_WATCHER_REMOVE"), "0");
    EXPECT_EQ(env_map_get(h.fake.runs()[1].environment, "QUORVANEL_WATCHER_REMOVE"), "1");
    EXPECT_FALSE(h.exists(watcher_task_xml_file_name));
    EXPECT_FALSE(h.exists(watcher_script_file_name));
    EXPECT_FALSE(h.exists(watcher_environment_file_name));
    EXPECT_TRUE(h.exists(watcher_log_file_name)) << "watcher.log is never removed";
}

// A failed first look-up, an unreadable answer to the removal, or a task still present afterwards
// all keep the three files and give a ClientError. Only the still-present case has its own text.
TEST(WindowsRemove, ATaskThatStaysOrCannotBeCheckedKeepsItsFiles) {
    struct Case {
        const char* name;
        std::vector<RunResult> queries;
        std::string_view message;
    };
    const Case cases[] = {
        {"first look-up fails", {answer("", 1)}, task_query_failed_text},
        {"removal fails", {answer(present_ready), answer("oops")}, task_query_failed_text},
        {"still present", {answer(present_ready), answer(present_ready)}, task_still_registered_text},
    };
    for (const auto& c : cases) {
        TaskHarness h;
        h.write_files();
        h.queries = c.queries;
        auto removed = remove_windows_watcher(*h.fake);
        ASSERT_FALSE(removed.has_value()) << c.name;
        EXPECT_EQ(removed.error(), (CommandError{CommandErrorKind::ClientError, std::string(c.message)})) << c.name;
        EXPECT_TRUE(h.exists(watcher_task_xml_file_name)) << c.name;
        EXPECT_TRUE(h.exists(watcher_script_file_name)) << c.name;
        EXPECT_TRUE(h.exists(watcher_environment_file_name)) << c.name;
    }
}

// When the first look-up finds no task, no removal look-up runs but the other files are still
// deleted. The result is nullopt because neither a task nor the XML file existed.
TEST(WindowsRemove, NeitherTaskNorXmlGivesNothingButClearsStrayFiles) {
    TaskHarness h;
    h.write_files();
    std::filesystem::remove(std::filesystem::path(h.state(watcher_task_xml_file_name)));
    h.queries = {answer(R"({"present":false})")};
    auto removed = remove_windows_watcher(*h.fake);
    ASSERT_TRUE(removed.has_value()) << removed.error().message;
    EXPECT_EQ(*removed, std::nullopt);
    EXPECT_EQ(h.fake.runs().size(), 1u) << "an absent task is not deleted";
    EXPECT_FALSE(h.exists(watcher_script_file_name));
    EXPECT_FALSE(h.exists(watcher_environment_file_name));

    // An XML file left behind by a task that is gone still counts as removed.
    TaskHarness left;
    left.write_files();
    left.queries = {answer(R"({"present":false})")};
    auto cleared = remove_windows_watcher(*left.fake);
    ASSERT_TRUE(cleared.has_value());
    // The XML path is returned because the file existed, even though no task was found.
    EXPECT_EQ(*cleared, std::optional<std::string>(left.state(watcher_task_xml_file_name)));
}

// With QUORVANEL_NO_LAUNCHCTL set, no process runs at all. Install writes the files with
// placeholder_user_sid in the XML, the installed-check relies on the files alone, removal deletes
// them and returns the XML path, and a second removal returns nullopt.
TEST(WindowsWatcher, FilesOnlyRoundTripWithNoLaunchctl) {
    TaskHarness h;
    env_set(*h.fake, "QUORVANEL_NO_LAUNCHCTL", "1");
    auto installed = install_windows_watcher(*h.fake);
    ASSERT_TRUE(installed.has_value()) << installed.error().message;
    EXPECT_TRUE(h.fake.runs().empty());
    EXPECT_EQ(testing::read_test_file(*installed),
              encode_utf16le_with_bom(windows_watcher_command(*h.fake, placeholder_user_sid)));
    EXPECT_TRUE(windows_watcher_is_installed(*h.fake));

    auto removed = remove_windows_watcher(*h.fake);
    ASSERT_TRUE(removed.has_value()) << removed.error().message;
    EXPECT_EQ(*removed, std::optional<std::string>(*installed));
    EXPECT_FALSE(h.exists(watcher_task_xml_file_name));
    EXPECT_FALSE(h.exists(watcher_script_file_name));
    EXPECT_FALSE(h.exists(watcher_environment_file_name));
    EXPECT_FALSE(windows_watcher_is_installed(*h.fake));

    // Repeating the removal gives nullopt rather than an error.
    auto again = remove_windows_watcher(*h.fake);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, std::nullopt);
    EXPECT_TRUE(h.fake.runs().empty());
}

// The real process runner with copies of the test helper standing in for
// whoami.exe and schtasks.exe on the process's PATH.
TEST(WindowsInstall, RealProgramsFromThePathAreRecorded) {
    if (!testing::test_helper_program()) GTEST_SKIP() << "no test-helper program";
    testing::TempDir tools;
    // This folder goes first on PATH below, so the copies are found before any system whoami or
    // schtasks.
    const std::string bin = tools.file("bin");
    std::filesystem::create_directories(std::filesystem::path(bin));
    for (const char* name : {"whoami.exe", "schtasks.exe"}) {
        std::filesystem::copy_file(testing::test_helper_program(), std::filesystem::path(bin) / name);
    }
    const std::string records = tools.file("records.txt");
    // Every case appends to the same records file, so the parse below sees the runs in the order
    // they started.
    const std::string record = "  record " + test_helper::quote_token(records) + "\n";
    // whoami with exactly the install's arguments records itself and prints whoami_line; any
    // schtasks call only records itself and exits.
    testing::write_test_file(tools.file("scenario.txt"),
                             "case whoami /user /fo csv /nh\n" + record + "  stdout " +
                                 test_helper::quote_token(whoami_line) + "\n" + "case schtasks *\n" + record);
    const std::string old_path = testing::get_process_env("PATH").value_or("");
    testing::ScopedProcessEnv path("PATH", bin + path_list_separator() + old_path);
    testing::ScopedProcessEnv scenario("QV_HELPER_SCENARIO", tools.file("scenario.txt"));
    // The token is placed in the test process's own environment so the children can be checked for
    // its absence.
    testing::ScopedProcessEnv token("QUORVANEL_TOKEN", "qv_secret");

    FakeContext fake;
    // system_run replaces the fake runner, so real child processes start.
    fake->run_captured = system_run;
    auto installed = install_windows_watcher(*fake);
    ASSERT_TRUE(installed.has_value()) << installed.error().message;
    const auto runs = test_helper::parse_records(testing::read_test_file(records));
    ASSERT_EQ(runs.size(), 3u);
    const std::string name = watcher_task_name(*fake);
    const Argv expected[] = {
        {"/user", "/fo", "csv", "/nh"},
        {"/Create", "/TN", name, "/XML", *installed, "/F"},
        {"/Run", "/TN", name},
    };
    for (std::size_t i = 0; i < runs.size(); ++i) {
        // argv[0] is skipped, and only the arguments are compared.
        EXPECT_EQ(Argv(runs[i].argv.begin() + 1, runs[i].argv.end()), expected[i]) << i;
        // The name is checked in any letter case, because Windows treats environment names without
        // regard to case.
        EXPECT_FALSE(runs[i].has_env_any_case("QUORVANEL_TOKEN")) << i;
    }
    const std::string task = testing::read_test_file(*installed);
    EXPECT_EQ(task, encode_utf16le_with_bom(windows_watcher_command(*fake, "S-1-5-21-1-2-3-1001")));
}

// PowerShell played by the test helper at <SystemRoot>/System32/...: the
// removal's task look-up runs it without the service token that the
// snapshot holds.
TEST(WindowsRemove, TheRealPowershellGetsNoServiceToken) {
    if (!testing::test_helper_program()) GTEST_SKIP() << "no test-helper program";
    FakeContext fake;
    fake->run_captured = system_run;
    std::filesystem::create_directories(std::filesystem::path(fake.home()));  // PowerShell's working folder
    // A SystemRoot under the test root, so windows_powershell_path resolves to the copied helper.
    const std::string system_root = fake.root() + "/Windows";
    const std::string folder = system_root + "/System32/WindowsPowerShell/v1.0";
    std::filesystem::create_directories(std::filesystem::path(folder));
    std::filesystem::copy_file(testing::test_helper_program(), std::filesystem::path(folder + "/powershell.exe"));
    const std::string records = fake.root() + "/records.txt";
    // Every PowerShell run records itself and answers absent, so removal stops after a single
    // look-up.
    testing::write_test_file(fake.root() + "/scenario.txt",
                             "case powershell *\n  record " + test_helper::quote_token(records) + "\n  stdout " +
                                 test_helper::quote_token(R"({"present":false})") + "\n");
    env_set(*fake, "SystemRoot", system_root);
    env_set(*fake, "QV_HELPER_SCENARIO", fake.root() + "/scenario.txt");
    // This time the token is set in the context's environment, the snapshot the look-up would
    // otherwise pass on.
    env_set(*fake, "QUORVANEL_TOKEN", "qv_secret");

    auto removed = remove_windows_watcher(*fake);
    ASSERT_TRUE(removed.has_value()) << removed.error().message;
    const auto runs = test_helper::parse_records(testing::read_test_file(records));
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_FALSE(runs[0].has_env_any_case("QUORVANEL_TOKEN"));
    // The flag variable still reaches the child, so the look-up's own variables survive while the
    // token is dropped.
    EXPECT_NE(runs[0].env_value("QUORVANEL_WATCHER_REMOVE"), nullptr);
}

// Without the stand-in whoami, the system's own is used: Linux has none and
// wine's prints no SID, so the install stops before writing anything.
TEST(WindowsInstall, TheSystemsOwnWhoamiWithoutSidWritesNothing) {
    FakeContext fake;
    fake->run_captured = system_run;
    auto installed = install_windows_watcher(*fake);
    ASSERT_FALSE(installed.has_value());
    // Only the message is compared here, and none of the three files may exist afterwards.
    EXPECT_EQ(installed.error().message, windows_user_unknown_text);
    EXPECT_FALSE(path_exists(fake.state_path(std::string(watcher_environment_file_name))));
    EXPECT_FALSE(path_exists(fake.state_path(std::string(watcher_script_file_name))));
    EXPECT_FALSE(path_exists(fake.state_path(std::string(watcher_task_xml_file_name))));
}

}  // namespace
}  // namespace quorvanel
