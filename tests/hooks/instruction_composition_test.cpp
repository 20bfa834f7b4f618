/*
 * Exercises how a composed context is read from a service answer and how it is fetched, including
 * the one repeat a hook may make. Small builders make a POST context request with a JSON body, a
 * GET notes request, and session profiles that may hold a scope and receipt. AnswerParts assembles
 * a valid answer that each table case bends in one place. The read tests check which of
 * composition, consultation, instruction and repeat flag survive each change. The fetch tests
 * queue responses on a SessionHarness and inspect its recorded requests for headers, body,
 * time-out and deadline handling.
 */
#include "hooks/instruction_composition.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "hooks/hook_input.hpp"
#include "hooks/session_fixture.hpp"

namespace quorvanel {
namespace {

using namespace std::chrono_literals;
using testing::kEpoch;
using testing::kNow;
using testing::make_scope;
using testing::make_sign_in;
using testing::parse_json;
using testing::scope_json;
using testing::SessionHarness;

using Headers = std::vector<std::pair<std::string, std::string>>;

const SignIn kSignIn = make_sign_in("https://Q.example", "t1");

// With held set, the profile also carries a scope for held_project and the receipt "receipt-1",
// which the fetch tests expect to see sent back when SendReceipt::Yes is passed.
SessionProfile make_profile(std::string_view name, bool held, const std::optional<std::string>& held_project = std::string(testing::kProject)) {
    // The name is the third member and is what an instruction's "profile" has to match, so tests
    // pass "prompt_automation" for context and "session_notes" for notes.
    SessionProfile profile{SessionContext{"record-key", kEpoch, {}}, std::nullopt, std::string(name)};
    if (held) profile.held = HeldProfile{make_scope(held_project), "receipt-1"};
    return profile;
}

// Context requests are POSTs of type Context; their body is where fetch_composed_context places
// the instruction fields, unlike the notes requests, which use headers.
ComposedContextRequest context_request(SteadyTime start, std::optional<SessionProfile> profile) {
    ComposedContextRequest request;
    request.sign_in = kSignIn;
    request.path = "/api/v1/sessions/s1/context";
    request.profile = std::move(profile);
    // This body is also the text the body-fields test expects to see again, extended, in the sent
    // request.
    request.body = parse_json(R"({"refs": [], "detail": "references"})").as_object();
    request.start = start;
    request.method = "POST";
    request.kind = ComposedContextKind::Context;
    return request;
}

// Notes requests are GETs of type Notes with no body; the percent-encoded query must reach the
// transport unchanged.
ComposedContextRequest notes_request(SteadyTime start, std::optional<SessionProfile> profile) {
    ComposedContextRequest request;
    request.sign_in = kSignIn;
    request.path = "/api/v1/notes?remote=host%2Fo%2Fr";
    request.profile = std::move(profile);
    request.start = start;
    request.method = "GET";
    request.kind = ComposedContextKind::Notes;
    return request;
}

// The parts of a service answer; answer() puts them together.
struct AnswerParts {
    // Kind of the first component: "context" for context answers, "notes" for notes answers.
    std::string kind = "context";
    std::string own = "Decisions for this work.";
    std::optional<std::string> business;  // makes a version 2 notes answer
    std::string automation = "Run the checks first.";
    std::string identity = "automation-1";
    std::string scope = scope_json();
    std::string status = "ready";
    std::optional<std::string> markdown;  // default: the joined parts
    // Raw JSON spliced into the answer; the consultation test swaps it for variants of version and
    // markdown.
    std::string consultation = R"({"version": 1, "markdown": "Call context_for before answering."})";
    // Raw JSON text for the "instruction" member; when unset the member is left out entirely, so a
    // test can also pass "null".
    std::optional<std::string> instruction;

    // Joins own, then business if present, as one paragraph block, then automation. With the
    // defaults and business set to "Workspace rules." the first block is "Decisions for this
    // work.\n\nWorkspace rules.", the value the notes case expects as context_markdown.
    std::string joined() const {
        std::string context_text = business ? join_paragraphs({own, *business}) : own;
        return join_paragraphs({context_text, automation});
    }

