// The Codex pre-edit check, run in-process over one repository whose root and
// remote are kept in `roots.json` (no git run is needed), with the service's
// answers from the stand-in or scripted on the fake context.
#include "anchors/pre_edit_check.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "anchors/anchor_index.hpp"
#include "hooks/repo_roots.hpp"
#include "base/pypath.hpp"
#include "base/state_files.hpp"
#include "hooks/session_context.hpp"
#include "hooks/session_fixture.hpp"
#include "service/request.hpp"
#include "service/routing.hpp"
#include "support/fake_context.hpp"
#include "support/fake_git.hpp"
#include "support/standin_accounts.hpp"
#include "support/standin_client.hpp"
#include "support/temp_dir.hpp"

namespace quorvanel {
namespace {

using testing::FakeContext;
using testing::kNow;
using testing::make_sign_in;
using testing::parse_json;

// The remote named in roots.json and part of the key under which the index is held.
constexpr const char* kIdentity = "github.com/acme/shop";
// The sign-in's token; recorded_bodies checks that every request the standin service recorded
// carried it.
constexpr const char* kToken = "pre-edit-token";
// The session whose context record the run creates and epoch reads.
constexpr const char* kSession = "session-1";

// D-12 (business) covers src/billing/, D-40 (platform) src/app.py, and D-7
// src/core/: listed first under another area, then, with its number as a
// text, under "business".
const char* const kDecisions = R"([
    {"number": 12, "paths": ["src/billing/"], "area": "business", "question": "Where do invoices live?"},
    {"number": 40, "paths": ["src/app.py"], "area": "platform"},
    {"number": 7, "paths": ["src/core/"], "area": "platform"},
    {"number": "7", "paths": [], "area": "business"}])";

// The three parameters are spliced in as raw JSON text, so a case can pass null, a wrong type or
// an object. By default the policy is enabled, the index captured and its digest "digest-1", for
// kIdentity with kDecisions, fetched at kNow.
std::string index_json(const std::string& policy = R"({"enabled": true})", const std::string& captured = "true",
                       const std::string& digest = R"("digest-1")") {
    return R"({"captured": )" + captured + R"(, "repository": "github.com/acme/shop", "project": "shop", "pre_edit_policy": )" +
           policy + R"(, "format_version": 1, "digest": )" + digest + R"(, "decisions": )" + kDecisions +
           R"(, "presence": [], "fetched": )" + py_float_repr_json(kNow) + "}";
}

// A repository "repo" with src/billing, src/core and docs, kept in roots.json
// with its remote, and a folder "outside" kept as outside every repository.
struct PreEdit {
    FakeContext fake;
    // Steady time is real, while the second reading is fixed at kNow, the time written into
    // roots.json and the index.
    ServiceClock clock{[] { return SteadyClock::now(); }, [] { return kNow; }};
    SignIn sign_in = make_sign_in("https://q.example", kToken, "acme");
    std::string repo;
    std::string outside;
    // Kept in memory and written whole to roots.json by every keep_root, so entries add up.
    JsonObject roots;

