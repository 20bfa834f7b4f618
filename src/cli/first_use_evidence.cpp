/*
 * Asks the service's setup endpoint about the repository that a sign-in and route name, and uses
 * the answer only after it is shown to belong to this device, account, workspace, project and
 * repository. fetch_setup_answer sends the request and maps each unusable outcome to one fixed
 * report line. scope_accepted does the matching under a strict or a lenient rule.
 * fetch_first_use_evidence uses the strict rule and reduces the answer to Ready or Pending for the
 * first capture and the first context read. report_first_use_evidence uses the lenient rule and
 * prints capture notices, Claude Code rows and a context_for hint.
 */
#include "cli/first_use_evidence.hpp"

#include <optional>
#include <string>

#include "agents/discovery.hpp"
#include "service/origins.hpp"
#include "service/request.hpp"

namespace quorvanel {

namespace {

constexpr std::string_view unbound_repository_line =
    "First-use evidence: unverified scope; check this repository's binding with quorvanel status.";
constexpr std::string_view unverified_scope_line =
    "First-use evidence: unverified scope or unsupported response; check the repository's workspace and "
    "project with quorvanel status.";
constexpr std::string_view unreachable_line =
    "First-use evidence: unavailable; check your connection, then run quorvanel status again. Pending capture "
    "results remain on this device.";
constexpr std::string_view heading_line =
    "First-use evidence for this device and project (MCP reads are from your own connections):";

// Strict requires every scope field to be present and to match. Lenient skips the checks for
// fields the sign-in itself lacks.
enum class ScopeRule { Strict, Lenient };

// An empty text in a sign-in or routing answer names nothing, as a missing one.
const std::string* given(const std::optional<std::string>& text) {
    // The pointer refers into the optional, so it is valid only while that optional lives.
    return text && !text->empty() ? &*text : nullptr;
}

// Taking a pointer lets lookups chain: a null or non-object value at any step gives null.
const JsonValue* member(const JsonValue* value, std::string_view key) {
    if (value == nullptr || !value->is_object()) return nullptr;
    return json_object_get(*value->if_object(), key);
}

// Null when the member is missing or is not a string.
const std::string* string_member(const JsonValue* value, std::string_view key) {
    const JsonValue* found = member(value, key);
    return found != nullptr ? found->if_string() : nullptr;
}

// The contract number must be exactly 1: the integer or true, never 1.0 or "1".
bool is_contract_one(const JsonValue* value) {
    if (value == nullptr) return false;
    // Checking the boolean first makes true count as 1 and false fail.
    if (const bool* flag = value->if_bool()) return *flag;
    // Only an integer value is compared. Floating-point numbers and strings fall through to false.
    if (const std::int64_t* number = value->if_int()) return *number == 1;
    return false;
}

// A repository text that could carry a query, a fragment, user information or
// a whole URL is not sent: the answer could not be tied to this repository.
bool is_plain_repository_text(std::string_view text) {
    return text.find_first_of("#?@") == std::string_view::npos && text.find("://") == std::string_view::npos;
}

// `actual` must equal what the sign-in holds; without a value of its own a
// lenient check takes any non-empty text, a strict one nothing.
bool identity_matches(const std::string* actual, const std::string* expected, ScopeRule rule) {
    // A missing device id or account in the answer fails under both rules.
    if (actual == nullptr) return false;
    if (expected != nullptr) return *actual == *expected;
    // With no expected value, "dev-1" passes under the lenient rule, while under the strict rule
    // nothing passes.
    return rule == ScopeRule::Lenient && !actual->empty();
}

bool scope_accepted(const JsonValue& answer, const SignIn& sign_in, const RepositoryRoute& route, ScopeRule rule) {
    if (!answer.is_object()) return false;
    if (!is_contract_one(member(&answer, "setup_contract"))) return false;

    const std::string* device_id = given(sign_in.device_id);
    const std::string* email = given(sign_in.email);
    const JsonValue* scope = member(&answer, "setup_scope");
    // An answer without setup_scope is accepted only under the lenient rule, and only when the
    // sign-in has neither a device id nor an email to compare.
    if (scope == nullptr) {
        if (rule == ScopeRule::Strict || device_id != nullptr || email != nullptr) return false;
    } else {
        if (!scope->is_object() || !is_contract_one(member(scope, "contract"))) return false;
        if (!identity_matches(string_member(scope, "device_id"), device_id, rule)) return false;
        if (!identity_matches(string_member(scope, "account"), email, rule)) return false;
    }

    const std::string* workspace = given(sign_in.workspace);
    // Under the strict rule a sign-in without a workspace always fails here, because there is
    // nothing for the slug to equal.
    if (workspace != nullptr || rule == ScopeRule::Strict) {
        const std::string* slug = string_member(member(&answer, "workspace"), "slug");
        if (workspace == nullptr || slug == nullptr || *slug != *workspace) return false;
    }

    const std::string* project = given(route.project);
    const std::string* named = string_member(member(&answer, "project"), "name");
    // A bound project must appear as the answer's project name, with exact equality.
    if (project != nullptr) {
        if (named == nullptr || *named != *project) return false;
    } else if (rule == ScopeRule::Strict || named != nullptr) {
        // An answer about some project cannot be this project-less binding's.
        return false;
    }

    // The route's repository is known to be non-empty here, because fetch_setup_answer checked it
    // before sending. The answer must repeat it exactly.
    const std::string* repository = string_member(&answer, "repository");
    return repository != nullptr && route.repository && *repository == *route.repository;
}

// The setup answer, or the report line that says why there is none.
struct SetupFetch {
    // Holds the answer when it passed every check, and the failure line otherwise. The failure is
    // empty when the answer is set.
    std::optional<JsonValue> answer;
    std::string_view failure;
};

SetupFetch fetch_setup_answer(SystemContext& context, const SignIn& sign_in, const RepositoryRoute& route,
                              double seconds, ScopeRule rule) {
    const std::string* repository = given(route.repository);
    // A missing, empty or non-plain repository gets the unbound line, and no request is made.
    if (repository == nullptr || !is_plain_repository_text(*repository)) return {std::nullopt, unbound_repository_line};
    auto timeout = bounded_request_timeout(sign_in.url, seconds);
    // A timeout that cannot be bounded is reported like a failed connection.
    if (!timeout) {
        return {std::nullopt, unreachable_line};
    }
    // The repository goes into the "remote" query parameter through encode_query.
    const std::string path = "/api/v1/setup?" + encode_query({QueryPair{"remote", *repository}});
    auto response = context.send_request(context, "GET", sign_in.url, sign_in.token, path, std::nullopt, *timeout);
    if (!response) {
        return {std::nullopt, unreachable_line};
    }
    const std::uint16_t status = response->status;
    // Each recognised status gets its own line. Anything else that is not 200, such as 204 or 302,
    // gets the unsupported-response line.
    if (status == 401 || status == 403) {
        return {std::nullopt,
                "First-use evidence: unavailable; this device is not authorized. Run quorvanel login for the "
                "intended workspace, then quorvanel status."};
    }
    if (status == 404) {
        return {std::nullopt,
                "First-use evidence: unavailable; this server does not support setup verification. Check the server "
                "version, then run quorvanel status."};
    }
    if (status == 429) {
        return {std::nullopt,
                "First-use evidence: unavailable; request limit reached. Keep pending work and try again later with "
                "quorvanel status."};
    }
    if (status >= 500 && status <= 599) {
        return {std::nullopt,
                "First-use evidence: unavailable; the server is unavailable. Keep pending work and run quorvanel "
                "status again later."};
    }
    if (status != 200) {
        return {std::nullopt,
                "First-use evidence: unavailable; unsupported response. Check the client and server versions with "
                "quorvanel status."};
    }
    // A 200 whose scope does not match this binding is not used and is reported as unverified.
    if (!scope_accepted(response->body, sign_in, route, rule)) return {std::nullopt, unverified_scope_line};
    return {std::move(response->body), {}};
}

// Only an object under agents.claude_code counts as evidence. Any other value gives null.
const JsonValue* claude_code_evidence(const JsonValue& answer) {
    const JsonValue* agent = member(member(&answer, "agents"), "claude_code");
    return agent != nullptr && agent->is_object() ? agent : nullptr;
}

// A missing or unknown next_step falls through to the generic instruction.
std::string_view next_step_text(const JsonValue* claude_code) {
    const std::string* step = string_member(claude_code, "next_step");
    if (step != nullptr) {
        if (*step == "ready") {
            return "server receipts verified; use the local checks above to confirm this profile's current "
                   "configuration and authorization";
        }
        if (*step == "check_hooks") {
            return "run quorvanel status in this repository and follow its hook or trust instruction; leave "
                   "deliberately disabled hooks disabled until you choose to enable them";
        }
        if (*step == "read_context") return "start a fresh session in this agent and read the captured decision in full";
        if (*step == "authorize_mcp") {
            return "run claude mcp login quorvanel and authorize the intended workspace, then read its context";
        }
        if (*step == "resume_capture") return "resume your capture from the project when you want new turns captured";
        if (*step == "enable_capture") return "ask a workspace owner to enable capture for this project";
        if (*step == "capture_decision") return "finish a turn with a settled choice and its reasons in this repository";
    }
    return "check the local setup and complete the pending capture or context read";
}

std::string evidence_row_text(const JsonValue& answer, std::string_view key, std::string_view pending) {
    // The "at" text can be dereferenced here because evidence_is_verified has already checked that
    // it is a string.
    if (!evidence_is_verified(answer, key)) return std::string(pending);
    return "last verified at " + *string_member(member(claude_code_evidence(answer), key), "at");
}

}  // namespace

bool is_evidence_timestamp(std::string_view text) {
    // Checking the length before the index keeps text[10] in range. Only the length, the "T" at
    // index 10 and the allowed character set are checked, not the position of each field.
    if (text.size() < 20 || text.size() > 35 || text[10] != 'T') return false;
    for (char c : text) {
        const bool digit = c >= '0' && c <= '9';
        if (!digit && std::string_view("-:+.TZ").find(c) == std::string_view::npos) return false;
    }
    return true;
}

// Requires all three: an evidence object whose status is exactly "verified", and an "at" string
// shaped like a timestamp.
bool evidence_is_verified(const JsonValue& answer, std::string_view key) {
    const JsonValue* evidence = member(claude_code_evidence(answer), key);
    const std::string* status = string_member(evidence, "status");
    const std::string* at = string_member(evidence, "at");
    return status != nullptr && *status == "verified" && at != nullptr && is_evidence_timestamp(*at);
}

FirstUseEvidence fetch_first_use_evidence(SystemContext& context, const SignIn& sign_in,
                                          const RepositoryRoute& route) {
    // The strict rule applies. On any failure the failure line is dropped and a default
    // FirstUseEvidence is returned.
    SetupFetch fetched = fetch_setup_answer(context, sign_in, route, first_use_fetch_timeout_seconds, ScopeRule::Strict);
    if (!fetched.answer) return {};
    const auto state = [&](std::string_view key) {
        return evidence_is_verified(*fetched.answer, key) ? SetupStepState::Ready : SetupStepState::Pending;
    };
    // The order is capture first, then read.
    return {state("first_capture"), state("first_read")};
}

void report_first_use_evidence(SystemContext& context, const SignIn& sign_in, const RepositoryRoute& route) {
    SetupFetch fetched =
        fetch_setup_answer(context, sign_in, route, first_use_report_timeout_seconds, ScopeRule::Lenient);
    if (!fetched.answer) {
        // Each failure prints its single line and nothing else.
        print_line(context, fetched.failure);
        return;
    }
    const JsonValue& answer = *fetched.answer;

    const std::string* capture_state = string_member(&answer, "capture_state");
    // Either state counts as capture being off, which changes the pending text for the capture
    // row.
    const bool capture_off = capture_state != nullptr && (*capture_state == "disabled" || *capture_state == "paused");
    if (capture_state != nullptr && *capture_state == "disabled") {
        print_line(context,
                   "Project capture is off: a workspace owner can enable it. Capture starts with new turns after "
                   "activation.");
    } else if (capture_state != nullptr && *capture_state == "paused") {
        print_line(context,
                   "Capture is paused for you: resume it from the project only when you want new turns captured. "
                   "Excluded turns stay excluded.");
    }
    // The heading is printed even when Claude Code is not installed, in which case no rows follow
    // it.
    print_line(context, heading_line);

    // Only Claude Code's evidence is reported, and only where it is installed
    // (its program need not be found).
    if (claude_code_status_line(context).installed) {
        const std::string capture_pending =
            capture_off ? "pending: capture is off or paused; saved history is retained"
                        : "pending: finish a turn with a settled choice and its reasons here";
        print_line(context, "  Claude Code \xC2\xB7 Decision capture: " +
                                evidence_row_text(answer, "first_capture", capture_pending));
        print_line(context, "  Claude Code \xC2\xB7 MCP context read: " +
                                evidence_row_text(answer, "first_read",
                                                  "pending: authorize MCP and ask this agent to read the project's "
                                                  "Quorvanel context"));
        // Uses the same claude_code object as the rows above, so a missing object gives the
        // generic next step.
        print_line(context, "  Claude Code \xC2\xB7 Next: " + std::string(next_step_text(claude_code_evidence(answer))));
    }

    // The hint appears only when the route names a project and the answer names a workspace slug.
    const std::string* slug = string_member(member(&answer, "workspace"), "slug");
    if (const std::string* project = given(route.project); project != nullptr && slug != nullptr) {
        // json_dumps_compact turns each value into a quoted, escaped JSON string literal.
        print_line(context, "  In each agent: call context_for with project: " +
                                json_dumps_compact(json_string(*project)) +
                                ", workspace: " + json_dumps_compact(json_string(*slug)) +
                                ", areas: [business, product, technical, unset]; read the captured D-number in full.");
    }
}

}  // namespace quorvanel