    // Builds the answer as JSON text and parses it: two components, or three with business in the
    // middle, composition_version 2 only when business is set, and "notes" as the string "3",
    // which the reader is expected to turn into the number 3.
    JsonValue answer() const {
        // Each text goes through json_string and json_dumps_compact so quotes and line breaks in
        // it are escaped as JSON.
        std::string components = R"([{"kind": ")" + kind + R"(", "markdown": )" + json_dumps_compact(json_string(own)) + "}";
        if (business) components += R"(, {"kind": "business", "markdown": )" + json_dumps_compact(json_string(*business)) + "}";
        components += R"(, {"kind": "automation", "markdown": )" + json_dumps_compact(json_string(automation)) +
                      R"(, "identity": )" + json_dumps_compact(json_string(identity)) + "}]";
        std::string text = R"({"markdown": )" + json_dumps_compact(json_string(markdown.value_or(joined()))) +
                           R"(, "composition_version": )" + (business ? "2" : "1") + R"(, "status": ")" + status +
                           R"(", "composition_scope": )" + scope + R"(, "components": )" + components +
                           R"(, "consultation": )" + consultation + R"(, "notes": "3")";
        // Appended raw, so a case can place malformed or non-object JSON here.
        if (instruction) text += R"(, "instruction": )" + *instruction;
        return parse_json(text + "}");
    }
};

// Six members ending in receipt "receipt-2"; extra is spliced before the closing brace, so a
// non-empty extra makes a seventh member, which the reader is expected to reject.
std::string delivered_instruction(const std::string& profile = "prompt_automation", const std::string& extra = "") {
    return R"({"version": 1, "status": "delivered", "profile": ")" + profile + R"(", "epoch": ")" + kEpoch +
           R"(", "scope": )" + scope_json() + R"(, "receipt": "receipt-2")" + extra + "}";
}

// Like the delivered form but with five members and no receipt; extra makes a sixth member, which
// is then rejected.
std::string unchanged_instruction(const std::string& profile = "prompt_automation", const std::string& extra = "") {
    return R"({"version": 1, "status": "unchanged", "profile": ")" + profile + R"(", "epoch": ")" + kEpoch +
           R"(", "scope": )" + scope_json() + extra + "}";
}

// Each case changes one part of a valid answer; composed says whether the composition is expected
// to survive.
TEST(ReadComposedContext, CompositionChecksEachFlippedOnce) {
    struct Case {
        const char* name;
        std::function<void(AnswerParts&)> change;
        bool notes;
        bool composed;
    };
    // Empty own and automation texts still compose, and a notes answer may be version 1 without a
    // business part; only the cases that break agreement between markdown, status, kind, identity
    // or scope fail.
    const std::vector<Case> cases = {
        {"valid context answer", [](AnswerParts&) {}, false, true},
        {"markdown differs by one character", [](AnswerParts& p) { p.markdown = p.joined() + "."; }, false, false},
        {"status other than ready", [](AnswerParts& p) { p.status = "pending"; }, false, false},
        {"first component of another kind", [](AnswerParts& p) { p.kind = "notes"; }, false, false},
        {"automation identity empty", [](AnswerParts& p) { p.identity = ""; }, false, false},
        {"scope without project member", [](AnswerParts& p) {
             // The scope keeps member and workspace but drops the project member, which is enough
             // to lose the composition.
             p.scope = R"({"member": ")" + std::string(testing::kMember) + R"(", "workspace": ")" + testing::kWorkspace + R"("})";
         }, false, false},
        {"scope with a bad id", [](AnswerParts& p) { p.scope = scope_json(std::string("not-a-uuid")); }, false, false},
        {"empty texts join to nothing", [](AnswerParts& p) { p.own = ""; p.automation = ""; }, false, true},
        {"valid notes answer, version 2", [](AnswerParts& p) { p.kind = "notes"; p.business = "Workspace rules."; }, true, true},
        {"version 1 notes answer", [](AnswerParts& p) { p.kind = "notes"; }, true, true},
        {"version 2 notes whose markdown misses the business part", [](AnswerParts& p) {
             // Components are intact, but the markdown skips the business paragraph, so the
             // markdown no longer equals the joined parts.
             p.kind = "notes"; p.business = "Workspace rules."; p.markdown = join_paragraphs({p.own, p.automation});
         }, true, false},
    };
    for (const Case& c : cases) {
        AnswerParts parts;
        c.change(parts);
        const SteadyTime start = SteadyClock::now();
        // No profile is passed, so instruction checks play no part here.
        ComposedContext composed = read_composed_context(c.notes ? notes_request(start, std::nullopt) : context_request(start, std::nullopt),
                                                         parts.answer(), SendReceipt::Yes);
        EXPECT_EQ(composed.composition.has_value(), c.composed) << c.name;
        // The whole text is given whatever the checks said.
        EXPECT_EQ(composed.markdown, parts.markdown.value_or(parts.joined())) << c.name;
        EXPECT_EQ(composed.notes, 3) << c.name;
        // Only the lower-cased origin is expected here, whatever the sign-in spelling.
        EXPECT_EQ(composed.origin, "https://q.example");
        // For a version 2 answer the context markdown is own and business joined, without the
        // automation text.
        if (c.composed && parts.business) {
            EXPECT_EQ(composed.composition->context_markdown, "Decisions for this work.\n\nWorkspace rules.");
        }
    }
}

