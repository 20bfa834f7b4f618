// The tool hook run in-process over one or two repositories whose roots and
// remotes are kept in `roots.json` (no git run is needed: the decisions name
// no commit). The warnings request goes to a scripted transport, or to the
// stand-in service where the exchange itself matters.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "anchors/anchors_sync.hpp"
#include "hooks/edit_counters.hpp"
#include "anchors/pre_edit_check.hpp"
#include "hooks/repo_roots.hpp"
#include "anchors/tool_hook.hpp"
#include "anchors/warnings_ledger.hpp"
#include "base/crypto.hpp"
#include "base/pypath.hpp"
#include "base/process.hpp"
#include "base/state_files.hpp"
#include "hooks/session_fixture.hpp"
#include "service/request.hpp"
#include "service/routing.hpp"
#include "support/fake_context.hpp"
#include "support/saved_sign_ins.hpp"
#include "support/standin_accounts.hpp"
#include "support/standin_client.hpp"
#include "support/temp_dir.hpp"

namespace quorvanel {
namespace {

using testing::FakeContext;
using testing::kNow;
using testing::make_sign_in;
using testing::parse_json;

// Repository identity used three ways: as the remote in roots.json, as the key part of the saved
// index, and as "repository" in request bodies, which the tests compare verbatim against the
// hook's requests.
constexpr const char* kShop = "github.com/acme/shop";
// A second identity, so tests can show that requests, fetch timings and refresh marks are kept per
// repository.
constexpr const char* kTools = "github.com/acme/tools";
// Session id put into every event built by Hook; the ledger is loaded under it, and the skip log's
// session field is the first 16 hex digits of the SHA-256 of its first eight characters.
constexpr const char* kSession = "session-1";

// D-12 names src/app.py, D-9 the folder src/; src/news.py has open pull
// requests of others.
const char* const kDecisions = R"([
    {"number": 12, "paths": ["src/app.py"], "area": "Storage", "question": "Which database?", "choice": "SQLite"},
    {"number": 9, "paths": ["src/"], "question": "Layout?"}])";

// Builds one saved index entry as JSON text by plain concatenation, so decisions and policy must
// already be valid JSON text and repository must need no escaping. "fetched" is kNow, so the index
// counts as fresh while the wall clock reads near kNow; the sync test moves the clock 1000 s on to
// make both indexes stale.
std::string index_json(const std::string& repository, const std::string& decisions = kDecisions,
                       const std::string& policy = "null") {
    // The policy "null" leaves the pre-edit check off; tests pass {"enabled": true} to turn it on
    // for shop.
    return R"({"captured": true, "repository": ")" + repository + R"(", "pre_edit_policy": )" + policy +
           R"(, "digest": "abc", "decisions": )" + decisions +
           R"(, "presence": ["src/news.py"], "fetched": )" + py_float_repr_json(kNow) + "}";
}

// A writer whose every write fails, as a closed standard output does.
class BrokenWriter : public OutputWriter {
public:
    // Every write fails, and the tests expect run_tool_hook to report "Could not deliver hook
    // output." and to record nothing that depended on delivery.
    IoResult write(std::string_view) override { return unexpected(std::string("Broken pipe")); }
    // Flush succeeds so the failure shows up only on write, where the hook first meets it.
    IoResult flush() override { return {}; }
};

// Two repositories, shop (src/app.py, src/other.py, src/news.py, lib/free.py)
// and tools (src/app.py), one saved sign-in holding both indexes.
struct Hook {
    // `*fake` and `fake->` reach the context handed to the code under test; `fake.` reaches the
    // test helpers for state paths, queued results and captured output.
    FakeContext fake;
    // Seconds returned by the clock's wall reading; tests move it forward to age the indexes or to
    // open and close the one-minute refresh window.
    double epoch = kNow;
    // Added to the wall clock at every reading, to show what a clock step does.
    double epoch_step = 0.0;
    // Monotonic time comes from the real steady clock while wall time comes from epoch, so only
    // the wall reading can be stepped; the clock-step test relies on the budget and request timing
    // using the first.
    ServiceClock clock{[] { return SteadyClock::now(); },
                       [this] {
                           // Returns the value before stepping: with epoch_step 100 the readings
                           // run kNow, kNow + 100, kNow + 200, and so on.
                           const double now = epoch;
                           epoch += epoch_step;
                           return now;
                       }};
    // Default sign-in with token "t1"; without use_standin the scripted transport answers, and the
    // scripted test asserts "t1" as the token of the request.
    SignIn sign_in = make_sign_in("https://q.example", "t1");
    // Real path of the shop folder as make_repo returns it; event paths are built from it so they
    // match the roots.json keys.
    std::string shop;
    std::string tools;
    // Tells run() not to clear the output, since the fake's own writer has been replaced and
    // clearing it would touch a writer no longer in use.
    bool output_broken = false;

    // Order matters: the budget is set first, then the files and roots.json, and save_indexes last
    // writes the sign-in config and anchors.json keyed by that sign-in.
    Hook() {
        // The default budget (1.2 s) can go on the file checks alone under
        // wine on a loaded machine; the cases about the budget set their own.
        env_set(*fake, "QUORVANEL_HOOK_BUDGET", "60");
        // Every file holds "x = 1\n", the line each patch_event section replaces.
        shop = make_repo("shop", {"src/app.py", "src/other.py", "src/news.py", "lib/free.py"});
        tools = make_repo("tools", {"src/app.py"});
        JsonObject roots;
        // Shop is mapped for both src and lib, so lib/free.py resolves to shop even though no
        // decision names it.
        add_root(roots, shop, kShop, {"src", "lib"});
        add_root(roots, tools, kTools, {"src"});
        // A failed write is recorded but construction continues, so later expectations will show
        // the missing roots.
        EXPECT_TRUE(write_json_file_atomic(fake.state_path("roots.json"), JsonValue(std::move(roots))).has_value());
        save_indexes();
    }

    // Creates each listed file with its parent folders under the fake root and returns the
    // repository folder joined onto the working folder by real_path_join, the same spelling the
    // hook gets when it resolves targets.
    std::string make_repo(const std::string& name, const std::vector<std::string>& files) {
        for (const std::string& file : files) {
            const std::string path = fake.root() + "/" + name + "/" + file;
            std::filesystem::create_directories(std::filesystem::path(path).parent_path());
            testing::write_test_file(path, "x = 1\n");
        }
        return real_path_join(fake->working_folder, fake.root() + "/" + name);
    }