    // The folders are made first so that repo and outside can be taken as real paths, the form the
    // keys in roots.json then use.
    PreEdit() {
        for (const char* folder : {"repo/src/billing", "repo/src/core", "repo/docs", "outside"}) {
            std::filesystem::create_directories(std::filesystem::path(fake.root() + "/" + folder));
        }
        testing::write_test_file(fake.root() + "/repo/src/app.py", "x = 1\n");
        repo = real_path_join(fake->working_folder, fake.root() + "/repo");
        outside = real_path_join(fake->working_folder, fake.root() + "/outside");
        // The root and each folder holding a target get an entry naming the same root and remote;
        // the empty suffix adds the root itself.
        for (const char* folder : {"", "/src", "/src/billing", "/src/core", "/docs"}) {
            keep_root(repo + folder, "{\"root\": " + json_dumps_compact(JsonValue(repo)) + R"(, "remote": ")" +
                                         kIdentity + R"(", "at": )" + py_float_repr_json(kNow) + "}");
        }
        // A null root and remote keep outside as lying in no repository.
        keep_root(outside, R"({"root": null, "remote": null, "at": )" + py_float_repr_json(kNow) + "}");
        // An enabled policy is held from the start, so an edit inside repo is checked unless a
        // case changes it.
        set_index(sign_in, index_json());
    }

    void keep_root(const std::string& folder, const std::string& entry) {
        json_object_insert(roots, folder, parse_json(entry));
        // A fatal assertion inside a void helper returns only from the helper, so the calling test
        // goes on after a failed write.
        ASSERT_TRUE(write_json_file_atomic(fake.state_path("roots.json"), JsonValue(roots)).has_value());
    }

    void set_index(const SignIn& holder, const std::string& entry) {
        JsonObject anchors = read_json_object_file(fake.state_path("anchors.json"));
        // The key takes the sign-in as well as the identity, so one repository can be held under
        // several sign-ins; other keys already in the file are kept.
        json_object_insert(anchors, sign_in_repository_key(holder, kIdentity), parse_json(entry));
        ASSERT_TRUE(write_json_file_atomic(fake.state_path("anchors.json"), JsonValue(std::move(anchors))).has_value());
    }

    // Requests go to the stand-in under its own sign-in.
    void use_standin(const testing::Standin& standin) {
        // Routes the fake context's requests through the real sending functions, so they reach the
        // standin service over HTTP.
        fake->send_request = api_send_request;
        fake->send_request_with_options = api_request;
        // The account control is given kToken, the token the new sign-in uses.
        ASSERT_TRUE(testing::standin_control(standin, "account", parse_json(std::string(R"({"token": ")") + kToken +
                                                                            "\"}"))
                        .has_value());
        sign_in = make_sign_in(standin.url(), kToken, "acme");
        fake.clear_output();
        // The sign-in now names the service's URL and the index key takes the sign-in, so the old
        // file is removed and the index written again under the new key.
        std::filesystem::remove(std::filesystem::path(fake.state_path("anchors.json")));
        set_index(sign_in, index_json());
    }

    // The second member marks the target as written; read targets are built with false.
    FileTarget edit(const std::string& relative) const { return {repo + "/" + relative, true}; }

    Expected<PreEditOutcome, CommandError> run(const std::vector<FileTarget>& targets,
                                               const std::optional<std::string>& session = std::string(kSession)) {
        // The session defaults to kSession; passing nullopt runs the check with no session.
        return run_pre_edit_check(*fake, targets, session, {sign_in}, clock);
    }

    // The epoch of the session's context record for the sign-in.
    std::string epoch() {
        SignIn copy = sign_in;
        auto loaded = load_session_context(*fake, kSession, copy, std::nullopt, clock);
        return loaded ? loaded->session.record.epoch : "<none>";
    }
};

// A refusal is one JSON line followed by a newline.
std::string refusal_line(std::string_view text) { return pre_tool_denial_output_json(text) + "\n"; }

// The refusal the tests expect when the check cannot judge the edit.
std::string unavailable() { return refusal_line(pre_edit_unavailable_text); }

// The bodies the stand-in's endpoint recorded, compact.
std::vector<std::string> recorded_bodies(const testing::Standin& standin) {
    std::vector<std::string> bodies;
    // The control call returns what the endpoint recorded; on failure the expectation fails and an
    // empty list is returned.
    const auto recorded = testing::standin_control(standin, "pre_edit_checks", JsonValue(JsonObject{}));
    EXPECT_TRUE(recorded.has_value());
    if (!recorded) return bodies;
    for (const JsonValue& item : json_object_get(recorded->as_object(), "requests")->as_array()) {
        EXPECT_EQ(json_object_get(item.as_object(), "token")->as_string(), kToken);
        // Bodies are serialized compact so tests can compare them as strings.
        bodies.push_back(json_dumps_compact(*json_object_get(item.as_object(), "body")));
    }
    return bodies;
}

::testing::AssertionResult set_answer(const testing::Standin& standin, int status, const std::string& body) {
    JsonObject control = json_object_from_entries({{"status", JsonValue(status)}, {"body", parse_json(body)}});
    if (!testing::standin_control(standin, "pre_edit_checks_answer", JsonValue(std::move(control)))) {
        return ::testing::AssertionFailure() << "the stand-in refused the answer " << body;
    }
    return ::testing::AssertionSuccess();
}

// The expected line has its keys in a fixed order, ", " and ": " as separators, quotes and the
// newline escaped, and multi-byte characters left as raw UTF-8.
TEST(PreToolDenial, IsOneLineInPythonsFormWithNonAsciiKept) {
    EXPECT_EQ(pre_tool_denial_output_json("Lisez d\xC3\xA9j\xC3\xA0 \"D-12\" \xE2\x80\x94 \xE6\x97\xA5\n"),
              "{\"hookSpecificOutput\": {\"hookEventName\": \"PreToolUse\", \"permissionDecision\": \"deny\", "
              "\"permissionDecisionReason\": \"Lisez d\xC3\xA9j\xC3\xA0 \\\"D-12\\\" \xE2\x80\x94 \xE6\x97\xA5\\n\"}}");
    EXPECT_EQ(pre_edit_denial_failed_text(), (CommandError{CommandErrorKind::Error, "Could not deliver pre-edit denial."}));
}