// Starts from the default version 1 context answer and breaks one structural rule per case; every
// case is expected to lose its composition.
TEST(ReadComposedContext, MemberCountsAndKindsOfTheComponents) {
    const JsonValue valid = AnswerParts{}.answer();
    struct Case {
        const char* name;
        std::function<void(JsonObject&)> change;
        bool notes;
    };
    // Returns a reference into the answer's own array, so each case edits it in place.
    auto components = [](JsonObject& answer) -> JsonArray& { return json_object_get_mut(answer, "components")->as_array(); };
    // Taken together: version 1 needs exactly two components, the first with exactly two members;
    // the automation component needs exactly kind "automation", a text markdown and a text
    // identity; the version must be an integer; and version 2 is only for notes, with three
    // components and "business" in the middle.
    const std::vector<Case> cases = {
        {"three components in version 1", [&](JsonObject& a) { components(a).insert(components(a).begin() + 1, parse_json(R"({"kind": "business", "markdown": ""})")); }, false},
        {"one component", [&](JsonObject& a) { components(a).pop_back(); }, false},
        {"first component with a third member", [&](JsonObject& a) { json_object_insert(components(a).front().as_object(), "x", JsonValue(1)); }, false},
        {"automation with two members", [&](JsonObject& a) { json_object_remove(components(a).back().as_object(), "identity"); }, false},
        {"automation of another kind", [&](JsonObject& a) { json_object_insert(components(a).back().as_object(), "kind", json_string("auto")); }, false},
        {"automation markdown not a text", [&](JsonObject& a) { json_object_insert(components(a).back().as_object(), "markdown", JsonValue(nullptr)); }, false},
        {"identity not a text", [&](JsonObject& a) { json_object_insert(components(a).back().as_object(), "identity", JsonValue(7)); }, false},
        {"components not an array", [&](JsonObject& a) { json_object_insert(a, "components", JsonValue(JsonObject{})); }, false},
        {"version as a float", [&](JsonObject& a) { json_object_insert(a, "composition_version", JsonValue(1.0)); }, false},
        {"version 2 for automatic context", [&](JsonObject& a) { json_object_insert(a, "composition_version", JsonValue(2)); }, false},
        {"notes version 2 with only two components", [&](JsonObject& a) {
             // Kind and version are made valid for notes version 2, but the business component is
             // missing.
             json_object_insert(components(a).front().as_object(), "kind", json_string("notes"));
             json_object_insert(a, "composition_version", JsonValue(2));
         }, true},
        {"notes version 2 with a middle part of another kind", [&](JsonObject& a) {
             json_object_insert(components(a).front().as_object(), "kind", json_string("notes"));
             components(a).insert(components(a).begin() + 1, parse_json(R"({"kind": "team", "markdown": ""})"));
             json_object_insert(a, "composition_version", JsonValue(2));
         }, true},
    };
    for (const Case& c : cases) {
        // Copied from valid, so the cases do not affect each other.
        JsonValue answer = valid;
        c.change(answer.as_object());
        const SteadyTime start = SteadyClock::now();
        ComposedContext composed = read_composed_context(c.notes ? notes_request(start, std::nullopt) : context_request(start, std::nullopt),
                                                         answer, SendReceipt::Yes);
        EXPECT_FALSE(composed.composition) << c.name;
    }

    // An answer that is not an object gives an empty context; a markdown
    // that is not a text gives neither markdown nor composition.
    ComposedContext list = read_composed_context(context_request(SteadyClock::now(), std::nullopt), parse_json("[1]"), SendReceipt::Yes);
    EXPECT_EQ(list.markdown, "");
    EXPECT_FALSE(list.composition);
    // Only the top-level markdown becomes a number; the components stay valid.
    JsonValue numeric = valid;
    json_object_insert(numeric.as_object(), "markdown", JsonValue(5));
    EXPECT_FALSE(read_composed_context(context_request(SteadyClock::now(), std::nullopt), numeric, SendReceipt::Yes).composition);
}

