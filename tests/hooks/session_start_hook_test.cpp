/*
 * Drives the session start hook against a fake service and checks what it prints, which requests
 * it sends, which workers it spawns, what it logs and what it keeps in the session record file.
 * StartHarness installs one request handler that routes by path. Notes requests, the repository
 * listing and the automatic context request each get an answer the test can set, and any other
 * request fails as a client error. Each test builds its own harness, adjusts the answers or state
 * files, calls run with a hook event in JSON, then inspects the fake's output, the recorded paths
 * and the state written under the fake's root.
 */
#include "hooks/session_start_hook.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/pypath.hpp"
#include "base/state_files.hpp"
#include "service/sign_in.hpp"
#include "hooks/session_fixture.hpp"
#include "support/blocked_preparation.hpp"

namespace quorvanel {
namespace {

using testing::make_sign_in;
using testing::parse_json;
using testing::SessionHarness;

// A fake service whose notes answer is set by the test; the automatic
// context finds nothing (the repository is not listed).
struct StartHarness : SessionHarness {
    // Default notes answer: ten characters of markdown and a count of three, which
    // NotesMessageAndEvent expects back as the additional context and in the system message.
    std::string notes_answer = R"({"markdown": "0123456789", "notes": 3})";
    // Every request path in arrival order; notes_requests counts the notes ones and tests compare
    // the first against the expected query.
    std::vector<std::string> paths;
    // Read by the remote URL override on each call, so a test may clear it after construction and
    // the hook still sees no remote.
    bool with_remote = true;
    // When set, the notes answer made for the epoch the request names.
    std::function<std::string(const std::string&)> notes_for_epoch;
    // The last value of the Quorvanel-Context-Epoch header seen on any request; notes_for_epoch is
    // given it, and tests compare the stored record's epoch with it.
    std::string sent_epoch;
    // When set, the repository is listed and this is the automatic context's
    // answer, made for the epoch its request names.
    std::function<std::string(const std::string&)> context_for_epoch;