// Enabled only when the policy is an object whose "enabled" equals true as JSON numbers compare,
// so 1 and 1.0 count while 2, "true" and [true] do not. A policy or an entry that is not an object
// gives false.
TEST(PreEditPolicy, IsEnabledOnlyByAValueEqualToTrue) {
    struct Case {
        const char* entry;
        bool enabled;
    };
    const Case cases[] = {
        {R"({"pre_edit_policy": {"enabled": true}})", true},
        {R"({"pre_edit_policy": {"enabled": 1}})", true},
        {R"({"pre_edit_policy": {"enabled": 1.0}})", true},
        {R"({"pre_edit_policy": {"enabled": false}})", false},
        {R"({"pre_edit_policy": {"enabled": "true"}})", false},
        {R"({"pre_edit_policy": {"enabled": 2}})", false},
        {R"({"pre_edit_policy": {"enabled": [true]}})", false},
        {R"({"pre_edit_policy": {}})", false},
        {R"({"pre_edit_policy": true})", false},
        {R"({"pre_edit_policy": null})", false},
        {R"({})", false},
        {R"([{"pre_edit_policy": {"enabled": true}}])", false},
    };
    for (const Case& c : cases) EXPECT_EQ(pre_edit_policy_enabled(parse_json(c.entry)), c.enabled) << c.entry;
}

// The reason is used when it is a string, even an empty one, otherwise the unavailable text. A
// string challenge of at most 32000 bytes adds the tool line, whose argument holds the workspace
// as given, or null, and then the challenge; a longer or non-string challenge leaves the reason
// alone.
TEST(PreEditDenialText, ForwardsAChallengeOfAtMost32000Bytes) {
    // Exactly 32000 bytes is still forwarded; one more byte drops the tool line.
    const std::string at_limit(32000, 'c');
    const std::string tool = "\nRequired tool: read_pre_edit_context(";
    const std::string tail = "). A repeated write without this tool delivery stays paused.";
    struct Case {
        std::string answer;
        std::string text;
    };
    const std::vector<Case> cases = {
        {R"({"reason": "Read D-12 first."})", "Read D-12 first."},
        {R"({"reason": ""})", ""},
        {R"({})", std::string(pre_edit_unavailable_text)},
        {R"({"reason": 12})", std::string(pre_edit_unavailable_text)},
        {R"({"reason": "R", "pre_edit_challenge": "ch-1", "workspace": "acme"})",
         "R" + tool + R"({"workspace": "acme", "pre_edit_challenge": "ch-1"})" + tail},
        {R"({"reason": "R", "pre_edit_challenge": "d\u00e9fi", "workspace": {"slug": "acme", "id": 3}})",
         "R" + tool + "{\"workspace\": {\"slug\": \"acme\", \"id\": 3}, \"pre_edit_challenge\": \"d\xC3\xA9" "fi\"}" +
             tail},
        {R"({"reason": "R", "pre_edit_challenge": ""})", "R" + tool + R"({"workspace": null, "pre_edit_challenge": ""})" + tail},
        {R"({"pre_edit_challenge": "c"})",
         std::string(pre_edit_unavailable_text) + tool + R"({"workspace": null, "pre_edit_challenge": "c"})" + tail},
        {R"({"reason": "R", "pre_edit_challenge": ")" + at_limit + "\"}",
         "R" + tool + R"({"workspace": null, "pre_edit_challenge": ")" + at_limit + "\"}" + tail},
        {R"({"reason": "R", "pre_edit_challenge": ")" + at_limit + "c\"}", "R"},
        // 16,001 two-byte characters: fewer characters than the limit, more bytes.
        {R"({"reason": "R", "pre_edit_challenge": ")" + [] {
             std::string text;
             for (int i = 0; i < 16001; ++i) text += "\xC3\xA9";
             return text;
         }() + "\"}",
         "R"},
        {R"({"reason": "R", "pre_edit_challenge": 5})", "R"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pre_edit_denial_text(parse_json(c.answer)), c.text) << c.answer.substr(0, 120);
    }
}