// A consultation is kept only when the composition is accepted, the status is "ready", the scope
// has a project, the version is 1 (true is also accepted) and the markdown is non-blank and at
// most 4096 bytes.
TEST(ReadComposedContext, ConsultationRules) {
    struct Case {
        const char* name;
        std::function<void(AnswerParts&)> change;
        std::string expected;
    };
    const std::string text = "Call context_for before answering.";
    // Exactly the upper bound; the next case adds one more 'c' to make 4097 bytes, which gives an
    // empty consultation.
    const std::string longest(4096, 'c');
    // Every case that is rejected yields "" rather than a missing value.
    const std::vector<Case> cases = {
        {"ready with a project", [](AnswerParts&) {}, text},
        {"version true", [](AnswerParts& p) { p.consultation = R"({"version": true, "markdown": "Call context_for before answering."})"; }, text},
        {"4096 bytes", [&](AnswerParts& p) { p.consultation = R"({"version": 1, "markdown": ")" + longest + R"("})"; }, longest},
        {"4097 bytes", [&](AnswerParts& p) { p.consultation = R"({"version": 1, "markdown": ")" + longest + R"(c"})"; }, ""},
        {"spaces only", [](AnswerParts& p) { p.consultation = R"({"version": 1, "markdown": " \t\n "})"; }, ""},
        {"empty", [](AnswerParts& p) { p.consultation = R"({"version": 1, "markdown": ""})"; }, ""},
        {"version 2", [](AnswerParts& p) { p.consultation = R"({"version": 2, "markdown": "x"})"; }, ""},
        {"no project in the scope", [](AnswerParts& p) { p.scope = scope_json(std::nullopt); }, ""},
        {"status other than ready", [](AnswerParts& p) { p.status = "stale"; }, ""},
        {"no composition", [](AnswerParts& p) { p.markdown = "something else"; }, ""},
    };
    for (const Case& c : cases) {
        AnswerParts parts;
        c.change(parts);
        ComposedContext composed = read_composed_context(context_request(SteadyClock::now(), std::nullopt), parts.answer(), SendReceipt::Yes);
        EXPECT_EQ(composed.consultation, c.expected) << c.name;
    }
    // The notes never carry one.
    AnswerParts notes;
    // The default consultation member is still present, yet a notes answer is expected to give "".
    notes.kind = "notes";
    EXPECT_EQ(read_composed_context(notes_request(SteadyClock::now(), std::nullopt), notes.answer(), SendReceipt::Yes).consultation, "");
}