    // Adds one roots entry per folder, keyed by the nearest existing folder of
    // "<repo>/<folder>/x"; no file x is made, so the key resolves to the folder itself, and each
    // entry names the root, the remote and the time kNow.
    void add_root(JsonObject& roots, const std::string& repo, const std::string& identity,
                  const std::vector<std::string>& folders) {
        for (const std::string& folder : folders) {
            json_object_insert(roots, nearest_existing_folder(*fake, repo + "/" + folder + "/x"),
                               parse_json(R"({"root": )" + json_dumps_compact(json_string(repo)) + R"(, "remote": ")" +
                                          identity + R"(", "at": )" + py_float_repr_json(kNow) + "}"));
        }
    }

    // Writes the sign-in config and then anchors.json with one index per repository under
    // sign_in_repository_key; only shop takes a policy, tools always has "null". The key depends
    // on the sign-in, so this must run again whenever sign_in changes.
    void save_indexes(const std::string& shop_policy = "null") {
        // ASSERT here returns only from this helper; the calling test goes on and fails later on
        // missing state.
        ASSERT_TRUE(testing::save_test_sign_ins(fake.config_path(), {sign_in}));
        JsonObject anchors;
        json_object_insert(anchors, sign_in_repository_key(sign_in, kShop),
                           parse_json(index_json(kShop, kDecisions, shop_policy)));
        json_object_insert(anchors, sign_in_repository_key(sign_in, kTools), parse_json(index_json(kTools)));
        ASSERT_TRUE(write_json_file_atomic(fake.state_path("anchors.json"), JsonValue(std::move(anchors))).has_value());
    }

    // Requests go to the stand-in under this token.
    void use_standin(const testing::Standin& standin, const std::string& token) {
        // Registers the token as an account on the service, so requests carrying it are accepted.
        ASSERT_TRUE(testing::standin_control(standin, "account", parse_json(R"({"token": ")" + token + R"("})")));
        // From here on sign_in points at the service's URL, so the indexes saved under the old key
        // would not be found; hence the next line.
        sign_in = make_sign_in(standin.url(), token);
        save_indexes();
        // Replaces the fake's scripted senders with the real request functions, so the hook's
        // warnings request goes over the wire and the service records it.
        fake->send_request = api_send_request;
        fake->send_request_with_options = api_request;
    }

    // Builds a hook event with session kSession; tool_input and extra are raw JSON text, and extra
    // lands after tool_input inside the outer object, so it must begin with a comma.
    std::string event(const std::string& tool, const std::string& tool_input, const std::string& extra = "") {
        return R"({"session_id": ")" + std::string(kSession) + R"(", "tool_name": ")" + tool +
               R"(", "tool_input": )" + tool_input + extra + "}";
    }
    // The path goes through json_string and json_dumps_compact so backslashes in Windows forms
    // arrive intact.
    std::string write_event(const std::string& path) {
        return event("Write", R"({"file_path": )" + json_dumps_compact(json_string(path)) + "}");
    }
    std::string bash_event(const std::string& command) {
        return event("Bash", R"({"command": )" + json_dumps_compact(json_string(command)) + "}");
    }
    // One "Update File" section per path, each turning "x = 1" into "x = 2"; the whole patch
    // becomes the command of an apply_patch event.
    std::string patch_event(const std::vector<std::string>& paths) {
        std::string patch = "*** Begin Patch\n";
        for (const std::string& path : paths) patch += "*** Update File: " + path + "\n@@\n-x = 1\n+x = 2\n";
        patch += "*** End Patch\n";
        return event("apply_patch", R"({"command": )" + json_dumps_compact(json_string(patch)) + "}");
    }

    // Standard output as a closed one: every write fails.
    void break_output() {
        // After this the fake captures no output, so fake.output() no longer shows what the hook
        // wrote.
        fake->output_writer = std::make_unique<BrokenWriter>();
        output_broken = true;
    }

    // Clears earlier output first so fake.output() holds only this run's line; pre_tool picks the
    // pre-tool path over the post-tool one.
    Expected<void, CommandError> run(const std::string& event_text, bool pre_tool = false) {
        // The fake's own writer is gone once the output is broken.
        if (!output_broken) fake.clear_output();
        // The Hook's clock is passed so every wall reading comes from epoch and epoch_step.
        return run_tool_hook(*fake, parse_json(event_text), pre_tool, clock);
    }

    // The run succeeded; its output line parsed (null when it wrote nothing).
    JsonValue answer(const std::string& event_text, bool pre_tool = false) {
        // The streamed error message is evaluated only when the expectation fails, so ran.error()
        // is never read on success.
        auto ran = run(event_text, pre_tool);
        EXPECT_TRUE(ran.has_value()) << ran.error().message;
        const std::string out = fake.output();
        if (out.empty()) return JsonValue();
        // The output must be exactly one line: its only newline is the last character.
        EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
        return parse_json(out);
    }

    // The edit_checks.json record of one repository; an empty object when the file or the record
    // is missing or the record is not an object.
    JsonObject counters(const std::string& repository = kShop) {
        const JsonObject file = read_json_object_file(fake.state_path("edit_checks.json"));
        const JsonValue* record = json_object_get(file, repository);
        return record != nullptr && record->is_object() ? record->as_object() : JsonObject();
    }
    // Compact text of the record's "counters" member, or "{}" without one, so tests compare
    // counters as text in the file's key order.
    std::string counter_text(const std::string& repository = kShop) {
        const JsonObject record = counters(repository);
        const JsonValue* named = json_object_get(record, "counters");
        return named != nullptr ? json_dumps_compact(*named) : "{}";
    }
    // Request durations in milliseconds recorded for the repository; the tests use the list's
    // length as the number of warnings requests timed.
    std::vector<std::int64_t> fetch_ms(const std::string& repository = kShop) {
        const JsonObject record = counters(repository);
        std::vector<std::int64_t> values;
        if (const JsonValue* list = json_object_get(record, "fetch_ms")) {
            for (const JsonValue& item : list->as_array()) values.push_back(item.as_int());
        }
        return values;
    }

    // Loads the session context for kSession under the current sign-in and repository, then the
    // warnings ledger kept for that session.
    EditWarningsLedger ledger(const std::string& repository = kShop) {
        auto session = load_session_context(*fake, kSession, sign_in, repository, clock);
        return load_edit_warnings_ledger(*fake, session);
    }
    // True only when the ledger holds a truthy "signed_out_said", which the hook sets once the
    // signed-out notice is delivered.
    bool signed_out_said() {
        const EditWarningsLedger held = ledger();
        const JsonValue* said = json_object_get(held, "signed_out_said");
        return said != nullptr && json_truthy(*said);
    }
    // The ledger entry of a file, compact; "<none>" when there is none.
    std::string ledger_entry(const std::string& path, const std::string& repository = kShop) {
        // The ledger's files object maps a repository-relative path, such as "src/app.py", to what
        // was shown or examined for it.
        EditWarningsLedger held = ledger(repository);
        const JsonValue* entry = json_object_get(ledger_files_object(held), path);
        return entry != nullptr ? json_dumps_compact(*entry) : "<none>";
    }
};

std::string member_text(const JsonValue& value, std::string_view key) {
    const JsonValue* found = value.is_object() ? json_object_get(value.as_object(), key) : nullptr;
    return found != nullptr && found->is_string() ? found->as_string() : std::string("<none>");
}

std::string additional_context(const JsonValue& answer) {
    const JsonValue* specific = answer.is_object() ? json_object_get(answer.as_object(), "hookSpecificOutput") : nullptr;
    return specific != nullptr ? member_text(*specific, "additionalContext") : std::string("<none>");
}

// Reads hookSpecificOutput.hookEventName, which distinguishes a PreToolUse answer from a
// PostToolUse one.
std::string event_name(const JsonValue& answer) {
    const JsonValue* specific = answer.is_object() ? json_object_get(answer.as_object(), "hookSpecificOutput") : nullptr;
    return specific != nullptr ? member_text(*specific, "hookEventName") : std::string("<none>");
}

// A service answer with one warning per path, as the service writes it.
JsonValue warnings_answer(const std::vector<std::pair<std::string, std::string>>& path_and_text) {
    // Each warning gets the id "w-" followed by the raw path, full [12, 9] and tokens 5; the path
    // is spliced into JSON text unescaped, so it must hold no quotes.
    JsonArray warnings;
    for (const auto& [path, text] : path_and_text) {
        warnings.push_back(parse_json(R"({"path": )" + json_dumps_compact(json_string(path)) + R"(, "text": )" +
                                      json_dumps_compact(json_string(text)) +
                                      R"(, "warning": {"id": "w-)" + path + R"(", "full": [12, 9], "tokens": 5}})"));
    }
    // The answer is an object with a single "warnings" array, the shape the hook reads.
    return JsonValue(json_object_from_entries({{"warnings", JsonValue(std::move(warnings))}}));
}

// ---- The targets ---------------------------------------------------------------------------------