    // Saves one sign-in and pins the remote and branch, so no real repository is consulted; the
    // overrides capture this and read the harness fields at the time of each call.
    StartHarness() {
        save_sign_ins({make_sign_in("https://q.example", "t1")});
        context().remote_url_override = [this](std::string_view) -> std::optional<std::string> {
            if (!with_remote) return std::nullopt;
            return "https://github.com/Acme/Widget.git";
        };
        context().branch_override = [](const std::optional<std::string>&) -> std::optional<std::string> { return "main"; };
        // Routes are checked in this order: notes with a per-epoch builder, the repository
        // listing, the automatic context, then plain notes; a notes request is answered by
        // notes_for_epoch when set and by notes_answer otherwise.
        fake.set_request_handler([this](const testing::RecordedRequest& request) -> ApiResult {
            paths.push_back(request.path);
            // The header is read before routing so that the notes builder below receives the epoch
            // of this very request.
            for (const auto& [name, value] : request.options.headers) {
                if (name == "Quorvanel-Context-Epoch") sent_epoch = value;
            }
            if (notes_for_epoch && request.path.starts_with("/api/v1/notes?")) {
                return ApiResponse{200, parse_json(notes_for_epoch(sent_epoch))};
            }
            if (request.path.starts_with("/api/v1/repository?")) {
                // The repository counts as listed and captured only when a context builder is set;
                // otherwise the hook finds nothing listed and the context route is never reached.
                const std::string listed = context_for_epoch ? "true" : "false";
                return ApiResponse{200, parse_json(R"({"repository": "acme/widget", "listed": )" + listed +
                                                   R"(, "captured": )" + listed + R"(, "project": "p"})")};
            }
            // The context request carries its epoch in the body as context_epoch rather than in
            // the header; a missing member gives the builder an empty epoch.
            if (context_for_epoch && request.path.ends_with("/context")) {
                const JsonValue* epoch = json_object_get(request.body->as_object(), "context_epoch");
                return ApiResponse{200, parse_json(context_for_epoch(epoch != nullptr ? epoch->as_string() : ""))};
            }
            if (request.path.starts_with("/api/v1/notes?")) return ApiResponse{200, parse_json(notes_answer)};
            // Any other path gets a client error instead of an answer, so an unplanned request
            // cannot be served by the fake.
            return command_error(CommandErrorKind::ClientError, "unexpected request");
        });
    }
    // Runs the hook on the parsed event with the harness context; tests assert on whether it
    // reports an error.
    Expected<void, CommandError> run(const std::string& event) { return run_session_start_hook(context(), parse_json(event)); }
    // Counts only notes paths, so repository and context requests do not affect the notes checks.
    std::size_t notes_requests() const {
        std::size_t n = 0;
        for (const std::string& path : paths) n += path.starts_with("/api/v1/notes?") ? 1 : 0;
        return n;
    }
    // Reads the client log written under the fake's state folder; tests search it for event names
    // and fields.
    std::string log() const { return testing::read_test_file(fake.state_path("client.log")); }
};

TEST(SessionStartHook, NotesMessageAndEvent) {
    StartHarness h;
    ASSERT_TRUE(h.run(R"({"session_id": "session-123456", "source": "startup", "cwd": "/ws/repo"})").has_value());
    EXPECT_EQ(h.fake.output(),
              R"j({"hookSpecificOutput": {"hookEventName": "SessionStart", "additionalContext": "0123456789"}, "systemMessage": "Quorvanel: your notes loaded (3, 2 tokens)"})j"
              "\n");
    ASSERT_EQ(h.notes_requests(), 1u);
    EXPECT_EQ(h.paths.front(), "/api/v1/notes?remote=github.com%2Facme%2Fwidget&session_id=session-123456&agent=claude_code");
    EXPECT_NE(h.log().find(" hook_session_notes agent=claude_code session="), std::string::npos);
    EXPECT_NE(h.log().find(" notes=3"), std::string::npos);
    ASSERT_EQ(h.fake.spawned().size(), 1u);
    EXPECT_EQ(h.fake.spawned()[0], (std::vector<std::string>{"anchors", "sync", "--cwd", "/ws/repo"}));
}

// An answer with empty markdown and zero notes prints nothing at all and writes no
// hook_session_notes log line.
TEST(SessionStartHook, EmptyNotesGiveNeitherMessageNorEvent) {
    StartHarness h;
    h.notes_answer = R"({"markdown": "", "notes": 0})";
    ASSERT_TRUE(h.run(R"({"session_id": "s1", "cwd": "/ws/repo"})").has_value());
    EXPECT_EQ(h.fake.output(), "") << "nothing to say prints nothing";
    EXPECT_EQ(h.log().find("hook_session_notes"), std::string::npos);
}

// A stored capture issue for the same agent and session is surfaced even without a cwd, while the
// missing cwd stops both the notes request and the anchor sync.
TEST(SessionStartHook, NoCwdMeansNoNotesAndNoAnchorSyncButCaptureNotices) {
    StartHarness h;
    // The issues file maps an arbitrary key to agent, session and reason; the notice below reports
    // this timeout reason as extraction failed.
    ASSERT_TRUE(write_json_file_atomic(h.fake.state_path("capture_context_issues.json"),
                                       parse_json(R"({"a": {"agent": "claude_code", "session": "s1", "reason": "timeout"}})"))
                    .has_value());
    ASSERT_TRUE(h.run(R"({"session_id": "s1", "source": "startup"})").has_value());
    EXPECT_EQ(h.notes_requests(), 0u);
    EXPECT_TRUE(h.fake.spawned().empty());
    // The notice alone fills additionalContext, and systemMessage is present but empty.
    const JsonObject answer = parse_json(h.fake.output()).as_object();
    const std::string added =
        json_object_get(json_object_get(answer, "hookSpecificOutput")->as_object(), "additionalContext")->as_string();
    EXPECT_EQ(added.find("Quorvanel capture is pending for claude_code session s1: extraction failed"), 0u) << added;
    EXPECT_EQ(json_object_get(answer, "systemMessage")->as_string(), "");
}

// Two sign-ins and no remote: no notes request and no output, while the anchor sync still starts.
TEST(SessionStartHook, SeveralSignInsWithoutARemoteMakeNoNotesRequest) {
    StartHarness h;
    h.save_sign_ins({make_sign_in("https://q.example", "t1"), make_sign_in("https://r.example", "t2")});
    h.with_remote = false;
    ASSERT_TRUE(h.run(R"({"session_id": "s1", "cwd": "/ws/repo"})").has_value());
    EXPECT_EQ(h.notes_requests(), 0u);
    EXPECT_EQ(h.fake.output(), "");
    EXPECT_EQ(h.fake.spawned().size(), 1u) << "the anchor index is still refreshed";
}

// The HTTP library still loading at the deadline: the hook answers as when
// the service cannot be reached, and does not wait for the library to end.
TEST(SessionStartHook, TheLibraryStillLoadingAtTheDeadlineHoldsNothingUp) {
    StartHarness h;
    testing::BlockedPreparation preparation;
    // The blocked preparation stands in for the HTTP library setup and does not finish until
    // release is called.
    h.context().prepare_http = preparation.operation();
    {
        // The deadline binds this thread only while the scope lasts; the hook must return within
        // it even though the preparation never finishes.
        testing::ScopedThreadDeadline deadline(SteadyClock::now() + std::chrono::milliseconds(200));
        ASSERT_TRUE(h.run(R"({"session_id": "s1", "source": "startup", "cwd": "/ws/repo"})").has_value());
    }
    EXPECT_FALSE(preparation.finished()) << "the hook waited for the library past its deadline";
    EXPECT_TRUE(h.paths.empty()) << "a request went out before the library was ready";
    EXPECT_EQ(h.fake.output(), "");
    EXPECT_EQ(h.fake.spawned().size(), 1u) << "the anchor sync starts all the same";
    // Releasing and waiting lets the preparation end before the preparation object goes out of
    // scope.
    preparation.release();
    EXPECT_TRUE(preparation.wait_finished());
}

TEST(SessionStartHook, NoAnchorSyncForAMinuteAfterTheRepositorysRefreshFailed) {
    // The hook reads the system clock: the failure is stamped from it. The
    // folder's repository is kept in roots.json, as the hooks keep it.
    const double now = system_service_clock().epoch_seconds();
    struct Case {
        const char* name;
        std::string repository;
        double failed_ago;
        bool started;
    };
    // failed_ago is subtracted from now to stamp refresh_failed: a failure of the folder's own
    // repository 0 seconds ago holds the sync back, one 120 seconds ago does not, and a fresh
    // failure of another repository is ignored.
    const std::vector<Case> cases = {
        {"failed just now", "github.com/acme/widget", 0.0, false},
        {"failed two minutes ago", "github.com/acme/widget", 120.0, true},
        {"another repository failed", "github.com/acme/other", 0.0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartHarness h;
        // The folder is created on disk, and the joined path serves as both the roots.json key and
        // the event's cwd, so the hook finds the entry and its remote.
        std::filesystem::create_directories(std::filesystem::path(h.fake.root() + "/repo"));
        const std::string folder = real_path_join(h.fake->working_folder, h.fake.root() + "/repo");
        JsonObject roots;
        json_object_insert(roots, folder,
                           parse_json(R"({"root": )" + json_dumps_compact(json_string(folder)) +
                                      R"(, "remote": "github.com/acme/widget", "at": )" + py_float_repr_json(now) + "}"));
        ASSERT_TRUE(write_json_file_atomic(h.fake.state_path("roots.json"), JsonValue(std::move(roots))).has_value());
        ASSERT_TRUE(write_json_file_atomic(h.fake.state_path("edit_checks.json"),
                                           parse_json(R"({")" + c.repository + R"(": {"refresh_failed": )" +
                                                      py_float_repr_json(now - c.failed_ago) + "}}"))
                        .has_value());
        ASSERT_TRUE(h.run(R"({"session_id": "s1", "cwd": )" + json_dumps_compact(json_string(folder)) + "}").has_value());
        EXPECT_EQ(h.fake.spawned().size(), c.started ? 1u : 0u);
        EXPECT_EQ(h.notes_requests(), 1u) << "the notes are asked for all the same";
    }
}

// The first run, with source startup, stores a record with an epoch; the second run's source
// decides whether it is replaced. Only resume keeps it, while startup, clear, compact and a
// missing source all leave a different epoch.
TEST(SessionStartHook, ResumeKeepsTheEpochEveryOtherSourceStartsANewOne) {
    const SignIn sign_in = make_sign_in("https://q.example", "t1");
    struct Case {
        const char* source;
        bool same_epoch;
    };
    const Case cases[] = {{"resume", true}, {"startup", false}, {"clear", false}, {"compact", false}, {nullptr, false}};
    for (const Case& c : cases) {
        StartHarness h;
        // Empty notes keep the output empty; only the stored record matters here.
        h.notes_answer = R"({"markdown": "", "notes": 0})";
        ASSERT_TRUE(h.run(R"({"session_id": "s1", "source": "startup"})").has_value());
        // Reads the record for this sign-in and session afresh on each call, returning an empty
        // string when no record is stored.
        const auto epoch = [&] {
            const JsonObject file = read_json_object_file(h.file_path());
            const JsonValue* record = h.stored(file, sign_in, "s1");
            return record ? json_object_get(record->as_object(), "epoch")->as_string() : std::string();
        };
        const std::string before = epoch();
        ASSERT_FALSE(before.empty());
        // A null source leaves the member out of the event entirely.
        const std::string source = c.source ? std::string(R"(, "source": ")") + c.source + "\"" : "";
        ASSERT_TRUE(h.run(R"({"session_id": "s1")" + source + "}").has_value());
        EXPECT_EQ(epoch() == before, c.same_epoch) << (c.source ? c.source : "(none)");
    }
}

// Notes with instructions of their own, and no automatic context beside them:
// sound instructions keep the epoch the start decided (with their receipt);
// an instruction member that fails the checks removes it; an answer without
// one keeps the epoch with no profile.
TEST(SessionStartHook, TheNotesInstructionsDecideWhetherTheEpochStays) {
    const SignIn sign_in = make_sign_in("https://q.example", "t1");
    const std::string scope = testing::scope_json();
    // Builds a per-epoch notes answer: the instruction's EPOCH placeholder is replaced with the
    // epoch the request carried, so the sound instruction names the session's own epoch.
    const auto notes = [&](const std::string& instruction) {
        return [=](const std::string& epoch) {
            std::string answer = R"({"markdown": "D-1 Cache\n\nPractice\n\nAsk first", "notes": 1,
                "composition_version": 2, "composition_scope": )" + scope + R"(, "components": [
                {"kind": "notes", "markdown": "D-1 Cache"}, {"kind": "business", "markdown": "Practice"},
                {"kind": "automation", "markdown": "Ask first", "identity": "notes-v1"}])";
            if (!instruction.empty()) {
                std::string filled = instruction;
                // Only the first EPOCH is replaced; in foreign_epoch this turns not-EPOCH into
                // not- followed by the real epoch, which never equals it.
                filled.replace(filled.find("EPOCH"), 5, epoch);
                answer += R"(, "instruction": )" + filled;
            }
            return answer + "}";
        };
    };
    const std::string sound = R"({"version": 1, "status": "delivered", "profile": "session_notes", "epoch": "EPOCH",
        "scope": )" + scope + R"(, "receipt": "rcpt-1"})";
    const std::string foreign_epoch = R"({"version": 1, "status": "delivered", "profile": "session_notes",
        "epoch": "not-EPOCH", "scope": )" + scope + R"(, "receipt": "rcpt-1"})";
    struct Case {
        const char* name;
        std::string instruction;
        bool record_stays;
        bool receipt_stored;
    };
    const Case cases[] = {
        {"sound instructions", sound, true, true},
        {"instructions for another epoch", foreign_epoch, false, false},
        {"no instruction member", "", true, false},
    };
    for (const Case& c : cases) {
        StartHarness h;
        h.notes_for_epoch = notes(c.instruction);
        ASSERT_TRUE(h.run(R"({"session_id": "s1", "source": "startup", "cwd": "/ws/repo"})").has_value()) << c.name;
        // Whatever the instruction, the notes markdown is still printed.
        EXPECT_NE(h.fake.output().find("D-1 Cache"), std::string::npos) << c.name;
        const JsonObject file = h.file();
        const JsonValue* record = h.stored(file, sign_in, "s1");
        ASSERT_EQ(record != nullptr, c.record_stays) << c.name;
        if (record == nullptr) continue;
        // A kept record holds the epoch the request was sent with.
        EXPECT_EQ(json_py_str_opt(json_object_get(record->as_object(), "epoch")), h.sent_epoch) << c.name;
        const JsonValue* profiles = json_object_get(record->as_object(), "profiles");
        // profiles gains a session_notes entry only for the sound instruction, which carries a
        // receipt.
        EXPECT_EQ(json_object_get(profiles->as_object(), "session_notes") != nullptr, c.receipt_stored) << c.name;
    }
}