// with_record says whether a profile is sent, held whether it holds a receipt, status the expected
// accepted instruction, and repeat the expected repeat flag.
TEST(ReadComposedContext, InstructionAnswersAndTheRepeatFlag) {
    struct Case {
        const char* name;
        std::function<void(AnswerParts&)> change;
        bool with_record;
        bool held;
        SendReceipt receipt;
        std::optional<InstructionStatus> status;
        bool repeat;
    };
    // From the cases, a delivered instruction needs a record, exactly six members, a receipt
    // without spaces, the record's profile name, the same epoch, the composition's scope and an
    // accepted composition. An unchanged one needs a held profile, a sent receipt, five members
    // and an empty automation text. Every unchanged case expects repeat, even when rejected.
    const std::vector<Case> cases = {
        {"delivered", [](AnswerParts& p) { p.instruction = delivered_instruction(); }, true, false, SendReceipt::Yes, InstructionStatus::Delivered, false},
        {"delivered without a session record", [](AnswerParts& p) { p.instruction = delivered_instruction(); }, false, false, SendReceipt::Yes, std::nullopt, false},
        {"delivered with a seventh member", [](AnswerParts& p) { p.instruction = delivered_instruction("prompt_automation", R"(, "x": 1)"); }, true, false, SendReceipt::Yes, std::nullopt, false},
        {"delivered with a receipt holding a space", [](AnswerParts& p) {
             p.instruction = R"({"version": 1, "status": "delivered", "profile": "prompt_automation", "epoch": ")" + std::string(kEpoch) +
                             R"(", "scope": )" + scope_json() + R"(, "receipt": "a b"})";
         }, true, false, SendReceipt::Yes, std::nullopt, false},
        {"delivered for the other profile", [](AnswerParts& p) { p.instruction = delivered_instruction("session_notes"); }, true, false, SendReceipt::Yes, std::nullopt, false},
        {"delivered for another epoch", [](AnswerParts& p) {
             // Every member is well formed, but the epoch is not kEpoch.
             p.instruction = R"({"version": 1, "status": "delivered", "profile": "prompt_automation", "epoch": "12345678-1234-4234-8234-123456789abc", "scope": )" +
                             scope_json() + R"(, "receipt": "r"})";
         }, true, false, SendReceipt::Yes, std::nullopt, false},
        {"delivered for another scope than the composition's", [](AnswerParts& p) {
             // The instruction keeps the default scope while the composition moves to another
             // project, so the two scopes differ.
             p.instruction = delivered_instruction(); p.scope = scope_json(std::string(testing::kOtherProject));
         }, true, false, SendReceipt::Yes, std::nullopt, false},
        {"delivered without a composition", [](AnswerParts& p) { p.instruction = delivered_instruction(); p.markdown = "x"; }, true, false, SendReceipt::Yes, std::nullopt, false},
        {"unchanged for the held scope", [](AnswerParts& p) { p.instruction = unchanged_instruction(); p.automation = ""; }, true, true, SendReceipt::Yes, InstructionStatus::Unchanged, true},
        {"unchanged with a sixth member", [](AnswerParts& p) { p.instruction = unchanged_instruction("prompt_automation", R"(, "receipt": "r")"); p.automation = ""; }, true, true, SendReceipt::Yes, std::nullopt, true},
        {"unchanged when no receipt was sent", [](AnswerParts& p) { p.instruction = unchanged_instruction(); p.automation = ""; }, true, true, SendReceipt::No, std::nullopt, true},
        {"unchanged when nothing was held", [](AnswerParts& p) { p.instruction = unchanged_instruction(); p.automation = ""; }, true, false, SendReceipt::Yes, std::nullopt, true},
        {"unchanged with new automation text", [](AnswerParts& p) { p.instruction = unchanged_instruction(); }, true, true, SendReceipt::Yes, std::nullopt, true},
        {"conflict", [](AnswerParts& p) { p.instruction = R"({"version": 1, "status": "conflict", "profile": "prompt_automation", "epoch": ")" + std::string(kEpoch) + R"(", "scope": )" + scope_json() + "}"; },
         true, true, SendReceipt::Yes, std::nullopt, false},
        {"conflict with a held profile and no automation text", [](AnswerParts& p) {
             // Only version and status; with a held profile and empty automation text this still
             // expects repeat, unlike the full conflict case above, which has automation text.
             p.instruction = R"({"version": 1, "status": "conflict"})"; p.automation = "";
         }, true, true, SendReceipt::Yes, std::nullopt, true},
        {"an instruction that is no object, nothing held", [](AnswerParts& p) { p.instruction = "null"; p.automation = ""; }, true, false, SendReceipt::Yes, std::nullopt, false},
    };
    for (const Case& c : cases) {
        AnswerParts parts;
        c.change(parts);
        std::optional<SessionProfile> profile;
        // The name matches delivered_instruction's default profile, so only the tested condition
        // differs.
        if (c.with_record) profile = make_profile("prompt_automation", c.held);
        ComposedContext composed = read_composed_context(context_request(SteadyClock::now(), profile), parts.answer(), c.receipt);
        EXPECT_EQ(composed.instruction.has_value(), c.status.has_value()) << c.name;
        if (composed.instruction && c.status) {
            EXPECT_EQ(composed.instruction->status, *c.status) << c.name;
            // Any accepted instruction is expected to carry the default scope built by
            // make_scope().
            EXPECT_EQ(composed.instruction->scope, make_scope());
            // Only a delivered instruction carries a receipt.
            EXPECT_EQ(composed.instruction->receipt.has_value(), *c.status == InstructionStatus::Delivered);
        }
        EXPECT_EQ(composed.repeat, c.repeat) << c.name;
        // Every case sets an instruction member, even "null", so this flag is expected to be true
        // throughout.
        EXPECT_TRUE(composed.has_instruction_member) << c.name;
    }

    // The notes' "unchanged" also needs an empty notes text.
    AnswerParts notes;
    notes.kind = "notes";
    notes.automation = "";
    notes.instruction = unchanged_instruction("session_notes");
    // Automation is empty but the notes' own text is not, so "unchanged" is still rejected.
    EXPECT_FALSE(read_composed_context(notes_request(SteadyClock::now(), make_profile("session_notes", true)), notes.answer(), SendReceipt::Yes).instruction);
    // Emptying own as well makes both texts empty, which is the case that is accepted.
    notes.own = "";
    auto accepted = read_composed_context(notes_request(SteadyClock::now(), make_profile("session_notes", true)), notes.answer(), SendReceipt::Yes);
    ASSERT_TRUE(accepted.instruction);
    EXPECT_EQ(accepted.instruction->status, InstructionStatus::Unchanged);
}