TEST(ToolCallTargets, ByToolNameWithRelativePathsJoinedToTheFolder) {
    // The context serves the bash case, whose targets are kept only in folders that exist, hence
    // that case's folder is fake.root().
    FakeContext fake;
    struct Case {
        const char* name;
        std::string event;
        std::string cwd;
        std::vector<FileTarget> expected;
    };
    // The Move to line names b.py again, and the expected list for this patch holds three targets,
    // not four.
    const std::string patch = R"("*** Begin Patch\n*** Add File: b.py\n*** Update File: /abs/c.py\n*** Move to: b.py\n)"
                              R"(*** Delete File: d.py\n*** End Patch\n")";
    // Each expected FileTarget pairs a path with a flag that is false for Read and true for every
    // editing tool here; relative paths are joined to cwd, absolute and network paths are kept.
    const std::vector<Case> cases = {
        {"read", R"({"tool_name": "Read", "tool_input": {"file_path": "a.py"}})", "/proj", {{"/proj/a.py", false}}},
        {"edit", R"({"tool_name": "Edit", "tool_input": {"file_path": "/abs/a.py"}})", "/proj", {{"/abs/a.py", true}}},
        {"write", R"({"tool_name": "Write", "tool_input": {"file_path": "a.py"}})", "/proj", {{"/proj/a.py", true}}},
        {"multi", R"({"tool_name": "MultiEdit", "tool_input": {"file_path": "a.py"}})", "/proj", {{"/proj/a.py", true}}},
        {"notebook", R"({"tool_name": "NotebookEdit", "tool_input": {"notebook_path": "n.ipynb"}})", "/proj",
         {{"/proj/n.ipynb", true}}},
        {"windows path", R"({"tool_name": "Edit", "tool_input": {"file_path": "src\\a.py"}})", "C:/proj",
         {{"C:/proj/src/a.py", true}}},
        {"patch", R"({"tool_name": "apply_patch", "tool_input": {"command": )" + patch + "}}", "/proj",
         {{"/proj/b.py", true}, {"/abs/c.py", true}, {"/proj/d.py", true}}},
        // A shell command's targets lie in folders that exist.
        {"bash", R"({"tool_name": "Bash", "tool_input": {"command": "echo 1 > out.txt; cat -n x >> log.txt"}})",
         fake.root(), {{fake.root() + "/out.txt", true}, {fake.root() + "/log.txt", true}}},
        // Never looked up: a write on another machine is kept as it reads,
        // what is only read there is left out.
        {"bash in a network folder", R"({"tool_name": "Bash", "tool_input": {"command": "cat a.txt > out.txt"}})",
         "//host/share", {{"//host/share/out.txt", true}}},
        {"patch without command", R"({"tool_name": "apply_patch", "tool_input": {}})", "/proj", {}},
        {"no path", R"({"tool_name": "Edit", "tool_input": {"old_string": "a"}})", "/proj", {}},
        {"letter case", R"({"tool_name": "write", "tool_input": {"file_path": "a.py"}})", "/proj", {}},
        {"glob tool", R"({"tool_name": "Glob", "tool_input": {"file_path": "a.py", "pattern": "*"}})", "/proj", {}},
        {"web search", R"({"tool_name": "WebSearch", "tool_input": {"query": "x"}})", "/proj", {}},
        // Paths that name another machine are kept as they read (the file
        // checks pass over them, the pre-edit check cannot judge them).
        {"network file path", R"({"tool_name": "Edit", "tool_input": {"file_path": "//host/share/a.py"}})", "/proj",
         {{"//host/share/a.py", true}}},
        {"backslash network path", R"({"tool_name": "Read", "tool_input": {"file_path": "\\\\host\\share\\a.py"}})",
         "/proj", {{"//host/share/a.py", false}}},
        {"network folder", R"({"tool_name": "Write", "tool_input": {"file_path": "a.py"}})", "//host/share",
         {{"//host/share/a.py", true}}},
        {"network folder, local absolute path", R"({"tool_name": "Write", "tool_input": {"file_path": "/proj/a.py"}})",
         "//host/share", {{"/proj/a.py", true}}},
        {"network patch path", R"({"tool_name": "apply_patch", "tool_input": {"command": )"
                               R"("*** Add File: //h/s/x.py\n*** Add File: y.py\n"}})",
         "/proj", {{"//h/s/x.py", true}, {"/proj/y.py", true}}},
        {"WSL folder", R"({"tool_name": "Write", "tool_input": {"file_path": "a.py"}})", "//wsl$/Ubuntu/proj",
         {{"//wsl$/Ubuntu/proj/a.py", true}}},
        // Long forms are read before the join: never a file under the folder.
        {"long-form share, lower case",
         R"({"tool_name": "Write", "tool_input": {"file_path": "\\\\?\\unc\\host\\share\\f.txt"}})",
         "C:/work/repo", {{"//host/share/f.txt", true}}},
        {"share through the redirector",
         R"({"tool_name": "Edit", "tool_input": {"file_path": "//?/GLOBALROOT/Device/Mup/host/share/f.txt"}})",
         "C:/work/repo", {{"//host/share/f.txt", true}}},
        {"volume GUID",
         R"({"tool_name": "Write", "tool_input": {"file_path": )"
         R"("\\\\?\\Volume{0a1b2c3d-4e5f-6789-abcd-ef0123456789}\\repo\\billing\\x.py"}})",
         "C:/work/repo", {{"//./Volume{0a1b2c3d-4e5f-6789-abcd-ef0123456789}/repo/billing/x.py", true}}},
        {"long-form patch paths", R"({"tool_name": "apply_patch", "tool_input": {"command": )"
                                  R"("*** Add File: \\\\?\\UnC\\h\\s\\x.py\n)"
                                  R"(*** Add File: \\\\?\\globalroot\\device\\mup\\h\\s\\y.py\n)"
                                  R"(*** Add File: //?/Volume{0a1b2c3d-4e5f-6789-abcd-ef0123456789}/z.py\n"}})",
         "C:/work/repo",
         {{"//h/s/x.py", true}, {"//h/s/y.py", true}, {"//./Volume{0a1b2c3d-4e5f-6789-abcd-ef0123456789}/z.py", true}}},
        // "\??\" is the marker as Win32 passes it on: a share or a drive.
        {"NT form of a share", R"({"tool_name": "Write", "tool_input": {"file_path": "\\??\\UNC\\h\\s\\f.txt"}})",
         "C:/work/repo", {{"//h/s/f.txt", true}}},
        {"NT form of a drive", R"({"tool_name": "Write", "tool_input": {"file_path": "\\??\\C:\\work\\f.txt"}})",
         "D:/repo", {{"C:/work/f.txt", true}}},
        {"NT form in a patch", R"({"tool_name": "apply_patch", "tool_input": {"command": )"
                               R"("*** Add File: \\??\\UNC\\h\\s\\x.py\n*** Add File: \\??\\C:\\y.py\n"}})",
         "D:/repo", {{"//h/s/x.py", true}, {"\\??\\C:\\y.py", true}}},
        // A server named "?" stays a share, not a long form of "x".
        {"server named ?", R"({"tool_name": "Write", "tool_input": {"file_path": "\\\\?\\UNC\\?\\x"}})",
         "C:/work/repo", {{"//./UNC/?/x", true}}},
        {"volume GUID folder", R"({"tool_name": "Write", "tool_input": {"file_path": "a.py"}})",
         "//./Volume{0a1b2c3d-4e5f-6789-abcd-ef0123456789}/repo",
         {{"//./Volume{0a1b2c3d-4e5f-6789-abcd-ef0123456789}/repo/a.py", true}}},
    };
    // Each case runs in turn under its name, so a failure names the case that broke.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The event is parsed to a HookInput first; tool_call_targets then reads the tool name and
        // input from it.
        const HookInput input = parse_hook_input(parse_json(c.event));
        EXPECT_EQ(tool_call_targets(*fake, input, c.cwd), c.expected);
    }
}

// Only a whole string in decimal float syntax counts: sign, exponent and "inf" are accepted, while
// unset, empty, padded, hexadecimal or comma text falls back to the default 1.2.
TEST(HookBudget, ReadAsAWholeDecimalNumber) {
    struct Case {
        std::optional<std::string> text;
        double expected;
    };
    const std::vector<Case> cases = {
        {"0.8", 0.8},   {"2", 2.0},       {"1e-1", 0.1},  {"+1.5", 1.5},     {"0", 0.0},
        {"-1", -1.0},   {"inf", INFINITY}, {std::nullopt, 1.2}, {"", 1.2},    {"soon", 1.2},
        {" 0.8", 1.2},  {"0.8 ", 1.2},    {"\t2", 1.2},   {"0x10", 1.2},     {"0x1p-2", 1.2},
        {"1,5", 1.2},
    };
    for (const Case& c : cases) {
        // The streamed label shows the text in quotes, or "unset" for nullopt, naming the case
        // that failed.
        EXPECT_EQ(parse_hook_budget(c.text), c.expected) << (c.text ? "'" + *c.text + "'" : "unset");
    }
    // NaN is checked apart because it never compares equal, so EXPECT_EQ would fail even on a
    // correct NaN.
    EXPECT_TRUE(std::isnan(parse_hook_budget(std::string("nan"))));
}

// ---- Through the stand-in service --------------------------------------------------------------