// The notes and the automatic context answer one start together: when both
// carry sound instructions for the session's record and one composition, or
// neither carries instructions and their compositions match, the context is
// joined (the notes, the automatic context's own part, one automation part);
// otherwise each answer is printed whole, and a refused instruction removes
// the session's record.
TEST(SessionStartHook, TheTwoAnswersAreReconciled) {
    const SignIn sign_in = make_sign_in("https://q.example", "t1");
    const std::string scope = testing::scope_json();
    // Builds the instruction member for a profile and epoch; its receipt is rcpt- followed by the
    // profile name.
    const auto instruction = [&](const char* profile, const std::string& epoch) {
        return R"(, "instruction": {"version": 1, "status": "delivered", "profile": ")" + std::string(profile) +
               R"(", "epoch": ")" + epoch + R"(", "scope": )" + scope + R"(, "receipt": "rcpt-)" + profile + R"("})";
    };
    struct Case {
        const char* name;
        bool notes_instruction;
        // The automation answer's: whether it has an instruction, for which
        // epoch ("" for the session's own), and its automation identity.
        bool automation_instruction;
        std::string automation_epoch;
        std::string automation_identity;
        std::string context;
        bool record_stays;
        std::vector<std::string> profiles;
    };
    // joined keeps the notes and business parts, inserts the context part and ends with one
    // automation part; apart is the notes markdown followed by the context markdown, so Ask first
    // appears twice.
    const std::string joined = "D-1 Cache\n\nPractice\n\nRecorded decisions.\n\nAsk first";
    const std::string apart = "D-1 Cache\n\nPractice\n\nAsk first\n\nRecorded decisions.\n\nAsk first";
    const std::vector<Case> cases = {
        {"sound instructions of one composition", true, true, "", "shared", joined, true,
         {"session_notes", "prompt_automation"}},
        {"no instructions, one composition", false, false, "", "shared", joined, true, {}},
        {"sound instructions of two compositions", true, true, "", "other", apart, true,
         {"session_notes", "prompt_automation"}},
        {"no instructions, two compositions", false, false, "", "other", apart, true, {}},
        {"an automatic context instruction for another epoch", true, true, testing::kEpoch, "shared", apart, false,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartHarness h;
        // Both builders capture c by reference and are only called during run within this
        // iteration.
        h.notes_for_epoch = [&](const std::string& epoch) {
            return R"({"markdown": "D-1 Cache\n\nPractice\n\nAsk first", "notes": 1, "composition_version": 2, )"
                   R"("composition_scope": )" + scope + R"(, "components": [{"kind": "notes", "markdown": "D-1 Cache"}, )"
                   R"({"kind": "business", "markdown": "Practice"}, )"
                   R"({"kind": "automation", "markdown": "Ask first", "identity": "shared"}])" +
                   (c.notes_instruction ? instruction("session_notes", epoch) : "") + "}";
        };
        // An empty automation_epoch makes the context instruction name the epoch from the request
        // body, the session's own; testing::kEpoch names another one.
        h.context_for_epoch = [&](const std::string& epoch) {
            return R"({"markdown": "Recorded decisions.\n\nAsk first", "composition_version": 1, "status": "ready", )"
                   R"("composition_scope": )" + scope + R"(, "components": [)"
                   R"({"kind": "context", "markdown": "Recorded decisions."}, )"
                   R"({"kind": "automation", "markdown": "Ask first", "identity": ")" + c.automation_identity +
                   R"("}])" +
                   (c.automation_instruction
                        ? instruction("prompt_automation", c.automation_epoch.empty() ? epoch : c.automation_epoch)
                        : "") +
                   "}";
        };
        ASSERT_TRUE(h.run(R"({"session_id": "s1", "source": "startup", "cwd": "/ws/repo"})").has_value());
        const JsonObject answer = parse_json(h.fake.output()).as_object();
        EXPECT_EQ(json_object_get(json_object_get(answer, "hookSpecificOutput")->as_object(), "additionalContext")
                      ->as_string(),
                  c.context);
        // The record survives in every case but the refused context instruction; profile keys are
        // compared sorted, so their order in the file does not matter.
        const JsonObject file = h.file();
        const JsonValue* record = h.stored(file, sign_in, "s1");
        ASSERT_EQ(record != nullptr, c.record_stays);
        if (record == nullptr) continue;
        std::vector<std::string> profiles;
        for (const JsonEntry& entry : json_object_get(record->as_object(), "profiles")->as_object()) {
            profiles.push_back(entry.key);
        }
        std::sort(profiles.begin(), profiles.end());
        std::vector<std::string> expected = c.profiles;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(profiles, expected);
    }
}

}  // namespace
}  // namespace quorvanel