// A GET notes request carries its fields as headers. Composition-Version "2" is always sent.
// Instruction-Version and Context-Epoch are added only with a record, and the receipt only when
// one is held and SendReceipt::Yes is given.
TEST(FetchComposedContext, InstructionHeadersOnlyWithASessionRecord) {
    struct Case {
        const char* name;
        std::optional<SessionProfile> profile;
        SendReceipt receipt;
        Headers headers;
    };
    const std::vector<Case> cases = {
        {"no record", std::nullopt, SendReceipt::Yes, {{"Quorvanel-Composition-Version", "2"}}},
        {"record, nothing held", make_profile("session_notes", false), SendReceipt::Yes,
         {{"Quorvanel-Composition-Version", "2"}, {"Quorvanel-Instruction-Version", "1"}, {"Quorvanel-Context-Epoch", kEpoch}}},
        {"record and held profile", make_profile("session_notes", true), SendReceipt::Yes,
         {{"Quorvanel-Composition-Version", "2"}, {"Quorvanel-Instruction-Version", "1"}, {"Quorvanel-Context-Epoch", kEpoch},
          {"Quorvanel-Instruction-Receipt", "receipt-1"}}},
        {"held profile, receipt flag off", make_profile("session_notes", true), SendReceipt::No,
         {{"Quorvanel-Composition-Version", "2"}, {"Quorvanel-Instruction-Version", "1"}, {"Quorvanel-Context-Epoch", kEpoch}}},
    };
    for (const Case& c : cases) {
        SessionHarness h;
        AnswerParts parts;
        parts.kind = "notes";
        h.fake.add_response(200, parts.answer());
        // Starting at h.monotonic leaves the whole budget, hence the 2.0 s time-out checked below.
        auto composed = fetch_composed_context(h.context(), notes_request(h.monotonic, c.profile), c.receipt, UseTimeoutOverride::Yes, h.clock);
        // The outer result is the transport's success, and the inner optional is the context
        // itself.
        ASSERT_TRUE(composed && composed->has_value()) << c.name;
        ASSERT_EQ(h.fake.requests().size(), 1u);
        const auto& request = h.fake.requests()[0];
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.origin, "https://Q.example");
        EXPECT_EQ(request.token, std::optional<std::string>("t1"));
        EXPECT_EQ(request.path, "/api/v1/notes?remote=host%2Fo%2Fr");
        EXPECT_FALSE(request.body) << c.name;
        EXPECT_EQ(request.options.headers, c.headers) << c.name;
        // The full budget is used as the time-out, since no time had passed since the start.
        EXPECT_DOUBLE_EQ(request.options.timeout, 2.0);
    }
}

// A POST context request carries the instruction fields as body members instead of headers, and
// the caller's own body must come back untouched.
TEST(FetchComposedContext, BodyFieldsGoIntoACopyOfTheCallersBody) {
    struct Case {
        const char* name;
        std::optional<SessionProfile> profile;
        SendReceipt receipt;
        std::optional<std::string> body;
        std::string sent;
    };
    const std::string epoch(kEpoch);
    // Without a record the body is sent as is, and with no body at all "{}" is sent. A member the
    // caller already has, such as context_epoch, is overwritten where it stands, while new members
    // go after it.
    const std::vector<Case> cases = {
        {"no record", std::nullopt, SendReceipt::Yes, R"({"refs": [], "detail": "references"})", R"({"refs": [], "detail": "references"})"},
        {"no body at all", std::nullopt, SendReceipt::Yes, std::nullopt, "{}"},
        {"record and held profile", make_profile("prompt_automation", true), SendReceipt::Yes, R"({"refs": [], "detail": "references"})",
         R"({"refs": [], "detail": "references", "instruction_version": 1, "context_epoch": ")" + epoch + R"(", "instruction_receipt": "receipt-1"})"},
        {"receipt flag off", make_profile("prompt_automation", true), SendReceipt::No, R"({"refs": []})",
         R"({"refs": [], "instruction_version": 1, "context_epoch": ")" + epoch + R"("})"},
        {"a caller's member keeps its place", make_profile("prompt_automation", false), SendReceipt::Yes, R"({"context_epoch": "x", "refs": []})",
         R"({"context_epoch": ")" + epoch + R"(", "refs": [], "instruction_version": 1})"},
    };
    for (const Case& c : cases) {
        SessionHarness h;
        h.fake.add_response(200, AnswerParts{}.answer());
        ComposedContextRequest request = context_request(h.monotonic, c.profile);
        // Dropped first so that cases without a body really send none.
        request.body.reset();
        if (c.body) request.body = parse_json(*c.body).as_object();
        auto composed = fetch_composed_context(h.context(), request, c.receipt, UseTimeoutOverride::Yes, h.clock);
        ASSERT_TRUE(composed && composed->has_value()) << c.name;
        const auto& sent = h.fake.requests().at(0);
        EXPECT_EQ(sent.method, "POST");
        ASSERT_TRUE(sent.body) << c.name;
        EXPECT_EQ(json_dumps_compact(*sent.body), c.sent) << c.name;
        // Context requests are expected to send no headers at all, not even the composition
        // version.
        EXPECT_TRUE(sent.options.headers.empty()) << c.name;
        // The request given back holds the caller's body as it was.
        EXPECT_EQ((*composed)->request.body.has_value(), c.body.has_value());
        if (c.body) {
            // The returned request's body is the caller's text, so a "context_epoch" of "x"
            // remains "x" here.
            EXPECT_EQ(json_dumps_compact(JsonValue(*(*composed)->request.body)), *c.body) << c.name;
        }
    }
}