// Four written files in a repository with an enabled policy are refused with the too-many-files
// text, and no request is sent.
TEST(PreEditCheck, FourFilesOfAPolicyRepositoryAreRefusedBeforeAnyRequest) {
    PreEdit p;
    const std::vector<FileTarget> four = {p.edit("src/billing/a.py"), p.edit("src/billing/b.py"),
                                          p.edit("docs/c.md"), p.edit("src/core/d.py")};
    auto outcome = p.run(four);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, PreEditOutcome::Refused);
    EXPECT_EQ(p.fake.output(), refusal_line(pre_edit_too_many_files_text));
    EXPECT_TRUE(p.fake.requests().empty());

    // Files that are only read do not count; nor does the limit apply without a policy.
    p.fake.clear_output();
    p.set_index(p.sign_in, index_json(R"({"enabled": false})"));
    EXPECT_EQ(p.run(four).value(), PreEditOutcome::Proceed);
    p.set_index(p.sign_in, index_json("null"));
    EXPECT_EQ(p.run(four).value(), PreEditOutcome::Proceed);
    EXPECT_EQ(p.fake.output(), "");
    EXPECT_TRUE(p.fake.requests().empty());
}

// Each case proceeds before any enabled policy is found: nothing is written, the only written file
// lies in no repository, the network path is only read, or there are no targets. With no
// anchors.json even a repository edit then proceeds, and across all runs nothing is printed or
// sent.
TEST(PreEditCheck, FailsOpenUntilAnEnabledPolicyIsFound) {
    PreEdit p;
    struct Case {
        const char* name;
        std::vector<FileTarget> targets;
    };
    const std::vector<Case> cases = {
        {"nothing written", {{p.repo + "/src/billing/a.py", false}}},
        {"a file outside any repository", {{p.outside + "/x.py", true}}},
        {"a network path only read", {{"//server/share/repo/src/billing/a.py", false}}},
        {"no targets", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(p.run(c.targets).value(), PreEditOutcome::Proceed) << c.name;
    }
    // A repository without any held index.
    std::filesystem::remove(std::filesystem::path(p.fake.state_path("anchors.json")));
    EXPECT_EQ(p.run({p.edit("src/billing/a.py")}).value(), PreEditOutcome::Proceed);
    EXPECT_EQ(p.fake.output(), "");
    EXPECT_TRUE(p.fake.requests().empty());
}

// A file on another machine is never looked up, so its repository is not
// known: with a policy enabled anywhere in the sign-ins' index, the write
// is refused as one the check cannot judge, before any request.
TEST(PreEditCheck, AWriteOnAnotherMachineIsRefusedUnderAnEnabledPolicy) {
    struct Case {
        const char* name;
        std::string policy;
        bool held_by_this_sign_in;
        std::string path;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"a UNC path", R"({"enabled": true})", true, "//server/share/repo/src/billing/a.py", true},
        {"with backslashes", R"({"enabled": 1})", true, "\\\\server\\share\\a.py", true},
        {"a long-form UNC path", R"({"enabled": true})", true, "\\\\?\\unc\\server\\share\\a.py", true},
        {"a share through the redirector", R"({"enabled": true})", true,
         "\\\\?\\GLOBALROOT\\Device\\Mup\\server\\share\\a.py", true},
        {"a device path to a share", R"({"enabled": true})", true, "//./UNC/server/share/a.py", true},
        // A volume GUID may be the volume a repository lies on.
        {"a volume GUID path", R"({"enabled": true})", true,
         "\\\\?\\Volume{0a1b2c3d-4e5f-6789-abcd-ef0123456789}\\repo\\src\\billing\\a.py", true},
        {"a volume GUID path, no policy", "null", true,
         "//./Volume{0a1b2c3d-4e5f-6789-abcd-ef0123456789}/repo/src/billing/a.py", false},
        {"the policy off", R"({"enabled": false})", true, "//server/share/a.py", false},
        {"no policy", "null", true, "//server/share/a.py", false},
        {"a policy of a sign-in not in use", R"({"enabled": true})", false, "//server/share/a.py", false},
        // The WSL file system is this machine's: looked up like a local file
        // (and here found in no repository), not refused as unseen.
        {"a WSL path", R"({"enabled": true})", true, "//wsl.localhost/Ubuntu/home/me/a.py", false},
        {"a WSL path with backslashes", R"({"enabled": true})", true, "\\\\wsl$\\Ubuntu\\a.py", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PreEdit p;
        // Each case starts clean, drops the default index and holds one with the case's policy,
        // under either the sign-in passed to run or one that is not.
        std::filesystem::remove(std::filesystem::path(p.fake.state_path("anchors.json")));
        p.set_index(c.held_by_this_sign_in ? p.sign_in : make_sign_in("https://q.example", "gone-token", "old"),
                    index_json(c.policy));
        auto outcome = p.run({{c.path, true}});
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(*outcome, c.refused ? PreEditOutcome::Refused : PreEditOutcome::Proceed);
        // A refused write gets the unavailable refusal, and no case sends a request.
        EXPECT_EQ(p.fake.output(), c.refused ? unavailable() : std::string());
        EXPECT_TRUE(p.fake.requests().empty());
    }
}

TEST(PreEditCheck, TwoCapturedWorkspacesWithOnePolicyAreRefused) {
    PreEdit p;
    // A second sign-in, for another workspace, holds the same repository with its policy off; one
    // enabled policy among the two is enough to refuse.
    const SignIn other = make_sign_in("https://q.example", "other-token", "beta");
    p.set_index(other, index_json(R"({"enabled": false})"));
    // Both sign-ins are passed, so both held indexes are considered.
    auto outcome = run_pre_edit_check(*p.fake, {p.edit("src/billing/a.py")}, std::string(kSession), {p.sign_in, other},
                                      p.clock);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, PreEditOutcome::Refused);
    EXPECT_EQ(p.fake.output(), refusal_line(pre_edit_several_workspaces_text));
    EXPECT_TRUE(p.fake.requests().empty());

    // With neither policy enabled the write proceeds.
    p.fake.clear_output();
    p.set_index(p.sign_in, index_json(R"({"enabled": false})"));
    EXPECT_EQ(run_pre_edit_check(*p.fake, {p.edit("src/billing/a.py")}, std::string(kSession), {p.sign_in, other},
                                 p.clock)
                  .value(),
              PreEditOutcome::Proceed);
    EXPECT_EQ(p.fake.output(), "");
}