TEST(ToolHookWithStandin, AWriteIsWarnedOnceThenCountedAsARepeatAndAReEdit) {
    QV_REQUIRE_STANDIN(standin);
    Hook h;
    h.use_standin(standin, "tool-token");
    // Write of src/app.py, which D-12 names exactly and D-9 covers by its folder src/.
    const std::string write = h.write_event(h.shop + "/src/app.py");

    // A first write in the session yields output.
    EXPECT_FALSE(h.answer(write).is_null());
    // The exact bytes: systemMessage before hookSpecificOutput, the decisions listed in index
    // order, one newline at the end.
    EXPECT_EQ(h.fake.output(),
              R"j({"systemMessage": "Quorvanel: 2 decisions on src/app.py (D-12, D-9)", "hookSpecificOutput": )j"
              R"j({"hookEventName": "PostToolUse", "additionalContext": "Quorvanel )j" "\xC2\xB7" R"j( src/app.py: D-12, D-9"}})j"
              "\n");
    // The "edit_warnings" control returns every request the service has recorded, with its token
    // and body.
    const auto recorded = testing::standin_control(standin, "edit_warnings", JsonValue(JsonObject{}));
    ASSERT_TRUE(recorded.has_value());
    // The body carries both matches in index order, 12 as "exact" and 9 as "folder" with their
    // anchors, presence false because src/app.py is not in the index's presence list, and the
    // moment "after_edit".
    EXPECT_EQ(json_dumps_compact(*recorded),
              json_dumps_compact(parse_json(
                  R"({"requests": [{"token": "tool-token", "body": {"repository": "github.com/acme/shop",)"
                  R"( "tool": "Write", "session_id": "session-1", "agent": "claude_code", "files": [)"
                  R"({"path": "src/app.py", "moment": "after_edit", "matches": [)"
                  R"({"number": 12, "kind": "exact", "anchor": "src/app.py"},)"
                  R"( {"number": 9, "kind": "folder", "anchor": "src/"}], "in_context": [], "presence": false,)"
                  R"( "ranges": []}], "detail": "references"}}]})")));
    // What was shown is in the ledger, with the service's warning id.
    const JsonValue entry = parse_json(h.ledger_entry("src/app.py"));
    // Both decisions were shown, in the order the answer listed them.
    EXPECT_EQ(json_dumps_compact(*json_object_get(entry.as_object(), "shown")), "[12, 9]");
    EXPECT_NE(member_text(entry, "warning_id"), "<none>");

    // The same write again says nothing: one repeat, one re-edit.
    EXPECT_TRUE(h.answer(write).is_null());
    // Both writes count as checked and matched, and the second as one repeat.
    EXPECT_EQ(h.counter_text(), R"({"edits_checked": 2, "edits_matched": 2, "repeats": 1})");
    const JsonObject record = h.counters();
    const JsonValue* reedited = json_object_get(record, "reedited");
    ASSERT_NE(reedited, nullptr);
    // The re-edited list holds the warning id that the first write recorded.
    EXPECT_EQ(json_dumps_compact(*reedited), "[" + json_dumps_compact(*json_object_get(entry.as_object(), "warning_id")) + "]");
    // Still one timed fetch and one request: the repeat sends no request to the service.
    EXPECT_EQ(h.fetch_ms().size(), 1u);
    EXPECT_EQ(standin.requests().size(), 1u);
}

TEST(ToolHookWithStandin, FilesOfTwoRepositoriesGiveTwoRequestsInFileOrder) {
    QV_REQUIRE_STANDIN(standin);
    Hook h;
    h.use_standin(standin, "tool-token");
    // tools first, then two files of shop: two requests, the second with both.
    const JsonValue answer =
        h.answer(h.patch_event({h.tools + "/src/app.py", h.shop + "/src/other.py", h.shop + "/src/app.py"}));
    // One message per file in file order, joined with " · "-style separators, so src/app.py
    // appears twice, once for each repository.
    EXPECT_EQ(member_text(answer, "systemMessage"),
              "Quorvanel: 2 decisions on src/app.py (D-12, D-9) \xC2\xB7 Quorvanel: 1 decision on src/other.py (D-9)"
              " \xC2\xB7 Quorvanel: 2 decisions on src/app.py (D-12, D-9)");
    // The contexts follow the same order, separated by blank lines.
    EXPECT_EQ(additional_context(answer),
              "Quorvanel \xC2\xB7 src/app.py: D-12, D-9\n\nQuorvanel \xC2\xB7 src/other.py: D-9\n\n"
              "Quorvanel \xC2\xB7 src/app.py: D-12, D-9");
    const auto recorded = testing::standin_control(standin, "edit_warnings", JsonValue(JsonObject{}));
    ASSERT_TRUE(recorded.has_value());
    const JsonArray& requests = json_object_get(recorded->as_object(), "requests")->as_array();
    // Two requests, one per repository, even though three files were named.
    ASSERT_EQ(requests.size(), 2u);
    std::vector<std::string> seen;
    for (const JsonValue& request : requests) {
        const JsonValue& body = *json_object_get(request.as_object(), "body");
        std::string line = member_text(body, "repository") + ":";
        for (const JsonValue& file : json_object_get(body.as_object(), "files")->as_array()) {
            line += " " + member_text(file, "path");
        }
        seen.push_back(line);
    }
    // The tools request goes first since its file came first; both shop files travel in one
    // request, in patch order.
    EXPECT_EQ(seen, (std::vector<std::string>{"github.com/acme/tools: src/app.py",
                                              "github.com/acme/shop: src/other.py src/app.py"}));
    // One timed fetch per repository.
    EXPECT_EQ(h.fetch_ms(kShop).size(), 1u);
    EXPECT_EQ(h.fetch_ms(kTools).size(), 1u);
}