TEST(FetchComposedContext, BudgetCountsFromTheStartInstant) {
    SessionHarness h;
    // 0.5 s of the budget are gone: the time-out is what is left.
    h.fake.add_response(200, AnswerParts{}.answer());
    // The start is 0.5 s back, so the time-out is 2.0 − 0.5 = 1.5 s.
    ASSERT_TRUE(fetch_composed_context(h.context(), context_request(h.monotonic - 500ms, std::nullopt), SendReceipt::Yes,
                                       UseTimeoutOverride::Yes, h.clock));
    EXPECT_DOUBLE_EQ(h.fake.requests().at(0).options.timeout, 1.5);

    // The caller's own time-out replaces it only when asked to.
    ComposedContextRequest with_override = context_request(h.monotonic, std::nullopt);
    // With UseTimeoutOverride::Yes this replaces the budget; with No the 2.0 s budget is used and
    // 0.75 is ignored.
    with_override.timeout_override = 0.75;
    h.fake.add_response(200, AnswerParts{}.answer());
    h.fake.add_response(200, AnswerParts{}.answer());
    ASSERT_TRUE(fetch_composed_context(h.context(), with_override, SendReceipt::Yes, UseTimeoutOverride::Yes, h.clock));
    ASSERT_TRUE(fetch_composed_context(h.context(), with_override, SendReceipt::Yes, UseTimeoutOverride::No, h.clock));
    EXPECT_DOUBLE_EQ(h.fake.requests().at(1).options.timeout, 0.75);
    EXPECT_DOUBLE_EQ(h.fake.requests().at(2).options.timeout, 2.0);

    // Two seconds after the start nothing is sent any more.
    for (auto elapsed : {2000ms, 2500ms}) {
        // At 2.0 s or more elapsed no budget is left: the call succeeds with no context and sends
        // nothing, which keeps the request count at three.
        auto late = fetch_composed_context(h.context(), context_request(h.monotonic - elapsed, std::nullopt), SendReceipt::Yes,
                                           UseTimeoutOverride::Yes, h.clock);
        ASSERT_TRUE(late);
        EXPECT_FALSE(late->has_value());
    }
    EXPECT_EQ(h.fake.requests().size(), 3u);
}

TEST(FetchComposedContext, FailuresStatusesAndTheHooksDeadline) {
    SessionHarness h;
    h.fake.add_response(404, parse_json(R"({"message": "Not found"})"));
    // A 404 is not an error: the result succeeds, but holds no context.
    auto missing = fetch_composed_context(h.context(), context_request(h.monotonic, std::nullopt), SendReceipt::Yes, UseTimeoutOverride::Yes, h.clock);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());

    // Transport failures pass through as errors, with their message unchanged.
    h.fake.add_result(unexpected(CommandError{CommandErrorKind::TimedOut, "Could not reach https://Q.example: timed out"}));
    auto failed = fetch_composed_context(h.context(), context_request(h.monotonic, std::nullopt), SendReceipt::Yes, UseTimeoutOverride::Yes, h.clock);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "Could not reach https://Q.example: timed out");

    // Under 0.05 s left before the hook's deadline nothing is sent.
    set_thread_deadline(SteadyClock::now() + 10ms);
    // Only 10 ms remain, which is under the 0.05 s floor, so a TimedOut error comes back without a
    // request; the count stays at two.
    auto refused = fetch_composed_context(h.context(), context_request(h.monotonic, std::nullopt), SendReceipt::Yes, UseTimeoutOverride::Yes, h.clock);
    set_thread_deadline(std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, CommandErrorKind::TimedOut);
    EXPECT_EQ(h.fake.requests().size(), 2u);
}