TEST(PreEditCheck, ARefusalThatCannotBeWrittenIsAnError) {
    class ClosedWriter : public OutputWriter {
    public:
        // Fails every write and flush, so the refusal cannot be delivered.
        IoResult write(std::string_view) override { return unexpected(std::string("Broken pipe")); }
        IoResult flush() override { return unexpected(std::string("Broken pipe")); }
    };
    PreEdit p;
    p.fake->output_writer = std::make_unique<ClosedWriter>();
    // Four written targets force a refusal whose delivery fails; the check then returns
    // pre_edit_denial_failed_text as an error instead of an outcome.
    auto outcome = p.run({p.edit("a.py"), p.edit("b.py"), p.edit("c.py"), p.edit("d.py")});
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), pre_edit_denial_failed_text());
}

TEST(PreEditCheck, FailuresAfterThePolicyIsKnownRefuse) {
    PreEdit p;
    // No session: no context record can be had.
    EXPECT_EQ(p.run({p.edit("src/billing/a.py")}, std::nullopt).value(), PreEditOutcome::Refused);
    EXPECT_EQ(p.fake.output(), unavailable());
    EXPECT_TRUE(p.fake.requests().empty());

    // The service cannot be reached.
    p.fake.clear_output();
    // The queued error answers the next request; the check sends one, with a one-second timeout,
    // and refuses.
    p.fake.add_result(unexpected(CommandError{CommandErrorKind::ClientError, "Could not reach q.example: refused"}));
    EXPECT_EQ(p.run({p.edit("src/billing/a.py")}).value(), PreEditOutcome::Refused);
    EXPECT_EQ(p.fake.output(), unavailable());
    ASSERT_EQ(p.fake.requests().size(), 1u);
    EXPECT_EQ(p.fake.requests()[0].options.timeout, 1.0);

    // No time left before the thread's deadline: nothing is sent.
    p.fake.clear_output();
    // A deadline of now leaves no time; the request count stays at the earlier one, because
    // clear_output does not clear the recorded requests.
    set_thread_deadline(SteadyClock::now());
    auto late = p.run({p.edit("src/billing/a.py")});
    // Cleared right after the run, so the deadline does not reach later code on this thread.
    set_thread_deadline(std::nullopt);
    EXPECT_EQ(late.value(), PreEditOutcome::Refused);
    EXPECT_EQ(p.fake.output(), unavailable());
    EXPECT_EQ(p.fake.requests().size(), 1u);
}

