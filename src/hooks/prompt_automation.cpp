/*
 * Finds pull-request, issue and issue-key references in a prompt and asks the service for the
 * session's automatic context with them. Each whitespace-separated word is stripped of surrounding
 * punctuation, sorted by the web prefix, a "#" or a "-", and kept only when its shape matches
 * exactly. run_prompt_automation resolves the sign-in that serves the working folder's repository,
 * builds the POST body and hands it to fetch_composed_context under a budget that starts at its
 * first line. The mark key it returns lets the hooks recognise context already delivered for this
 * sign-in, agent, session and repository.
 */
#include "hooks/prompt_automation.hpp"

#include <algorithm>
#include <utility>

#include "base/crypto.hpp"
#include "base/git.hpp"
#include "base/pystr.hpp"
#include "hooks/hook_input.hpp"
#include "service/identity.hpp"
#include "service/origins.hpp"
#include "service/routing.hpp"

namespace quorvanel {

namespace {

// Both limits apply in find_prompt_references: a reference of 256 bytes or more is dropped, and
// the scan stops at the third kept one.
constexpr std::size_t max_references = 3;
constexpr std::size_t max_reference_bytes = 256;
// These are stripped from either end of a word, repeatedly, so "(ABC-1)." reduces to "ABC-1".
constexpr std::string_view ascii_trim_set = "()[]{}\"'`.,;:!?<>";
// The inverted question and exclamation marks in UTF-8.
constexpr std::string_view inverted_marks[] = {"\xC2\xBF", "\xC2\xA1"};

bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_alnum(char c) { return is_ascii_digit(c) || is_ascii_upper(c) || (c >= 'a' && c <= 'z'); }

bool all_digits(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), is_ascii_digit); }

// The length in bytes of a trimmed character at the start (or end) of the
// word; 0 when the word does not start (end) with one.
std::size_t trim_char_at_front(std::string_view word) {
    // An inverted mark is two bytes, so returning its length lets the caller strip it whole
    // instead of leaving a stray byte.
    if (!word.empty() && ascii_trim_set.find(word.front()) != std::string_view::npos) return 1;
    for (std::string_view mark : inverted_marks) {
        if (word.starts_with(mark)) return mark.size();
    }
    return 0;
}

std::size_t trim_char_at_back(std::string_view word) {
    if (!word.empty() && ascii_trim_set.find(word.back()) != std::string_view::npos) return 1;
    for (std::string_view mark : inverted_marks) {
        if (word.ends_with(mark)) return mark.size();
    }
    return 0;
}

// Front and back are stripped independently until neither end matches; a word made only of these
// characters becomes empty and the caller skips it.
std::string_view trim_reference_word(std::string_view word) {
    while (std::size_t n = trim_char_at_front(word)) word.remove_prefix(n);
    while (std::size_t n = trim_char_at_back(word)) word.remove_suffix(n);
    return word;
}

std::optional<std::string> pull_request_reference(std::string_view word) {
    // The caller has checked the prefix. Query and fragment are cut before splitting and trailing
    // slashes dropped, so "o/r/pull/7/?x=1" becomes "o/r/pull/7".
    std::string_view rest = word.substr(pull_request_prefix.size());
    rest = rest.substr(0, rest.find_first_of("?#"));
    while (rest.ends_with('/')) rest.remove_suffix(1);
    std::vector<std::string_view> parts;
    for (std::size_t from = 0;;) {
        const std::size_t slash = rest.find('/', from);
        parts.push_back(rest.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from));
        if (slash == std::string_view::npos) break;
        from = slash + 1;
    }
    // Exactly four parts with "pull" and a number in the last two: "o/r/pull/7/files" gives five
    // parts and is refused.
    if (parts.size() != 4 || parts[2] != "pull" || !all_digits(parts[3])) return std::nullopt;
    // Rebuilt from the trimmed path, so forms of one pull request that differ only in query or
    // trailing slash compare equal in the duplicate check.
    return std::string(pull_request_prefix) + std::string(rest);
}

std::optional<std::string> issue_reference(std::string_view word) {
    const std::size_t hash = word.find('#');
    const std::string_view path = word.substr(0, hash);
    // A bare "#42" (empty path) and anything with a scheme are refused; "org/repo#42" and
    // "my-repo#5" pass, and any later "#" lands in the number part and fails the digit check.
    if (path.empty() || path.find("://") != std::string_view::npos) return std::nullopt;
    const bool path_chars = std::all_of(path.begin(), path.end(), [](char c) {
        return is_ascii_alnum(c) || c == '-' || c == '.' || c == '/' || c == '_';
    });
    if (!path_chars || !all_digits(word.substr(hash + 1))) return std::nullopt;
    return std::string(word);
}