TEST(FetchComposedContext, PlainTransportSendsWithoutTheExtraHeaders) {
    SessionHarness h;
    // After this the harness records requests sent without the options call; with_options is false
    // on them.
    h.fake.drop_request_with_options();
    AnswerParts parts;
    parts.kind = "notes";
    h.fake.add_response(200, parts.answer());
    // The profile is held, which would otherwise add four headers, yet none reach the transport;
    // the time-out is still recorded as 2.0.
    auto composed = fetch_composed_context(h.context(), notes_request(h.monotonic, make_profile("session_notes", true)), SendReceipt::Yes,
                                           UseTimeoutOverride::Yes, h.clock);
    ASSERT_TRUE(composed && composed->has_value());
    const auto& request = h.fake.requests().at(0);
    EXPECT_FALSE(request.with_options);
    EXPECT_TRUE(request.options.headers.empty());
    EXPECT_DOUBLE_EQ(request.options.timeout, 2.0);
}

// A first fetch whose answer asks for a repeat is followed by fetch_hook_composition, which sends
// once more without the receipt and within the budget counted from the first start.
TEST(FetchHookComposition, RepeatsOnceWithoutTheReceiptWithinTheFirstBudget) {
    SessionHarness h;
    AnswerParts unchanged;
    unchanged.automation = "";
    // The sixth member makes this unchanged instruction rejected, yet the answer still asks for a
    // repeat.
    unchanged.instruction = unchanged_instruction("prompt_automation", R"(, "extra": 1)");
    AnswerParts fresh;
    fresh.instruction = delivered_instruction();
    h.fake.add_response(200, unchanged.answer());
    h.fake.add_response(200, fresh.answer());

    // 300 ms of the budget are already gone at the first fetch.
    auto first = fetch_composed_context(h.context(), context_request(h.monotonic - 300ms, make_profile("prompt_automation", true)),
                                        SendReceipt::Yes, UseTimeoutOverride::Yes, h.clock);
    ASSERT_TRUE(first && first->has_value());
    ASSERT_TRUE((*first)->repeat);
    EXPECT_FALSE((*first)->instruction);

    // With another 200 ms, 500 ms have passed since the start, so the repeat gets a 1.5 s
    // time-out.
    h.monotonic += 200ms;
    ComposedContext again = fetch_hook_composition(h.context(), **first, h.clock);
    ASSERT_EQ(h.fake.requests().size(), 2u);
    const auto& repeat = h.fake.requests()[1];
    // The repeat keeps the version and epoch but drops instruction_receipt.
    EXPECT_EQ(json_dumps_compact(*repeat.body),
              R"({"refs": [], "detail": "references", "instruction_version": 1, "context_epoch": ")" + std::string(kEpoch) + R"("})");
    EXPECT_DOUBLE_EQ(repeat.options.timeout, 1.5);
    ASSERT_TRUE(again.instruction);
    EXPECT_EQ(again.instruction->receipt, std::optional<std::string>("receipt-2"));
    // The delivered answer does not ask for a repeat, so the next call makes no request.
    EXPECT_FALSE(again.repeat);

    // An answer that does not ask for it is given back as it is.
    ComposedContext same = fetch_hook_composition(h.context(), again, h.clock);
    EXPECT_EQ(same.instruction->receipt, std::optional<std::string>("receipt-2"));
    EXPECT_EQ(h.fake.requests().size(), 2u);

    // A repeat that fails, or comes after the budget, leaves the first answer.
    h.fake.add_response(500, JsonValue(JsonObject{}));
    ComposedContext kept = fetch_hook_composition(h.context(), **first, h.clock);
    EXPECT_TRUE(kept.repeat);
    EXPECT_EQ(h.fake.requests().size(), 3u);
    // Now 2.5 s have passed since the start, past the budget, so no fourth request is made.
    h.monotonic += 2s;
    kept = fetch_hook_composition(h.context(), **first, h.clock);
    EXPECT_TRUE(kept.repeat);
    EXPECT_EQ(h.fake.requests().size(), 3u);
}

}  // namespace
}  // namespace quorvanel