// Among these cases only status 200 with version 1 (or 1.0) and status "allow" proceeds; another
// status code or version, a missing or non-text status, or a body that is not an object refuses
// with the unavailable text. A deny shows its string reason and any challenge as
// pre_edit_denial_text builds it, and no case starts a background operation.
TEST(PreEditCheck, TheServicesAnswerDecides) {
    QV_REQUIRE_STANDIN(standin);
    const std::string reason = "Read D-12 before editing billing.";
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::optional<std::string> output;  // none: proceed
    };
    const std::vector<Case> cases = {
        {"allow", 200, R"({"version": 1, "status": "allow"})", std::nullopt},
        {"allow, version 1.0", 200, R"({"version": 1.0, "status": "allow"})", std::nullopt},
        {"allow with status 201", 201, R"({"version": 1, "status": "allow"})", unavailable()},
        {"version 2", 200, R"({"version": 2, "status": "allow"})", unavailable()},
        {"version as text", 200, R"({"version": "1", "status": "allow"})", unavailable()},
        {"no version", 200, R"({"status": "allow"})", unavailable()},
        {"no status", 200, R"({"version": 1})", unavailable()},
        {"unknown status", 200, R"({"version": 1, "status": "maybe"})", unavailable()},
        {"status not a text", 200, R"({"version": 1, "status": true})", unavailable()},
        {"not an object", 200, R"([{"version": 1, "status": "allow"}])", unavailable()},
        {"500", 500, R"({"message": "boom"})", unavailable()},
        {"deny with a reason", 200, R"({"version": 1, "status": "deny", "reason": ")" + reason + "\"}",
         refusal_line(reason)},
        {"deny without reason or challenge", 200, R"({"version": 1, "status": "deny"})", unavailable()},
        {"deny with a numeric reason", 200, R"({"version": 1, "status": "deny", "reason": 3})", unavailable()},
        {"deny with a challenge", 200,
         R"({"version": 1, "status": "deny", "reason": "R", "pre_edit_challenge": "ch-9", "workspace": "acme"})",
         refusal_line("R\nRequired tool: read_pre_edit_context({\"workspace\": \"acme\", \"pre_edit_challenge\": "
                      "\"ch-9\"}). A repeated write without this tool delivery stays paused.")},
        {"deny with a challenge of 32001 bytes", 200,
         R"({"version": 1, "status": "deny", "reason": "R", "pre_edit_challenge": ")" + std::string(32001, 'x') + "\"}",
         refusal_line("R")},
    };
    for (const Case& c : cases) {
        // Each case has a fresh fixture and a reset service, so the recorded bodies hold this
        // case's single request.
        PreEdit p;
        ASSERT_TRUE(standin.reset());
        p.use_standin(standin);
        ASSERT_TRUE(set_answer(standin, c.status, c.body)) << c.name;
        auto outcome = p.run({p.edit("src/billing/invoice.py")});
        ASSERT_TRUE(outcome.has_value()) << c.name;
        EXPECT_EQ(*outcome, c.output ? PreEditOutcome::Refused : PreEditOutcome::Proceed) << c.name;
        EXPECT_EQ(p.fake.output(), c.output.value_or("")) << c.name;
        EXPECT_EQ(recorded_bodies(standin).size(), 1u) << c.name;
        EXPECT_TRUE(p.fake.spawned().empty()) << c.name;
    }
}

// The body carries the session, its context epoch and the index digest as held (any JSON), and
// lists the written files inside this repository that have business matches; the outside file and
// the read file are left out. engine.py matches D-7 through src/core/ and is sent because a
// listing of number 7, given as text, is under business.
TEST(PreEditCheck, TheRequestNamesTheBusinessMatchesOfTheRepositorysWrittenFiles) {
    QV_REQUIRE_STANDIN(standin);
    PreEdit p;
    p.use_standin(standin);
    p.set_index(p.sign_in, index_json(R"({"enabled": 1})", "true", R"({"v": [1, 2]})"));
    // Invoice (D-12), a file outside any repository, a read file, and core
    // (D-7 through its second listing).
    auto outcome = p.run({p.edit("src/billing/invoice.py"),
                          {p.outside + "/notes.py", true},
                          {p.repo + "/src/billing/read.py", false},
                          p.edit("src/core/engine.py")});
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, PreEditOutcome::Proceed);
    EXPECT_EQ(p.fake.output(), "");
    const std::string epoch = p.epoch();
    // The epoch is read from the session context record the run created.
    EXPECT_TRUE(is_uuid_text(epoch)) << epoch;
    EXPECT_EQ(recorded_bodies(standin),
              (std::vector<std::string>{
                  R"({"version": 1, "agent": "codex", "repository": "github.com/acme/shop", "session_id": "session-1", )"
                  R"("context_epoch": ")" + epoch + R"(", "index_digest": {"v": [1, 2]}, "complete": true, "files": [)"
                  R"({"path": "src/billing/invoice.py", "matches": [{"number": 12, "kind": "folder", "anchor": "src/billing/"}]}, )"
                  R"({"path": "src/core/engine.py", "matches": [{"number": 7, "kind": "folder", "anchor": "src/core/"}]}]})"}));

    // An edit whose only matches are of another area still asks, with no files;
    // an index without a digest sends null.
    ASSERT_TRUE(standin.reset());
    p.use_standin(standin);
    JsonValue entry = parse_json(index_json());
    json_object_remove(entry.as_object(), "digest");
    p.set_index(p.sign_in, json_dumps_compact(entry));
    // src/app.py matches only D-40 of the platform area, so the request goes out with an empty
    // file list. The missing digest is sent as null, and the reused epoch shows that the session's
    // record was kept.
    EXPECT_EQ(p.run({p.edit("src/app.py")}).value(), PreEditOutcome::Proceed);
    EXPECT_EQ(recorded_bodies(standin),
              (std::vector<std::string>{
                  R"({"version": 1, "agent": "codex", "repository": "github.com/acme/shop", "session_id": "session-1", )"
                  R"("context_epoch": ")" + epoch + R"(", "index_digest": null, "complete": true, "files": []})"}));
}