// Each case scripts the service's answer to the warnings endpoint and checks how the hook renders
// and counts it.
TEST(ToolHookWithStandin, EveryOtherStatusOfTheServiceAndItsTimeOut) {
    QV_REQUIRE_STANDIN(standin);
    struct Case {
        testing::StandinAnswer scripted;
        // The reason expected in the local rendering, or null when the run is to give no output at
        // all.
        const char* reason;  // in the local rendering; null: no answer at all
        const char* counters;
    };
    const std::vector<Case> cases = {
        {testing::StandinAnswer::json(503, parse_json(R"({"message": "busy"})")), "the server answered with an error",
         R"({"edits_checked": 1, "edits_matched": 1, "errors": 1, "local_warnings": 1})"},
        {testing::StandinAnswer::text(200, "not json", "text/plain"), "the server answered with an error",
         R"({"edits_checked": 1, "edits_matched": 1, "errors": 1, "local_warnings": 1})"},
        {testing::StandinAnswer::json(404, parse_json("{}")), nullptr, R"({"edits_checked": 1, "edits_matched": 1})"},
        {[] {
             // The 4.0 s delay exceeds the 2.0 s timeout the request carries, so the run counts a
             // timeout and falls back to the local index.
             auto slow = testing::StandinAnswer::json(200, parse_json("{}"));
             slow.delay = 4.0;
             return slow;
         }(),
         "the server did not answer in time",
         R"({"edits_checked": 1, "edits_matched": 1, "timeouts": 1, "local_warnings": 1})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.counters);
        // Clears recorded requests and scripts left by the previous case.
        ASSERT_TRUE(standin.reset());
        Hook h;
        h.use_standin(standin, "tool-token");
        // The scripted answer replaces the normal one for this endpoint only.
        ASSERT_TRUE(standin.script("/api/v1/edit_warnings", {c.scripted}));
        const JsonValue answer = h.answer(h.write_event(h.shop + "/src/app.py"));
        if (c.reason == nullptr) {
            EXPECT_TRUE(answer.is_null());
        } else {
            EXPECT_NE(additional_context(answer).find(std::string("(from the local index; ") + c.reason + ")"),
                      std::string::npos)
                << additional_context(answer);
        }
        EXPECT_EQ(h.counter_text(), c.counters);
        // Every outcome, failure or not, leaves exactly one timed fetch.
        EXPECT_EQ(h.fetch_ms().size(), 1u);
    }
}

// ---- The outcome of the request, scripted --------------------------------------------------------

TEST(ToolHook, EachOutcomeOfTheRequestCountsAndAnswersAsItShould) {
    struct Case {
        const char* name;
        ApiResult result;
        // A piece of the answer's context; empty: the run says nothing.
        std::string context;
        // Counters as compact text, compared whole so an extra counter also fails the case.
        const char* counters;
        // The breaker file afterwards, compact ("{}" when absent or emptied).
        const char* breaker;
    };
    // Prefix of the local rendering's context; each reason follows it and ends with ")".
    const std::string local = "(from the local index; ";
    // Timeouts and unreachable servers leave the breaker file untouched, as do 403 and 302; only
    // the invalid-JSON error and 503 add a failure. 200 and 201 pass the service text through,
    // while 400, 404 and empty or non-object bodies say nothing.
    const std::vector<Case> cases = {
        {"timed out", unexpected(CommandError{CommandErrorKind::TimedOut, "Could not reach x: timed out"}),
         local + "the server did not answer in time)",
         R"({"edits_checked": 1, "edits_matched": 1, "timeouts": 1, "local_warnings": 1})", "{}"},
        {"invalid JSON", unexpected(CommandError{CommandErrorKind::Error, "Quorvanel answered HTTP 200 with invalid JSON"}),
         local + "the server answered with an error)",
         R"({"edits_checked": 1, "edits_matched": 1, "errors": 1, "local_warnings": 1})", R"({"failures": 1})"},
        {"no connection", unexpected(CommandError{CommandErrorKind::ClientError, "Could not reach x: refused"}),
         local + "the client could not reach the server)",
         R"({"edits_checked": 1, "edits_matched": 1, "errors": 1, "local_warnings": 1})", "{}"},
        {"200", ApiResponse{200, warnings_answer({{"src/app.py", "From the service."}})}, "From the service.",
         R"({"edits_checked": 1, "edits_matched": 1})", "{}"},
        {"201", ApiResponse{201, warnings_answer({{"src/app.py", "Created."}})}, "Created.",
         R"({"edits_checked": 1, "edits_matched": 1})", "{}"},
        {"200 without warnings", ApiResponse{200, parse_json(R"({"warnings": []})")}, "",
         R"({"edits_checked": 1, "edits_matched": 1})", "{}"},
        {"200 not an object", ApiResponse{200, parse_json("[1]")}, "", R"({"edits_checked": 1, "edits_matched": 1})",
         "{}"},
        {"400", ApiResponse{400, parse_json("{}")}, "", R"({"edits_checked": 1, "edits_matched": 1})", "{}"},
        {"404", ApiResponse{404, parse_json("{}")}, "", R"({"edits_checked": 1, "edits_matched": 1})", "{}"},
        {"403", ApiResponse{403, parse_json("{}")}, local + "the server answered with an error)",
         R"({"edits_checked": 1, "edits_matched": 1, "errors": 1, "local_warnings": 1})", "{}"},
        {"302", ApiResponse{302, parse_json("{}")}, local + "the server answered with an error)",
         R"({"edits_checked": 1, "edits_matched": 1, "errors": 1, "local_warnings": 1})", "{}"},
        {"503", ApiResponse{503, parse_json("{}")}, local + "the server answered with an error)",
         R"({"edits_checked": 1, "edits_matched": 1, "errors": 1, "local_warnings": 1})", R"({"failures": 1})"},
    };
    // A fresh Hook per case keeps the counters and breaker files of one case out of the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Hook h;
        // Queues the one result the next request receives.
        h.fake.add_result(c.result);
        const JsonValue answer = h.answer(h.write_event(h.shop + "/src/app.py"));
        ASSERT_EQ(h.fake.requests().size(), 1u);
        EXPECT_EQ(h.fake.requests()[0].path, "/api/v1/edit_warnings");
        EXPECT_EQ(h.fake.requests()[0].method, "POST");
        EXPECT_EQ(h.fake.requests()[0].token, std::optional<std::string>("t1"));
        // Every warnings request carries a 2.0 s timeout.
        EXPECT_DOUBLE_EQ(h.fake.requests()[0].options.timeout, 2.0);
        if (c.context.empty()) {
            EXPECT_TRUE(answer.is_null()) << json_dumps_compact(answer);
        } else {
            EXPECT_NE(additional_context(answer).find(c.context), std::string::npos) << additional_context(answer);
            EXPECT_EQ(event_name(answer), "PostToolUse");
        }
        EXPECT_EQ(h.counter_text(), c.counters);
        EXPECT_EQ(h.fetch_ms().size(), 1u);
        // "until" depends on the clock reading at failure time, so it is removed before the rest
        // is compared.
        JsonObject breaker = read_json_object_file(h.fake.state_path("edit_breaker.json"));
        json_object_remove(breaker, "until");
        EXPECT_EQ(json_dumps_compact(JsonValue(breaker)), c.breaker);
    }
}

TEST(ToolHook, AServiceWarningIsRecordedOnlyAfterTheAnswerIsOut) {
    Hook h;
    h.fake.add_response(200, warnings_answer({{"src/app.py", "From the service."}}));
    const JsonValue answer = h.answer(h.write_event(h.shop + "/src/app.py"));
    // The systemMessage is built from the local index (both decisions) even when the context comes
    // from the service.
    EXPECT_EQ(member_text(answer, "systemMessage"), "Quorvanel: 2 decisions on src/app.py (D-12, D-9)");
    const JsonValue entry = parse_json(h.ledger_entry("src/app.py"));
    // The ledger keeps the service's own id from warnings_answer, "w-src/app.py".
    EXPECT_EQ(member_text(entry, "warning_id"), "w-src/app.py");
    EXPECT_EQ(member_text(entry, "moment"), "after_edit");

    // A lost answer records nothing: the next call says it again.
    Hook lost;
    lost.fake.add_response(200, warnings_answer({{"src/app.py", "From the service."}}));
    // The output is broken before the run, so the answer can never be delivered.
    lost.break_output();
    auto ran = lost.run(lost.write_event(lost.shop + "/src/app.py"));
    // The run fails with the delivery error and records nothing, so a later call says it all
    // again.
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().message, "Could not deliver hook output.");
    EXPECT_EQ(lost.ledger_entry("src/app.py"), "<none>");
}

TEST(ToolHook, TheSignedOutNoticeIsGivenOncePerSessionAndOnlyWhenDelivered) {
    Hook h;
    // 401 marks the device as signed out.
    h.fake.add_response(401, parse_json("{}"));
    const JsonValue first = h.answer(h.write_event(h.shop + "/src/app.py"));
    // The notice is a systemMessage alone, with no hookSpecificOutput.
    EXPECT_EQ(json_dumps_compact(first),
              R"({"systemMessage": "Quorvanel: this device is signed out; run quorvanel init to get decision warnings."})");
    EXPECT_TRUE(h.signed_out_said());
    // A 401 counts as neither an error nor a local warning.
    EXPECT_EQ(h.counter_text(), R"({"edits_checked": 1, "edits_matched": 1})");

    // Another file, another 401: nothing more.
    h.fake.add_response(401, parse_json("{}"));
    // The second 401 is still requested (two requests in all) but gives no output, since the
    // notice was already said in this session.
    EXPECT_TRUE(h.answer(h.write_event(h.shop + "/src/other.py")).is_null());
    EXPECT_EQ(h.fake.requests().size(), 2u);

    // When the notice cannot be written it stays unsaid.
    Hook lost;
    lost.fake.add_response(401, parse_json("{}"));
    lost.break_output();
    EXPECT_FALSE(lost.run(lost.write_event(lost.shop + "/src/app.py")).has_value());
    // With the output broken the flag stays unset, so the next delivered run may still give the
    // notice.
    EXPECT_FALSE(lost.signed_out_said());
}