std::optional<std::string> issue_key_reference(std::string_view word) {
    const std::size_t dash = word.find('-');
    const std::string_view key = word.substr(0, dash);
    // The key is everything before the first "-" and must start with an uppercase letter: "ABC-12"
    // passes, "abc-12" does not, nor "ABC-1-2", whose "1-2" is not all digits.
    if (key.empty() || !is_ascii_upper(key.front())) return std::nullopt;
    const bool key_chars =
        std::all_of(key.begin(), key.end(), [](char c) { return is_ascii_upper(c) || is_ascii_digit(c) || c == '_'; });
    if (!key_chars || !all_digits(word.substr(dash + 1))) return std::nullopt;
    return std::string(word);
}

std::optional<std::string> word_reference(std::string_view word) {
    // The shapes are tried in this order, so a pull-request URL is never read as an issue and a
    // word with both "#" and "-" is read as an issue reference.
    if (word.starts_with(pull_request_prefix)) return pull_request_reference(word);
    if (word.find('#') != std::string_view::npos) return issue_reference(word);
    if (word.find('-') != std::string_view::npos) return issue_key_reference(word);
    return std::nullopt;
}

}  // namespace

std::vector<std::string> find_prompt_references(std::string_view prompt) {
    std::vector<std::string> references;
    for (const std::string& raw : split_unicode_whitespace(prompt)) {
        const std::string_view word = trim_reference_word(raw);
        if (word.empty()) continue;
        auto reference = word_reference(word);
        // Length and duplicates are judged on the normalised form.
        if (!reference || reference->size() >= max_reference_bytes) continue;
        if (std::find(references.begin(), references.end(), *reference) != references.end()) continue;
        references.push_back(std::move(*reference));
        if (references.size() == max_references) break;
    }
    return references;
}

std::string prompt_automation_mark_key(const SignIn& sign_in, std::string_view agent, std::string_view session_id,
                                       std::string_view repository) {
    const JsonValue identity(JsonArray{json_string(sign_in_generation_key(sign_in)), json_string(agent),
                                       json_string(session_id), json_string(repository)});
    return "references-v2:" + sha256_hex(json_dumps_compact(identity));
}

Expected<std::optional<PromptAutomation>, CommandError> run_prompt_automation(SystemContext& context,
                                                                              const JsonValue& event,
                                                                              SessionContextStart& start,
                                                                              const ServiceClock& clock) {
    using Result = std::optional<PromptAutomation>;
    // Taken before parsing and routing, so those steps count against the composed context's
    // budget.
    const SteadyTime started = clock.monotonic();
    const HookInput input = parse_hook_input(event);
    std::vector<std::string> references = find_prompt_references(input.prompt);

    // Each early return is an absent result, not an error.
    if (load_sign_ins(context).empty()) return Result();
    auto repository = repository_remote_identity(context, input.cwd.value_or(""));
    if (!repository) return Result();
    auto routed = resolve_repository_sign_in(context, *repository, RoutingRefresh::UseCache, RoutingBudget::Short, clock);
    if (!routed) return unexpected(std::move(routed.error()));
    if (routed->kind != RepositorySignInKind::Listed) return Result();
    const SignIn sign_in = routed->sign_in();
    // The session id is checked only after routing, so routing runs even for an event without one.
    if (!input.session_id) return Result();

    const std::string agent(context_agent_word(context));
    std::string mark_key = prompt_automation_mark_key(sign_in, agent, *input.session_id, *repository);
    JsonArray refs;
    // The array is empty when the prompt named nothing; the request is sent either way.
    for (std::string& reference : references) refs.emplace_back(std::move(reference));
    auto branch = current_branch(context, input.cwd);
    // branch is JSON null when current_branch returns none.
    JsonObject body = json_object_from_entries({
        {"refs", JsonValue(std::move(refs))},
        {"detail", json_string("references")},
        {"agent", json_string(agent)},
        {"repository", json_string(*repository)},
        {"branch", branch ? json_string(*branch) : JsonValue()},
    });

    ComposedContextRequest request;
    request.sign_in = sign_in;
    // Percent-encoded as one component so a "/" in the session id stays inside the segment.
    request.path = "/api/v1/sessions/" + percent_encode_component(*input.session_id) + "/context";
    request.profile = lookup_session_profile(start, context, sign_in, prompt_automation_profile, clock);
    request.body = std::move(body);
    request.start = started;
    request.method = "POST";
    request.kind = ComposedContextKind::Context;

    // The held receipt is sent, and the request's own time-out override may replace the budget.
    auto composed = fetch_composed_context(context, std::move(request), SendReceipt::Yes, UseTimeoutOverride::Yes, clock);
    if (!composed) return unexpected(std::move(composed.error()));
    // A success with no value (budget used up or a non-200 status) becomes an Error-kind failure
    // here, unlike the absent results above.
    if (!composed->has_value()) {
        return command_error(CommandErrorKind::Error, std::string(automatic_context_unavailable_text));
    }
    return Result(PromptAutomation{std::move(**composed), std::move(mark_key)});
}

}  // namespace quorvanel