TEST(PreEditCheck, ARefreshRequestRefreshesTheIndexAndStartsTheSyncBeforeTheRefusal) {
    QV_REQUIRE_STANDIN(standin);
    PreEdit p;
    p.use_standin(standin);
    ASSERT_TRUE(set_answer(standin, 200, R"({"version": 1, "status": "deny", "action": "refresh", "reason": "Stale."})"));
    // What was printed when the sync was started.
    std::optional<std::string> output_at_spawn;
    // The spawn hook is wrapped to note the output at the moment of the spawn and then run as
    // before, so spawned() still records the call.
    const SpawnBackgroundOperation spawn = p.fake->spawn_background;
    p.fake->spawn_background = [&](SystemContext& context, const std::vector<std::string>& arguments) {
        output_at_spawn = p.fake.output();
        return spawn(context, arguments);
    };
    EXPECT_EQ(p.run({p.edit("src/billing/invoice.py")}).value(), PreEditOutcome::Refused);
    EXPECT_EQ(p.fake.output(), refusal_line("Stale."));
    // Empty output at spawn time shows the sync was started before the refusal was written.
    EXPECT_EQ(output_at_spawn, std::optional<std::string>(""));
    ASSERT_EQ(p.fake.spawned().size(), 1u);
    // The sync is started for the repository's remote and root.
    EXPECT_EQ(p.fake.spawned()[0],
              (std::vector<std::string>{"anchors", "sync", "--remote", kIdentity, "--cwd", p.repo}));
    // The pre-edit request, then the index fetch.
    const auto requests = standin.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/api/v1/pre_edit_checks");
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_TRUE(requests[1].path.starts_with("/api/v1/repository/anchors?")) << requests[1].path;
}

TEST(PreEditCheck, ASlowOrGarbledAnswerRefuses) {
    QV_REQUIRE_STANDIN(standin);
    struct Case {
        const char* name;
        testing::StandinAnswer answer;
    };
    testing::StandinAnswer slow = testing::StandinAnswer::json(200, parse_json(R"({"version": 1, "status": "allow"})"));
    // Three seconds is longer than the one-second timeout the check gives its request.
    slow.delay = 3.0;
    const std::vector<Case> cases = {
        {"slower than a second", slow},
        {"not JSON", testing::StandinAnswer::text(200, "{\"version\": 1, \"status\": \"allow\"", "application/json")},
        {"no answer at all", [] {
             testing::StandinAnswer dropped;
             dropped.drop = true;
             // Every request dropped: this case is about the refusal, not
             // how often the service was asked.
             dropped.repeat = true;
             return dropped;
         }()},
    };
    for (const Case& c : cases) {
        PreEdit p;
        ASSERT_TRUE(standin.reset());
        p.use_standin(standin);
        ASSERT_TRUE(standin.script("/api/v1/pre_edit_checks", {c.answer}));
        EXPECT_EQ(p.run({p.edit("src/billing/invoice.py")}).value(), PreEditOutcome::Refused) << c.name;
        EXPECT_EQ(p.fake.output(), unavailable()) << c.name;
    }
}