TEST(ToolHook, WarningsTheAnswerCannotUseSayNothing) {
    struct Case {
        const char* name;
        const char* element;
    };
    // Each element follows an "x" that is not an object, so neither the string nor the flawed
    // warning may produce output or a ledger entry.
    const std::vector<Case> cases = {
        {"error member beside a text", R"({"path": "src/app.py", "text": "T", "warning": {"id": "w"}, "error": null})"},
        {"text not a string", R"({"path": "src/app.py", "text": 5, "warning": {"id": "w"}})"},
        {"warning not an object", R"({"path": "src/app.py", "text": "T", "warning": [1]})"},
        {"empty text with a warning object", R"({"path": "src/app.py", "text": "", "warning": {"id": "w"}})"},
        {"another path", R"({"path": "src/other.py", "text": "T", "warning": {"id": "w"}})"},
        {"path not a string", R"({"path": 1, "text": "T", "warning": {"id": "w"}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Hook h;
        // The service's answer holds the two elements, the string first and the case's element
        // after it.
        h.fake.add_response(200, parse_json(std::string(R"({"warnings": ["x", )") + c.element + "]}"));
        EXPECT_TRUE(h.answer(h.write_event(h.shop + "/src/app.py")).is_null());
        EXPECT_EQ(h.ledger_entry("src/app.py"), "<none>");
    }
}

TEST(ToolHook, AnEmptyTextWithoutWarningRecordsTheFileAtOnceEvenWhenTheAnswerIsLost) {
    // src/news.py is in the index's presence list and under D-9.
    Hook h;
    // An empty text with a null warning means nothing to show, yet the file is recorded as
    // examined.
    h.fake.add_response(200, parse_json(R"({"warnings": [{"path": "src/news.py", "text": "", "warning": null}]})"));
    h.break_output();
    // The run succeeds despite the broken output because it has nothing to write.
    EXPECT_TRUE(h.run(h.write_event(h.shop + "/src/news.py")).has_value());
    const JsonValue entry = parse_json(h.ledger_entry("src/news.py"));
    EXPECT_EQ(member_text(entry, "moment"), "after_edit");
    // Presence is true because src/news.py is in the index's presence list; numbers [9] because
    // only D-9's folder covers it.
    EXPECT_EQ(json_dumps_compact(*json_object_get(entry.as_object(), "presence")), "true");
    EXPECT_EQ(json_dumps_compact(*json_object_get(entry.as_object(), "numbers")), "[9]");
}

// Each case blocks or allows the warnings request through the budget, the breaker file or the
// thread deadline, and checks the local rendering when it is blocked.
TEST(ToolHook, ASpentBudgetAnOpenBreakerOrAnEndingDeadlineRenderLocallyWithoutARequest) {
    struct Case {
        const char* name;
        std::optional<std::string> budget;
        std::optional<std::string> breaker_until;  // JSON text
        // Seconds left before the thread's deadline (negative: passed); none: no deadline.
        std::optional<double> deadline_left_s;
        bool asked;
        const char* reason_counter;
        const char* reason;
    };
    // An "until" 30 s after kNow keeps the breaker open at the Hook's clock.
    const std::string soon = py_float_repr_json(kNow + 30.0);
    // Budget "0" and "-1" are spent before the request; text that is not a number falls back to
    // the default and asks, and NaN too asks. The breaker's "until" is read even as a padded
    // string, and kNow - 1 counts as closed. A deadline 20 ms away is too short to ask.
    const std::vector<Case> cases = {
        {"budget 0", "0", std::nullopt, std::nullopt, false, "late", "this hook ran out of time"},
        {"negative budget", "-1", std::nullopt, std::nullopt, false, "late", "this hook ran out of time"},
        {"budget not a number", "soon", std::nullopt, std::nullopt, true, nullptr, nullptr},
        {"empty budget", "", std::nullopt, std::nullopt, true, nullptr, nullptr},
        {"budget nan", "nan", std::nullopt, std::nullopt, true, nullptr, nullptr},
        {"breaker open", std::nullopt, soon, std::nullopt, false, "breaker_skips",
         "the server failed a moment ago and is not asked again yet"},
        {"breaker open, until a padded string", std::nullopt, "\"  " + soon + " \"", std::nullopt, false, "breaker_skips",
         "the server failed a moment ago and is not asked again yet"},
        {"breaker closed again", std::nullopt, py_float_repr_json(kNow - 1.0), std::nullopt, true, nullptr, nullptr},
        {"deadline passed", std::nullopt, std::nullopt, -1.0, false, "late",
         "this hook ran out of time"},
        {"deadline in 20 ms", std::nullopt, std::nullopt, 0.02, false, "late", "this hook ran out of time"},
        {"deadline in 60 s", std::nullopt, std::nullopt, 60.0, true, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Hook h;
        // Overrides the 60 s budget set by the constructor.
        if (c.budget) env_set(*h.fake, "QUORVANEL_HOOK_BUDGET", *c.budget);
        if (c.breaker_until) {
            ASSERT_TRUE(write_json_file_atomic(h.fake.state_path("edit_breaker.json"),
                                               parse_json(R"({"failures": 0, "until": )" + *c.breaker_until + "}")));
        }
        // The thread deadline is saved here and restored right after the run, so later cases on
        // this thread keep the old one.
        std::optional<SteadyTime> previous = thread_deadline();
        if (c.deadline_left_s) {
            // Seconds as a double become a steady-clock duration added to the current time.
            set_thread_deadline(SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                                         std::chrono::duration<double>(*c.deadline_left_s)));
        }
        // Queued in every case; when the request is skipped the response simply goes unused.
        h.fake.add_response(200, warnings_answer({{"src/app.py", "From the service."}}));
        const JsonValue answer = h.answer(h.write_event(h.shop + "/src/app.py"));
        set_thread_deadline(previous);

        // No request and no timed fetch when the budget, breaker or deadline blocks it.
        EXPECT_EQ(h.fake.requests().size(), c.asked ? 1u : 0u);
        EXPECT_EQ(h.fetch_ms().size(), c.asked ? 1u : 0u);
        if (c.asked) {
            EXPECT_EQ(additional_context(answer), "From the service.");
            continue;
        }
        EXPECT_NE(additional_context(answer).find(std::string("(from the local index; ") + c.reason + ")"),
                  std::string::npos)
            << additional_context(answer);
        // The local rendering adds "; from the local index" inside the parentheses of the
        // systemMessage.
        EXPECT_EQ(member_text(answer, "systemMessage"),
                  "Quorvanel: 2 decisions on src/app.py (D-12, D-9; from the local index)");
        const JsonObject record = h.counters();
        const JsonValue* named = json_object_get(record, "counters");
        ASSERT_NE(named, nullptr);
        // The counter named for the reason, "late" or "breaker_skips", is 1.
        EXPECT_EQ(json_as_int(json_object_get(named->as_object(), c.reason_counter)), 1);
        // The local rendering records the file as examined, not its decisions as shown.
        const JsonValue entry = parse_json(h.ledger_entry("src/app.py"));
        // The entry exists, with no "shown" member.
        EXPECT_EQ(json_object_get(entry.as_object(), "shown"), nullptr);
    }
}

TEST(ToolHook, AWallClockStepNeitherSpendsTheBudgetNorEntersTheRequestTime) {
    // Every reading of the wall clock lies 100 s after the one before: the
    // budget and the request's time are measured on the monotonic clock.
    Hook h;
    // Each wall reading lies 100 s after the last, so a time taken from wall readings would be at
    // least 100 000 ms.
    h.epoch_step = 100.0;
    h.fake.add_response(200, warnings_answer({{"src/app.py", "From the service."}}));
    const JsonValue answer = h.answer(h.write_event(h.shop + "/src/app.py"));
    EXPECT_EQ(h.fake.requests().size(), 1u);
    EXPECT_EQ(additional_context(answer), "From the service.");
    const std::vector<std::int64_t> fetched = h.fetch_ms();
    ASSERT_EQ(fetched.size(), 1u);
    // A fetch time from 0 up to 60 s proves it was measured on the steady clock.
    EXPECT_GE(fetched[0], 0);
    EXPECT_LT(fetched[0], 60'000);
}

TEST(ToolHook, APreToolEventWithoutTheCodexFlagAnswersWithPreToolUseContext) {
    Hook h;
    h.fake.add_response(200, warnings_answer({{"src/app.py", "Before you write."}}));
    // The second argument makes this a pre-tool run without the codex_agent flag.
    const JsonValue answer = h.answer(h.write_event(h.shop + "/src/app.py"), true);
    EXPECT_EQ(event_name(answer), "PreToolUse");
    EXPECT_EQ(additional_context(answer), "Before you write.");
    ASSERT_EQ(h.fake.requests().size(), 1u);
    const JsonValue& body = *h.fake.requests()[0].body;
    // The file's moment is "before_edit", and the agent stays "claude_code".
    EXPECT_EQ(member_text(json_object_get(body.as_object(), "files")->as_array()[0], "moment"), "before_edit");
    EXPECT_EQ(member_text(body, "agent"), "claude_code");
}

TEST(ToolHook, ACodexPostToolEventNamesTheAgentAndReadsTheDefaultFolder) {
    // A Read without cwd: the relative path is joined to the working folder.
    Hook h;
    // The event carries no cwd, so the relative path is joined to this working folder.
    h.fake->working_folder = h.shop;
    h.fake->codex_agent = true;
    h.fake.add_response(200, warnings_answer({{"src/other.py", "Read this."}}));
    // A Read of src/other.py, matched by D-9's folder.
    const JsonValue answer = h.answer(h.event("Read", R"({"file_path": "src/other.py"})"));
    EXPECT_EQ(additional_context(answer), "Read this.");
    ASSERT_EQ(h.fake.requests().size(), 1u);
    const JsonValue& body = *h.fake.requests()[0].body;
    EXPECT_EQ(member_text(body, "agent"), "codex");
    EXPECT_EQ(member_text(body, "tool"), "Read");
    // For a Read the file's moment is "read".
    EXPECT_EQ(member_text(json_object_get(body.as_object(), "files")->as_array()[0], "moment"), "read");
}

TEST(ToolHook, EventsWithNothingToCheckEndWithoutOutputOrRequest) {
    Hook h;
    const std::string app = json_dumps_compact(json_string(h.shop + "/src/app.py"));
    // In turn: not an object, no session id, an empty one, no tool name, no path, a tool with no
    // targets, and lib/free.py, which no decision or presence entry names.
    const std::vector<std::string> events = {
        "[]",
        R"({"tool_name": "Write", "tool_input": {"file_path": )" + app + "}}",
        R"({"session_id": "", "tool_name": "Write", "tool_input": {"file_path": )" + app + "}}",
        R"({"session_id": "s", "tool_input": {"file_path": )" + app + "}}",
        R"({"session_id": "s", "tool_name": "Write", "tool_input": {}})",
        R"({"session_id": "s", "tool_name": "Glob", "tool_input": {"file_path": )" + app + "}}",
        // No decision and no presence on lib/free.py.
        R"({"session_id": "s", "tool_name": "Write", "tool_input": {"file_path": )" +
            json_dumps_compact(json_string(h.shop + "/lib/free.py")) + "}}",
    };
    for (const std::string& event : events) {
        SCOPED_TRACE(event);
        EXPECT_TRUE(h.answer(event).is_null());
    }
    // Not one of these events sent a request.
    EXPECT_TRUE(h.fake.requests().empty());

    // lib/free.py was examined and counted.
    EXPECT_EQ(h.counter_text(), R"({"edits_checked": 1})");

    // Without a sign-in nothing is even examined.
    std::filesystem::remove(std::filesystem::path(h.fake.config_path()));
    EXPECT_TRUE(h.answer(h.write_event(h.shop + "/src/app.py")).is_null());
    EXPECT_EQ(h.counter_text(), R"({"edits_checked": 1})");
}

TEST(ToolHook, FiftyCallsAgainstAStoppedServiceStartOneSyncUntilAMinuteHasPassed) {
    Hook h;
    // Both indexes are stale, so every call wants a refresh, and nothing
    // answers: every request fails as against a closed port.
    h.epoch = kNow + 1000.0;
    // Each started sync runs in-process once the hook is done, as the
    // started child would (a hook holds the index open while it runs).
    std::vector<std::vector<std::string>> started;
    // How many recorded sync starts have run in-process so far.
    std::size_t synced = 0;
    // Records each background start and returns success without running it; the hook lambda runs
    // it afterwards.
    h.fake->spawn_background = [&](SystemContext&, const std::vector<std::string>& arguments)
        -> Expected<void, std::string> {
        started.push_back(arguments);
        return {};
    };
    // One hook call, then each newly started sync run in-process in start order, as a detached
    // child would run after the hook.
    const auto hook = [&](const std::string& file) {
        (void)h.run(h.write_event(file));
        for (; synced < started.size(); ++synced) {
            const std::vector<std::string>& arguments = started[synced];
            AnchorsSyncOptions options;
            // Arguments come as ["anchors", "sync", "--remote", X, "--cwd", Y]; pairs are read
            // from index 2, and i + 1 < size guards the value.
            for (std::size_t i = 2; i + 1 < arguments.size(); i += 2) {
                if (arguments[i] == "--remote") options.remote = arguments[i + 1];
                if (arguments[i] == "--cwd") options.cwd = arguments[i + 1];
            }
            (void)run_anchors_sync(*h.fake, options, h.clock);
        }
    };
    // Fifty writes in the same second.
    for (int call = 0; call < 50; ++call) hook(h.shop + "/src/other.py");
    // Only the first call starts a sync; the mark it leaves holds back the other 49.
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0], (std::vector<std::string>{"anchors", "sync", "--remote", kShop, "--cwd", h.shop}));
    std::size_t failures = 0;
    // Counts log lines with the failure event; one failed sync writes one.
    for (const std::string& line : testing::client_log_events(h.fake.state_dir())) {
        failures += line.find(" anchors_refresh_failed ") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(failures, 1u);

    // The other repository is not held back by this one's failure.
    hook(h.tools + "/src/app.py");
    ASSERT_EQ(started.size(), 2u);
    // started[1][3] is the value after "--remote": the tools repository.
    EXPECT_EQ(started[1][3], kTools);

    // 59 seconds on, still none; after a minute the next call tries again.
    h.epoch += 59.0;
    hook(h.shop + "/src/other.py");
    EXPECT_EQ(started.size(), 2u);
    h.epoch += 1.0;
    hook(h.shop + "/src/other.py");
    EXPECT_EQ(started.size(), 3u);

    // Once the service answers, the mark is gone with the first fetch and
    // the fresh index needs no sync for a while.
    h.fake.set_request_handler([](const testing::RecordedRequest& request) -> ApiResult {
        if (request.path.starts_with("/api/v1/repository/anchors")) {
            return ApiResponse{200, parse_json(R"({"captured": true, "decisions": []})")};
        }
        return ApiResponse{200, JsonValue(JsonObject())};
    });
    // 61 s on, the failure window is over and a sync starts.
    h.epoch += 61.0;
    hook(h.shop + "/src/other.py");
    EXPECT_EQ(started.size(), 4u);
    // The successful sync removed the refresh-failure mark from shop's record.
    EXPECT_EQ(json_object_get(h.counters(), refresh_failed_key), nullptr);
    // The index just fetched is fresh, so no further sync starts.
    hook(h.shop + "/src/other.py");
    EXPECT_EQ(started.size(), 4u);
}

TEST(ToolHook, ACodexPreToolEventRefusedByThePreEditCheckWritesOnlyTheRefusal) {
    struct Case {
        const char* name;
        std::vector<std::string> files;
        std::optional<ApiResponse> pre_edit_answer;
        std::string_view reason;
    };
    // Four files are refused without asking the check; a single file gets a 500 from the check and
    // is refused as unavailable.
    const std::vector<Case> cases = {
        {"four files", {"src/app.py", "src/other.py", "src/news.py", "lib/free.py"}, std::nullopt,
         pre_edit_too_many_files_text},
        {"the check failing", {"src/app.py"}, ApiResponse{500, parse_json("{}")}, pre_edit_unavailable_text},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Hook h;
        // Turns the pre-edit policy on for shop only.
        h.save_indexes(R"({"enabled": true})");
        h.fake->codex_agent = true;
        if (c.pre_edit_answer) h.fake.add_response(c.pre_edit_answer->status, c.pre_edit_answer->body);
        std::vector<std::string> paths;
        for (const std::string& file : c.files) paths.push_back(h.shop + "/" + file);
        auto ran = h.run(h.patch_event(paths), true);
        ASSERT_TRUE(ran.has_value()) << ran.error().message;
        // The output is exactly the denial for the case's reason, nothing more.
        EXPECT_EQ(h.fake.output(), pre_tool_denial_output_json(c.reason) + "\n");
        // A refusal never goes on to a warnings request.
        for (const auto& request : h.fake.requests()) EXPECT_NE(request.path, "/api/v1/edit_warnings");
        EXPECT_EQ(h.fake.requests().size(), c.pre_edit_answer ? 1u : 0u);
        // A refused call counts nothing.
        EXPECT_EQ(h.counter_text(), "{}");
    }

    // The same four files as a post-tool event are examined, three of them.
    Hook post;
    post.save_indexes(R"({"enabled": true})");
    post.fake->codex_agent = true;
    post.fake.add_response(200, parse_json(R"({"warnings": []})"));
    // The same kind of event after the call is not refused and gives no output, since the answer
    // holds no warnings.
    EXPECT_TRUE(post.answer(post.patch_event({post.shop + "/src/app.py", post.shop + "/src/other.py",
                                              post.shop + "/lib/free.py", post.shop + "/src/news.py"}))
                    .is_null());
    // Three of the four files count as checked and two as matched.
    EXPECT_EQ(post.counter_text(), R"({"edits_checked": 3, "edits_matched": 2})");
}

// A write on another machine: the Codex pre-tool event is refused under the
// enabled policy, the post-tool event warns about the local file alone, and
// each run logs the skipped file once, however many there are.
TEST(ToolHook, FilesOnAnotherMachineAreRefusedBeforeAndPassedOverAfterAndLoggedOnce) {
    // The session field of the skip log: the first 16 hex digits of the SHA-256 of the first eight
    // characters of the session id.
    const std::string session_digest = sha256_hex(std::string(kSession).substr(0, 8)).substr(0, 16);
    Hook h;
    h.save_indexes(R"({"enabled": true})");
    h.fake->codex_agent = true;
    // Two network paths and one local shop file in one patch.
    const std::string event = h.patch_event({"//host/share/a.py", h.shop + "/src/app.py", "//host/share/b.py"});
    auto ran = h.run(event, true);
    ASSERT_TRUE(ran.has_value()) << ran.error().message;
    // A pre-tool run with any file it cannot judge is refused as unavailable, without a request.
    EXPECT_EQ(h.fake.output(), pre_tool_denial_output_json(pre_edit_unavailable_text) + "\n");
    EXPECT_TRUE(h.fake.requests().empty());

    h.fake.add_response(200, parse_json(R"({"warnings": []})"));
    EXPECT_TRUE(h.answer(event).is_null());
    // After the call only the local file is sent.
    ASSERT_EQ(h.fake.requests().size(), 1u);
    const JsonArray& files = json_object_get(h.fake.requests()[0].body->as_object(), "files")->as_array();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(json_object_get(files[0].as_object(), "path")->as_string(), "src/app.py");

    // Reading a file there before the call skips nothing; after it, it does.
    const std::string read = h.event("Read", R"({"file_path": "//host/share/c.py"})");
    // A Read before the call neither refuses nor logs; after the call the network file is skipped
    // and logged.
    EXPECT_TRUE(h.answer(read, true).is_null());
    EXPECT_TRUE(h.answer(read).is_null());

    const std::string skipped = "safe-v1 skip agent=codex session=" + session_digest + " event=";
    // Three lines: one for the refused patch, one for the patch after the call though it named two
    // network files, and one for the Read after the call.
    EXPECT_EQ(testing::client_log_events(h.fake.state_dir()),
              (std::vector<std::string>{skipped + "pre-tool reason=network_path", skipped + "tool reason=network_path",
                                        skipped + "tool reason=network_path"}));
}

// "cd '<folder of path>' <before><file name><after>".
std::string cd_then(const std::string& path, const std::string& before, const std::string& after) {
    // Splits at the last slash or backslash: for "//host/share/f.txt", "&& echo 1 > '" and "'" it
    // gives "cd '//host/share' && echo 1 > 'f.txt'".
    const std::size_t slash = path.find_last_of("\\/");
    return "cd '" + path.substr(0, slash) + "' " + before + path.substr(slash + 1) + after;
}

// Every spelling of a file on another machine is refused under the enabled
// policy before the call and passed over after it, however the tool names it,
// with the one log line of such files each time; nothing is looked up or
// asked. A file named through its volume's GUID is never looked up either, so
// it is refused as one the check cannot judge, but it names no other machine.
TEST(ToolHook, EveryFormOfAFileOnAnotherMachineIsRefusedUnderAnEnabledPolicy) {
    const std::string session_digest = sha256_hex(std::string(kSession).substr(0, 8)).substr(0, 16);
    const std::string skipped = "safe-v1 skip agent=codex session=" + session_digest + " event=";
    const std::string reason = " reason=network_path";
    // The one form that names a volume by GUID instead of a machine; its network flag below is
    // false.
    const std::string volume = "\\\\?\\Volume{0a1b2c3d-4e5f-6789-abcd-ef0123456789}\\repo\\billing\\x.py";
    struct Form {
        std::string path;
        bool network;
    };
    // Each spelling with a flag for whether the skip log names it as a network path; all are
    // refused.
    const std::vector<Form> forms = {
        {"\\\\host\\share\\f.txt", true},
        {"//host/share/f.txt", true},
        {"\\\\?\\UNC\\host\\share\\f.txt", true},
        {"\\\\?\\unc\\host\\share\\f.txt", true},
        {"//?/uNc/host/share/f.txt", true},
        {"\\\\?\\GLOBALROOT\\Device\\Mup\\host\\share\\f.txt", true},
        {"//?/globalroot/device/mup/host/share/f.txt", true},
        {"\\\\.\\UNC\\host\\share\\f.txt", true},
        {"//./unc/host/share/f.txt", true},
        // Administrative and hidden shares, whose names end in "$".
        {"\\\\host\\c$\\f.txt", true},
        {"//host/ADMIN$/f.txt", true},
        {"\\\\?\\UNC\\host\\c$\\f.txt", true},
        // The global root's "??" folder, and the NT form "\??\" itself.
        {"\\\\?\\GLOBALROOT\\??\\UNC\\host\\share\\f.txt", true},
        {"\\??\\UNC\\host\\share\\f.txt", true},
        // A server named "?".
        {"\\\\?\\UNC\\?\\x", true},
        {"\\\\?\\GLOBALROOT\\Device\\Mup\\?\\x", true},
        {volume, false},
    };
    // The event of each tool that writes the file.
    const std::vector<std::pair<std::string, std::function<std::string(Hook&, const std::string&)>>> tools = {
        {"Write", [](Hook& h, const std::string& path) { return h.write_event(path); }},
        {"apply_patch", [](Hook& h, const std::string& path) { return h.patch_event({path}); }},
        {"Bash redirect", [](Hook& h, const std::string& path) { return h.bash_event("echo 1 > '" + path + "'"); }},
        {"Bash sed", [](Hook& h, const std::string& path) { return h.bash_event("sed -i s/1/2/ '" + path + "'"); }},
        // A cd into the file's folder, then the file's bare name.
        {"Bash cd, redirect",
         [](Hook& h, const std::string& path) { return h.bash_event(cd_then(path, "&& echo 1 > '", "'")); }},
        {"Bash cd, tee", [](Hook& h, const std::string& path) { return h.bash_event(cd_then(path, "; tee '", "'")); }},
        {"Bash cd, sed",
         [](Hook& h, const std::string& path) { return h.bash_event(cd_then(path, "&& sed -i s/1/2/ '", "'")); }},
    };
    // Every form meets every tool, seventeen forms by seven tools, each on a fresh Hook.
    for (const Form& form : forms) {
        for (const auto& [tool, event] : tools) {
            SCOPED_TRACE(tool + " " + form.path);
            Hook h;
            // Policy enabled, so a file the check cannot judge is refused before the call.
            h.save_indexes(R"({"enabled": true})");
            h.fake->codex_agent = true;
            auto ran = h.run(event(h, form.path), true);
            ASSERT_TRUE(ran.has_value()) << ran.error().message;
            EXPECT_EQ(h.fake.output(), pre_tool_denial_output_json(pre_edit_unavailable_text) + "\n");
            // After the call the file is passed over alike.
            EXPECT_TRUE(h.answer(event(h, form.path)).is_null());
            EXPECT_TRUE(h.fake.requests().empty());
            // No request and no process run for either event.
            EXPECT_TRUE(h.fake.runs().empty());
            const std::vector<std::string> logged =
                form.network ? std::vector<std::string>{skipped + "pre-tool" + reason, skipped + "tool" + reason}
                             : std::vector<std::string>{};
            // A network form logs one line before and one after; the volume form logs none.
            EXPECT_EQ(testing::client_log_events(h.fake.state_dir()), logged);
        }
    }
}

TEST(ToolHook, TheRealPostToolUseEventOfAnotherToolSaysNothing) {
    const std::string folder = testing::shared_fixtures_dir();
    // The recorded events live in a shared folder that may be absent; the test is skipped then.
    if (folder.empty()) GTEST_SKIP() << "the shared hook-event samples are absent";
    Hook h;
    // A recorded post-tool event of a tool with no file targets.
    auto ran = h.run(testing::read_test_file(folder + "/agent-samples/claude-code-live/hook-events/tool.json"));
    EXPECT_TRUE(ran.has_value());
    // The hook writes nothing and sends nothing for it.
    EXPECT_EQ(h.fake.output(), "");
    EXPECT_TRUE(h.fake.requests().empty());
}

}  // namespace
}  // namespace quorvanel