TEST(PreEditCheck, EachRepositoryIsAskedOnceInTheOrderOfItsFirstEdit) {
    PreEdit p;
    // A second repository "other" with its own policy index.
    const std::string other = real_path_join(p.fake->working_folder, p.fake.root() + "/outside");
    p.keep_root(other, "{\"root\": " + json_dumps_compact(JsonValue(other)) +
                           R"(, "remote": "github.com/acme/tools", "at": )" + py_float_repr_json(kNow) + "}");
    JsonObject anchors = read_json_object_file(p.fake.state_path("anchors.json"));
    JsonValue tools = parse_json(index_json());
    json_object_insert(tools.as_object(), "repository", JsonValue("github.com/acme/tools"));
    json_object_insert(anchors, sign_in_repository_key(p.sign_in, "github.com/acme/tools"), tools);
    ASSERT_TRUE(write_json_file_atomic(p.fake.state_path("anchors.json"), JsonValue(std::move(anchors))).has_value());

    // Two allow answers, one for each repository's request.
    p.fake.add_response(200, parse_json(R"({"version": 1, "status": "allow"})"));
    p.fake.add_response(200, parse_json(R"({"version": 1, "status": "allow"})"));
    EXPECT_EQ(p.run({{other + "/t.py", true}, p.edit("src/billing/a.py"), p.edit("src/billing/b.py")}).value(),
              PreEditOutcome::Proceed);
    // The three targets lie in two repositories, asked in the order of their first edit; t.py
    // matches no decision, so tools is sent no files, while shop gets both billing files.
    ASSERT_EQ(p.fake.requests().size(), 2u);
    std::vector<std::string> repositories;
    for (const auto& request : p.fake.requests()) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, "/api/v1/pre_edit_checks");
        EXPECT_EQ(request.token, std::optional<std::string>(kToken));
        repositories.push_back(json_object_get(request.body->as_object(), "repository")->as_string());
        EXPECT_EQ(json_object_get(request.body->as_object(), "files")->as_array().size(),
                  repositories.back() == kIdentity ? 2u : 0u);
    }
    EXPECT_EQ(repositories, (std::vector<std::string>{"github.com/acme/tools", kIdentity}));

    // A refusal for the first repository ends the check there.
    p.fake.add_response(200, parse_json(R"({"version": 1, "status": "deny", "reason": "No."})"));
    EXPECT_EQ(p.run({{other + "/t.py", true}, p.edit("src/billing/a.py")}).value(), PreEditOutcome::Refused);
    EXPECT_EQ(p.fake.requests().size(), 3u);
    EXPECT_EQ(p.fake.output(), refusal_line("No."));
}

// The repositories found by asking git (the test helper standing in for it):
// a file outside any repository is passed over, the repository's own files
// are asked about.
TEST(PreEditCheck, FindsTheRepositoriesThroughGit) {
    testing::FakeGitOnPath git;
    git.folder("repo/src/billing");
    git.folder("outside");
    // Real paths of the folders the fake git knows, in the form the check will see them.
    const std::string repo = real_path_join(git.dir().file("repo"), ".");
    const std::string billing = repo + "/src/billing";
    const std::string outside = real_path_join(git.dir().file("outside"), ".");
    // Every case of the scenario begins with this record step, which writes to git.record_file().
    const std::string record = "  record " + test_helper::quote_token(git.record_file()) + "\n";
    // rev-parse from billing names repo as the top level; from outside it fails with git's
    // not-a-repository message and exit 128; the remote is an SSH URL in mixed case; any other git
    // command exits 1.
    git.write_scenario("case git -C " + test_helper::quote_token(billing) + " rev-parse --show-toplevel\n" + record +
                       "  stdout " + test_helper::quote_token(repo + "\n") + "\n" +
                       "case git -C " + test_helper::quote_token(outside) + " rev-parse --show-toplevel\n" + record +
                       "  stderr \"fatal: not a git repository (or any of the parent directories): .git\\n\"\n"
                       "  exit 128\n"
                       "case git -C " + test_helper::quote_token(repo) + " remote get-url origin\n" + record +
                       "  stdout \"git@github.com:Acme/Shop.git\\n\"\n"
                       "case git *\n" + record + "  exit 1\n");

    // A fresh context without roots.json, so the repositories must be found through git.
    FakeContext fake;
    const ServiceClock clock{[] { return SteadyClock::now(); }, [] { return kNow; }};
    const SignIn sign_in = make_sign_in("https://q.example", kToken, "acme");
    JsonObject anchors;
    json_object_insert(anchors, sign_in_repository_key(sign_in, kIdentity), parse_json(index_json()));
    ASSERT_TRUE(write_json_file_atomic(fake.state_path("anchors.json"), JsonValue(std::move(anchors))).has_value());
    fake.add_response(200, parse_json(R"({"version": 1, "status": "allow"})"));

    auto outcome = run_pre_edit_check(*fake, {{outside + "/notes.py", true}, {billing + "/invoice.py", true}},
                                      std::string(kSession), {sign_in}, clock);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(*outcome, PreEditOutcome::Proceed);
    ASSERT_EQ(fake.requests().size(), 1u);
    const JsonObject& body = fake.requests()[0].body->as_object();
    // The mixed-case SSH remote comes back as kIdentity, matching the key of the held index.
    EXPECT_EQ(json_object_get(body, "repository")->as_string(), kIdentity);
    EXPECT_EQ(json_dumps_compact(*json_object_get(body, "files")),
              R"([{"path": "src/billing/invoice.py", "matches": [{"number": 12, "kind": "folder", "anchor": "src/billing/"}]}])");
    EXPECT_FALSE(git.runs().empty());
}

}  // namespace
}  // namespace quorvanel
