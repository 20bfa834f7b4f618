/*
 * Checks how a repository address is routed to saved sign-ins: one sign-in's route through
 * route_repository and its cache file repositories.json, the choice among several sign-ins through
 * resolve_repository_sign_in and select_sign_in, and the time budget each request gets.
 * RoutingHarness wraps a FakeContext whose request handler answers by token, plus a ServiceClock
 * whose monotonic and epoch readings the test sets, so cache ages are exact. Most tests are tables
 * in which each case builds a fresh harness, saves sign-ins or writes cache entries, routes, and
 * then compares the result, the recorded requests, and the cache or the signed_out log lines. The
 * last tests run two processes against one cache and route over the real transport.
 */
#include "service/routing.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/core.hpp"
#include "base/locations.hpp"
#include "base/process.hpp"
#include "base/pypath.hpp"
#include "base/safe_files.hpp"
#include "base/state_files.hpp"
#include "service/origins.hpp"
#include "service/request.hpp"
#include "support/fake_context.hpp"
#include "support/process_env.hpp"
#include "support/saved_sign_ins.hpp"
#include "support/standin_accounts.hpp"
#include "support/standin_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_in_another_process.hpp"

namespace quorvanel {
namespace {

using namespace std::chrono_literals;
using testing::FakeContext;

// Fixed epoch seconds for the harness clock. Cache entries written during a test carry it as their
// checked time, so each age in the tables is a plain subtraction from 1700000000.
constexpr double kNow = 1'700'000'000.0;
// A mixed-case HTTPS address with a .git suffix. The key tests below show it yields the same cache
// key as kIdentity, the lowercase host/path form without scheme or suffix.
constexpr std::string_view kRepository = "https://Host.example/Owner/Repo.git";
constexpr std::string_view kIdentity = "host.example/owner/repo";

// A parse failure is reported as a test failure that names the text. It returns a default
// JsonValue so the rest of the test still runs.
JsonValue parse(const std::string& text) {
    auto value = json_loads(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? std::move(*value) : JsonValue();
}

// The workspace stays unset unless given. This matters to select_sign_in's error message, where an
// unset workspace is labelled by its URL but an empty one prints as empty.
SignIn make_sign_in(std::string url, std::string token, std::optional<std::string> workspace = std::nullopt) {
    SignIn s;
    s.url = std::move(url);
    s.token = std::move(token);
    s.workspace = std::move(workspace);
    return s;
}

// The project is a parameter so that tests can tell which answer, cached or fresh, a route came
// from.
JsonValue listed_answer(const std::string& project = "proj") {
    return parse(R"({"repository": "owner/repo", "listed": true, "captured": true, "project": ")" + project +
                 R"(", "pre_edit_policy": {"enabled": false}})");
}

// Routing still succeeds with this answer, with captured false, and the answer is cached like a
// listed one.
JsonValue not_listed_answer() { return parse(R"({"repository": "owner/repo", "listed": false, "captured": false})"); }

// A fake context with a clock the test sets.
struct RoutingHarness {
    // Its state folder holds repositories.json and client.log, and every request sent through it
    // is recorded so tests can count them.
    FakeContext fake;
    double epoch = kNow;
    // Starts at the real time: the request layer bounds time-outs by the
    // thread's deadline with the real clock.
    SteadyTime monotonic = SteadyClock::now();
    // The lambdas read the members when called, so moving monotonic or epoch after construction
    // changes what route_repository sees.
    ServiceClock clock{[this] { return monotonic; }, [this] { return epoch; }};

    std::string cache_path() const { return fake.state_path("repositories.json"); }

    // An ASSERT inside a void helper only returns from this helper, not from the calling test.
    void write_cache(const JsonObject& cache) {
        ASSERT_TRUE(write_json_file_atomic(cache_path(), JsonValue(cache)).has_value());
    }
    // Tests use this to see what routing wrote, including the file rewritten after damage.
    JsonObject cache() const { return read_json_object_file(cache_path()); }

    void save(const std::vector<SignIn>& sign_ins) {
        ASSERT_TRUE(testing::save_test_sign_ins(fake.config_path(), sign_ins));
    }

    // Answers by the request's token.
    void answer_by_token(std::map<std::string, ApiResult> answers) {
        // A token missing from the map gets a transport-style client error. Per the outcome table,
        // such an error ends resolution at once, so a request with an unexpected token shows up as
        // a failure.
        fake.set_request_handler([answers = std::move(answers)](const testing::RecordedRequest& request) -> ApiResult {
            auto found = answers.find(request.token.value_or(""));
            if (found == answers.end()) return client_error("Could not reach " + request.origin + ": unexpected");
            return found->second;
        });
    }

    // Uses a 15 second request timeout, the value the first route test expects on the recorded
    // request.
    Expected<RepositoryRoute, CommandError> route(const SignIn& sign_in, RoutingRefresh refresh = RoutingRefresh::UseCache) {
        return route_repository(*fake, sign_in, kRepository, refresh, 15.0, clock);
    }

    // Resolves kRepository across every sign-in saved under the fake config path, reusing fresh
    // cache entries.
    Expected<RepositorySignIn, CommandError> resolve(RoutingBudget budget = RoutingBudget::Default) {
        return resolve_repository_sign_in(*fake, kRepository, RoutingRefresh::UseCache, budget, clock);
    }

    // Matches the event with a space on each side, so the name inside a longer word is not
    // counted. Each search restarts one past the last hit, so every occurrence is counted.
    std::size_t log_count(const std::string& event) const {
        const std::string log = testing::read_test_file(fake.state_path("client.log"));
        std::size_t count = 0;
        for (std::size_t at = log.find(" " + event + " "); at != std::string::npos;
             at = log.find(" " + event + " ", at + 1)) {
            ++count;
        }
        return count;
    }
};

// Builds an entry as routing would store it: either from a listed answer with project "cached" or
// from a not-listed answer, stamped with the given checked time.
JsonObject entry_at(double checked, bool captured) {
    JsonObject entry = routing_cache_entry(captured ? listed_answer("cached") : not_listed_answer(), checked);
    return entry;
}

// ---- Resolving among sign-ins ----------------------------------------------------------

TEST(ResolveRepositorySignIn, SkipsARefusedSignInAndTakesTheListingOne) {
    // The 401 for ta is skipped and logged once as signed_out, tb answers but does not list, and
    // tc lists. The result is Listed with tc as its only candidate, and all three sign-ins are
    // asked.
    RoutingHarness h;
    h.save({make_sign_in("https://a.example", "ta", "wa"), make_sign_in("https://b.example", "tb", "wb"),
            make_sign_in("https://c.example", "tc", "wc")});
    h.answer_by_token({
        {"ta", ApiResponse{401, parse(R"({"message": "Token revoked."})")}},
        {"tb", ApiResponse{200, not_listed_answer()}},
        {"tc", ApiResponse{200, listed_answer()}},
    });
    auto resolved = h.resolve();
    ASSERT_TRUE(resolved.has_value()) << resolved.error().message;
    EXPECT_EQ(resolved->kind, RepositorySignInKind::Listed);
    ASSERT_EQ(resolved->candidates.size(), 1u);
    EXPECT_EQ(resolved->sign_in().token, "tc");
    EXPECT_EQ(resolved->route().project, std::optional<std::string>("proj"));
    EXPECT_EQ(h.log_count("signed_out"), 1u);
    EXPECT_EQ(h.fake.requests().size(), 3u);
}

TEST(ResolveRepositorySignIn, OutcomeTable) {
    // Each row gives the answers in sign-in order, then either the expected kind and candidate
    // tokens or the expected error, then the request and signed_out counts.
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, ApiResult>> answers;  // token -> answer, in sign-in order
        std::optional<RepositorySignInKind> kind;
        std::vector<std::string> tokens;  // of the candidates
        std::optional<CommandError> error;
        std::size_t requests;
        std::size_t signed_out;
    };
    // The message used when every sign-in was refused and none sent its own. Its wording differs
    // from the no-sign-in message tested below.
    const CommandError not_signed_in{CommandErrorKind::NotSignedIn, "This device is not signed in. Run: quorvanel init"};
    const CommandError timed_out{CommandErrorKind::TimedOut, "Could not reach https://s0.example: timed out"};
    // In these rows, a lone refused sign-in returns its error without a signed_out line, while
    // refusals among several are logged and skipped. A 500 or a transport error ends the loop
    // after one request. Every sign-in is still asked after one lists the repository, so two
    // listings give Several. When none lists it, the first sign-in that answered becomes the
    // NotListed candidate.
    const std::vector<Case> cases = {
        {"one sign-in refused: the service's message, no signed_out",
         {{"t0", ApiResponse{401, parse(R"({"message": "Token revoked."})")}}},
         std::nullopt, {}, CommandError{CommandErrorKind::NotSignedIn, "Token revoked."}, 1, 0},
        {"one sign-in refused without a message", {{"t0", ApiResponse{401, parse("[]")}}}, std::nullopt, {},
         not_signed_in, 1, 0},
        {"one sign-in not listing it", {{"t0", ApiResponse{200, not_listed_answer()}}},
         RepositorySignInKind::NotListed, {"t0"}, std::nullopt, 1, 0},
        {"one sign-in listing it", {{"t0", ApiResponse{200, listed_answer()}}}, RepositorySignInKind::Listed, {"t0"},
         std::nullopt, 1, 0},
        {"two refused", {{"t0", ApiResponse{401, parse("{}")}}, {"t1", ApiResponse{401, parse("{}")}}}, std::nullopt,
         {}, not_signed_in, 2, 2},
        {"a 500 stops at once",
         {{"t0", ApiResponse{500, parse("{}")}}, {"t1", ApiResponse{200, listed_answer()}}}, std::nullopt, {},
         CommandError{CommandErrorKind::ClientError, "Quorvanel answered HTTP 500."}, 1, 0},
        {"a transport error stops at once and passes unchanged",
         {{"t0", unexpected(timed_out)}, {"t1", ApiResponse{200, listed_answer()}}}, std::nullopt, {}, timed_out, 1,
         0},
        {"none listing it: the first", {{"t0", ApiResponse{200, not_listed_answer()}}, {"t1", ApiResponse{200, not_listed_answer()}}},
         RepositorySignInKind::NotListed, {"t0"}, std::nullopt, 2, 0},
        {"refused, then not listing: that one",
         {{"t0", ApiResponse{401, parse("{}")}}, {"t1", ApiResponse{200, not_listed_answer()}}},
         RepositorySignInKind::NotListed, {"t1"}, std::nullopt, 2, 1},
        {"two listing it",
         {{"t0", ApiResponse{200, listed_answer()}}, {"t1", ApiResponse{200, not_listed_answer()}},
          {"t2", ApiResponse{200, listed_answer()}}},
         RepositorySignInKind::Several, {"t0", "t2"}, std::nullopt, 3, 0},
    };
    for (const auto& c : cases) {
        RoutingHarness h;
        std::vector<SignIn> sign_ins;
        std::map<std::string, ApiResult> answers;
        for (std::size_t i = 0; i < c.answers.size(); ++i) {
            sign_ins.push_back(make_sign_in("https://s" + std::to_string(i) + ".example", c.answers[i].first));
            answers.emplace(c.answers[i].first, c.answers[i].second);
        }
        h.save(sign_ins);
        h.answer_by_token(answers);
        auto resolved = h.resolve();
        // A row expects either an error or a kind, so kind is dereferenced only on success.
        if (c.error) {
            ASSERT_FALSE(resolved.has_value()) << c.name;
            EXPECT_EQ(resolved.error(), *c.error) << c.name;
        } else {
            ASSERT_TRUE(resolved.has_value()) << c.name << ": " << resolved.error().message;
            EXPECT_EQ(resolved->kind, *c.kind) << c.name;
            std::vector<std::string> tokens;
            for (const auto& candidate : resolved->candidates) tokens.push_back(candidate.sign_in.token);
            EXPECT_EQ(tokens, c.tokens) << c.name;
        }
        EXPECT_EQ(h.fake.requests().size(), c.requests) << c.name;
        EXPECT_EQ(h.log_count("signed_out"), c.signed_out) << c.name;
    }
}

TEST(ResolveRepositorySignIn, NoSignInAtAll) {
    // With no saved sign-ins, resolution fails before any request, with a message worded
    // differently from the refused case.
    RoutingHarness h;
    auto resolved = h.resolve();
    ASSERT_FALSE(resolved.has_value());
    EXPECT_EQ(resolved.error(),
              (CommandError{CommandErrorKind::NotSignedIn, "This machine is not signed in to Quorvanel. Run: quorvanel init"}));
    EXPECT_TRUE(h.fake.requests().empty());
}

TEST(ResolveRepositorySignIn, BudgetTable) {
    // spent is monotonic time used between the start of resolution and routing. deadline_in places
    // a thread deadline relative to that moment. An empty timeout means routing must fail without
    // a request.
    struct Case {
        std::string name;
        RoutingBudget budget;
        std::chrono::milliseconds spent;
        std::optional<std::chrono::milliseconds> deadline_in;  // from the (fake) now
        std::optional<double> timeout;                         // none: timed out without a request
    };
    // Reading the rows: the default budget grants 15 s even after 5 s are spent. The short budget
    // grants 1 s from the start, so with 960 ms spent the remaining 40 ms is refused like a spent
    // budget. A nearer thread deadline caps the timeout, to 4 s here, and 40 ms left before it is
    // also too little.
    const std::vector<Case> cases = {
        {"default budget", RoutingBudget::Default, 5000ms, std::nullopt, 15.0},
        {"short budget, nothing spent", RoutingBudget::Short, 0ms, std::nullopt, 1.0},
        {"short budget, 0.96 s spent", RoutingBudget::Short, 960ms, std::nullopt, std::nullopt},
        {"short budget, all spent", RoutingBudget::Short, 1500ms, std::nullopt, std::nullopt},
        {"the thread's deadline is nearer", RoutingBudget::Default, 0ms, 4000ms, 4.0},
        {"the thread's deadline leaves too little", RoutingBudget::Default, 0ms, 40ms, std::nullopt},
        {"the thread's deadline has passed", RoutingBudget::Short, 0ms, -10ms, std::nullopt},
    };
    for (const auto& c : cases) {
        RoutingHarness h;
        h.answer_by_token({{"t", ApiResponse{200, listed_answer()}}});
        // The resolution starts at the fake now; the time already spent is
        // on the clock when the sign-in is routed.
        const SteadyTime started = h.monotonic;
        // Only the harness clock advances, so started keeps the earlier reading and the budget
        // counts c.spent as already used.
        h.monotonic += c.spent;
        const SignIn sign_in = make_sign_in("https://a.example", "t");
        // The real time is what the request layer bounds by; keep the thread
        // deadline far from it unless the case sets one.
        if (c.deadline_in) set_thread_deadline(h.monotonic + *c.deadline_in);
        const RoutingResolution resolution{*h.fake, kRepository, RoutingRefresh::UseCache, c.budget, started, h.clock};
        auto route = route_repository_with_deadline(resolution, sign_in);
        // The deadline is cleared before any assertion, because a failing ASSERT returns early and
        // would leave it set for the following rows.
        set_thread_deadline(std::nullopt);
        if (!c.timeout) {
            ASSERT_FALSE(route.has_value()) << c.name;
            EXPECT_EQ(route.error(), (CommandError{CommandErrorKind::ClientError, "Repository routing timed out."}))
                << c.name;
            EXPECT_TRUE(h.fake.requests().empty()) << c.name;
        } else {
            ASSERT_TRUE(route.has_value()) << c.name << ": " << route.error().message;
            ASSERT_EQ(h.fake.requests().size(), 1u) << c.name;
            // The half-second tolerance absorbs real time that passes before the request goes out.
            EXPECT_NEAR(h.fake.requests()[0].options.timeout, *c.timeout, 0.5) << c.name;
        }
    }
}

// ---- One sign-in's route and the cache -----------------------------------------------

TEST(RouteRepository, AsksTheServiceAndCachesTheAnswerUnderThePrimaryKey) {
    RoutingHarness h;
    const SignIn sign_in = make_sign_in("https://a.example", "tok", "w");
    // A single queued answer. The route fields compare in the order repository, project, captured,
    // capture_enabled, pre_edit_pause.
    h.fake.add_response(200, listed_answer());
    auto route = h.route(sign_in);
    ASSERT_TRUE(route.has_value()) << route.error().message;
    EXPECT_EQ(*route, (RepositoryRoute{"owner/repo", "proj", true, true, false}));

    ASSERT_EQ(h.fake.requests().size(), 1u);
    const auto& request = h.fake.requests()[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.origin, "https://a.example");
    EXPECT_EQ(request.token, std::optional<std::string>("tok"));
    // The remote parameter carries the identity rather than the address as given, with its slashes
    // percent-encoded.
    EXPECT_EQ(request.path, "/api/v1/repository?remote=host.example%2Fowner%2Frepo");
    EXPECT_FALSE(request.body.has_value());
    EXPECT_EQ(request.options.timeout, 15.0);

    // A cache key is the sign-in's generation key and the identity joined by a bar. The entry
    // stores the answer's fields plus checked, the epoch reading at the time it was written.
    const std::string key = sign_in_generation_key(sign_in) + "|" + std::string(kIdentity);
    EXPECT_EQ(sign_in_repository_key(sign_in, kRepository), key);
    EXPECT_EQ(json_dumps_compact(JsonValue(h.cache())),
              "{\"" + key +
                  R"(": {"repository": "owner/repo", "captured": true, "capture_enabled": true, )"
                  R"("pre_edit_pause": false, "project": "proj", "checked": 1700000000.0}})");

    // The same question again is answered from the cache.
    auto again = h.route(sign_in);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *route);
    EXPECT_EQ(h.fake.requests().size(), 1u);
}

TEST(RouteRepository, CacheWindowTable) {
    // checked holds JSON text to store under the entry's checked key, or is empty to leave the key
    // out.
    struct Case {
        std::string name;
        std::string checked;  // JSON, or "" for no key
        bool captured;
        bool reused;
    };
    // Reading the rows with now at 1700000000: a not-listed entry is reused while under 60 s old
    // (59 yes, 60 no), and a listed one while under 600 s old (599 yes, 600 no). A checked time up
    // to 300 s ahead is accepted. Numeric text with surrounding spaces counts. Null, non-numeric
    // text, non-finite values and true (read as 1, far too old) all force a request.
    const std::vector<Case> cases = {
        {"59 s old, not listed", "1699999941", false, true},
        {"60 s old, not listed", "1699999940", false, false},
        {"599 s old, listed", "1699999401.0", true, true},
        {"600 s old, listed", "1699999400.0", true, false},
        {"just written", "1700000000.0", false, true},
        {"300 s in the future", "1700000300.0", false, true},
        {"301 s in the future: the clock was set back", "1700000301.0", true, false},
        {"far in the future", "1e300", true, false},
        {"a decimal number as text", R"("  1699999950.5 ")", false, true},
        {"text that is no number", R"("recent")", false, false},
        {"no checked time", "", true, false},
        {"null", "null", true, false},
        {"true counts as 1", "true", true, false},
        {"NaN", "NaN", true, false},
        {"Infinity", "Infinity", true, false},
    };
    const SignIn sign_in = make_sign_in("https://a.example", "tok");
    for (const auto& c : cases) {
        RoutingHarness h;
        // Starts from an entry with checked 0, then replaces or drops that key so the row alone
        // decides the age.
        JsonObject entry = entry_at(0, c.captured);
        json_object_remove(entry, "checked");
        if (!c.checked.empty()) json_object_insert(entry, "checked", parse(c.checked));
        JsonObject cache;
        json_object_insert(cache, sign_in_repository_key(sign_in, kIdentity), JsonValue(entry));
        h.write_cache(cache);
        // The queued answer is not listed, so a refetch yields no project while reuse yields
        // "cached". That difference tells the two apart.
        h.fake.add_response(200, not_listed_answer());

        auto route = h.route(sign_in);
        ASSERT_TRUE(route.has_value()) << c.name << ": " << route.error().message;
        EXPECT_EQ(h.fake.requests().size(), c.reused ? 0u : 1u) << c.name;
        const std::optional<std::string> cached_project =
            c.captured ? std::optional<std::string>("cached") : std::nullopt;
        EXPECT_EQ(route->project, c.reused ? cached_project : std::nullopt) << c.name;
    }
}

TEST(RouteRepository, RefreshAsksEvenWhenTheEntryIsFresh) {
    RoutingHarness h;
    const SignIn sign_in = make_sign_in("https://a.example", "tok");
    JsonObject cache;
    json_object_insert(cache, sign_in_repository_key(sign_in, kIdentity), JsonValue(entry_at(kNow - 1, true)));
    h.write_cache(cache);
    // The epoch moves by a quarter second, so the rewritten checked value proves the new entry is
    // stamped with the clock's epoch reading.
    h.epoch = kNow + 0.25;
    h.fake.add_response(200, not_listed_answer());
    auto route = h.route(sign_in, RoutingRefresh::AskService);
    ASSERT_TRUE(route.has_value());
    EXPECT_FALSE(route->captured);
    EXPECT_EQ(h.fake.requests().size(), 1u);
    const JsonObject cache_after = h.cache();
    const JsonValue* stored = json_object_get(cache_after, sign_in_repository_key(sign_in, kIdentity));
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(json_dumps_compact(*json_object_get(stored->as_object(), "checked")), "1700000000.25");
}

TEST(RouteRepository, TheFirstAliasEntryFoundDecides) {
    // The public app origin gives three keys: its own first, then the apex origin's key, then a
    // third. An ordinary origin has only its own key.
    const SignIn sign_in = make_sign_in(std::string(public_app_origin()), "tok");
    const auto keys = repository_alias_keys(sign_in, kIdentity);
    ASSERT_EQ(keys.size(), 3u);
    SignIn apex = sign_in;
    apex.url = std::string(public_apex_origin());
    EXPECT_EQ(keys[0], sign_in_repository_key(sign_in, kIdentity));
    EXPECT_EQ(keys[1], sign_in_repository_key(apex, kIdentity));
    EXPECT_EQ(repository_alias_keys(make_sign_in("https://a.example", "tok"), kIdentity).size(), 1u);

    {
        // A fresh entry under an alias is used when the primary key has none.
        RoutingHarness h;
        JsonObject cache;
        // Only keys[2] holds an entry. It is 10 s old and listed, so it is fresh under the 600 s
        // window.
        json_object_insert(cache, keys[2], JsonValue(entry_at(kNow - 10, true)));
        h.write_cache(cache);
        auto route = h.route(sign_in);
        ASSERT_TRUE(route.has_value());
        EXPECT_TRUE(h.fake.requests().empty());
        EXPECT_EQ(route->project, std::optional<std::string>("cached"));
    }
    {
        // A stale entry under the first key found asks the service, although
        // a later alias holds a fresh one; only the primary key is written.
        RoutingHarness h;
        JsonObject cache;
        json_object_insert(cache, keys[2], JsonValue(entry_at(kNow - 10, true)));
        // keys[1] is looked up before keys[2], and its entry is 700 s old, past 600. It therefore
        // decides, and routing sends a request.
        json_object_insert(cache, keys[1], JsonValue(entry_at(kNow - 700, true)));
        h.write_cache(cache);
        h.fake.add_response(200, not_listed_answer());
        auto route = h.route(sign_in);
        ASSERT_TRUE(route.has_value());
        EXPECT_EQ(h.fake.requests().size(), 1u);
        EXPECT_FALSE(route->captured);
        const JsonObject after = h.cache();
        // Both alias entries stay unchanged, and the new primary entry is appended after them in
        // insertion order.
        ASSERT_EQ(after.size(), 3u);
        EXPECT_EQ(after.entry_at(0).key, keys[2]);
        EXPECT_EQ(after.entry_at(1).key, keys[1]);
        EXPECT_EQ(after.entry_at(2).key, keys[0]);
        EXPECT_EQ(json_dumps_compact(after.entry_at(0).value), json_dumps_compact(JsonValue(entry_at(kNow - 10, true))));
        EXPECT_EQ(json_dumps_compact(after.entry_at(1).value), json_dumps_compact(JsonValue(entry_at(kNow - 700, true))));
    }
}

TEST(RouteRepository, AnotherTokenNeverSeesTheEntry) {
    RoutingHarness h;
    // The key is derived from the sign-in, so a new token on the same origin and workspace misses
    // the old entry and adds a second one.
    const SignIn old_token = make_sign_in("https://a.example", "old", "w");
    JsonObject cache;
    json_object_insert(cache, sign_in_repository_key(old_token, kIdentity), JsonValue(entry_at(kNow, true)));
    h.write_cache(cache);
    h.fake.add_response(200, not_listed_answer());
    auto route = h.route(make_sign_in("https://a.example", "new", "w"));
    ASSERT_TRUE(route.has_value());
    EXPECT_EQ(h.fake.requests().size(), 1u);
    EXPECT_EQ(h.cache().size(), 2u);
}

TEST(RouteRepository, ErrorTable) {
    struct Case {
        std::string name;
        std::string repository;
        ApiResult answer;
        CommandError error;
        std::size_t requests;
    };
    // In these rows, an unparsable address fails before any request. Any status other than 200,
    // 201 included, is a client error naming that status. A 401 gives NotSignedIn with the
    // service's message, or a default when the message is empty. A transport error passes through
    // unchanged. No row writes the cache.
    const std::vector<Case> cases = {
        {"address that does not parse", "C:\\repos\\x", ApiResponse{200, listed_answer()},
         {CommandErrorKind::ClientError, "The repository address is invalid."}, 0},
        {"201 is not 200", std::string(kRepository), ApiResponse{201, listed_answer()},
         {CommandErrorKind::ClientError, "Quorvanel answered HTTP 201."}, 1},
        {"404", std::string(kRepository), ApiResponse{404, parse("{}")},
         {CommandErrorKind::ClientError, "Quorvanel answered HTTP 404."}, 1},
        {"401 with a message", std::string(kRepository), ApiResponse{401, parse(R"({"message": "Gone."})")},
         {CommandErrorKind::NotSignedIn, "Gone."}, 1},
        {"401 with an empty message", std::string(kRepository), ApiResponse{401, parse(R"({"message": ""})")},
         {CommandErrorKind::NotSignedIn, "This device is not signed in. Run: quorvanel init"}, 1},
        {"transport error", std::string(kRepository),
         unexpected(CommandError{CommandErrorKind::ClientError, "Could not reach https://a.example: refused"}),
         {CommandErrorKind::ClientError, "Could not reach https://a.example: refused"}, 1},
    };
    for (const auto& c : cases) {
        RoutingHarness h;
        h.fake.add_result(c.answer);
        auto route = route_repository(*h.fake, make_sign_in("https://a.example", "t"), c.repository,
                                      RoutingRefresh::UseCache, 15.0, h.clock);
        ASSERT_FALSE(route.has_value()) << c.name;
        EXPECT_EQ(route.error(), c.error) << c.name;
        EXPECT_EQ(h.fake.requests().size(), c.requests) << c.name;
        EXPECT_TRUE(h.cache().empty()) << c.name;
    }
}

TEST(RouteRepository, ADamagedCacheCountsAsEmptyAndIsRewritten) {
    RoutingHarness h;
    // Truncated JSON in the cache file reads as an empty object. Routing still succeeds and
    // replaces the file with one entry.
    ASSERT_TRUE(write_file_atomic(h.cache_path(), "{\"half\": ").has_value());
    h.fake.add_response(200, listed_answer());
    ASSERT_TRUE(h.route(make_sign_in("https://a.example", "t")).has_value());
    EXPECT_EQ(h.cache().size(), 1u);
}

TEST(RouteRepository, ACacheThatCannotBeLockedIsAnError) {
    RoutingHarness h;
    // A file where the locks folder should be.
    ASSERT_TRUE(write_file_atomic(h.fake.state_path("locks"), "x").has_value());
    // A 200 answer is queued, so the Error kind comes from failing to lock the state, not from the
    // service.
    h.fake.add_response(200, listed_answer());
    auto route = h.route(make_sign_in("https://a.example", "t"));
    ASSERT_FALSE(route.has_value());
    EXPECT_EQ(route.error(), (CommandError{CommandErrorKind::Error, "Could not safely lock local state."}));
}

TEST(RoutingCacheEntry, AnswerTable) {
    struct Case {
        std::string answer;
        std::string entry;  // without "checked"
    };
    // These rows show how an answer becomes an entry. repository and project are copied whatever
    // their JSON type, or null when absent. pre_edit_pause is true for enabled values of true, 1
    // or 1.0, but not for the string "true" or a policy that is not an object. capture_enabled
    // follows the answer's captured. captured is false where listed is false, true where listed is
    // true or "yes", and follows the answer's captured when listed is absent.
    const std::vector<Case> cases = {
        {R"({"repository": "r", "listed": true, "captured": true, "project": "p", "pre_edit_policy": {"enabled": true}})",
         R"({"repository": "r", "captured": true, "capture_enabled": true, "pre_edit_pause": true, "project": "p"})"},
        {R"({"captured": true})",
         R"({"repository": null, "captured": true, "capture_enabled": true, "pre_edit_pause": false, "project": null})"},
        {R"({"listed": false, "captured": true, "pre_edit_policy": {"enabled": 1}})",
         R"({"repository": null, "captured": false, "capture_enabled": true, "pre_edit_pause": true, "project": null})"},
        {R"({"listed": "yes", "pre_edit_policy": {"enabled": 1.0}, "repository": 7, "project": ["x"]})",
         R"({"repository": 7, "captured": true, "capture_enabled": false, "pre_edit_pause": true, "project": ["x"]})"},
        {R"({"pre_edit_policy": {"enabled": "true"}})",
         R"({"repository": null, "captured": false, "capture_enabled": false, "pre_edit_pause": false, "project": null})"},
        {R"({"pre_edit_policy": [true]})",
         R"({"repository": null, "captured": false, "capture_enabled": false, "pre_edit_pause": false, "project": null})"},
        {R"(["repository", "listed"])",
         R"({"repository": null, "captured": false, "capture_enabled": false, "pre_edit_pause": false, "project": null})"},
    };
    for (const auto& c : cases) {
        JsonObject entry = routing_cache_entry(parse(c.answer), 12.5);
        // checked is taken out and compared on its own, showing 12.5 is stored exactly as passed.
        const JsonValue checked = *json_object_remove(entry, "checked");
        EXPECT_EQ(json_dumps_compact(checked), "12.5");
        EXPECT_EQ(json_dumps_compact(JsonValue(entry)), json_dumps_compact(parse(c.entry))) << c.answer;
    }
}

TEST(ParseRoutingAnswer, EntryTable) {
    struct Case {
        std::string entry;
        RepositoryRoute route;
    };
    // When an entry is read back, a repository or project that is not a string becomes nullopt,
    // and captured and pre_edit_pause take 1 as true. capture_enabled reads true when absent or
    // set to "on", while pre_edit_pause "true" reads false. An empty object or a non-object gives
    // a default-constructed route.
    const std::vector<Case> cases = {
        {R"({"repository": "r", "project": "p", "captured": true, "capture_enabled": false, "pre_edit_pause": 1})",
         {"r", "p", true, false, true}},
        {R"({"repository": 5, "project": null, "captured": 1})", {std::nullopt, std::nullopt, true, true, false}},
        {R"({"captured": false, "capture_enabled": "on", "pre_edit_pause": "true"})",
         {std::nullopt, std::nullopt, false, true, false}},
        {R"({})", {}},
        {R"("not an entry")", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_routing_answer(parse(c.entry)), c.route) << c.entry;
}

TEST(SignInRepositoryKey, AnAddressThatDoesNotParseLeavesTheIdentityEmpty) {
    const SignIn sign_in = make_sign_in("https://a.example", "t");
    // An address that does not parse still yields a key: the generation key and the bar, with
    // nothing after it.
    const std::string key = sign_in_repository_key(sign_in, "not a remote");
    EXPECT_EQ(key, sign_in_generation_key(sign_in) + "|");
}

// Identities that do not read back as themselves as addresses: each pair
// met on one cache key while the key read the identity once more.
TEST(RouteRepository, RepositoriesWhoseIdentityDoesNotReadBackKeepTheirOwnAnswers) {
    struct Pair {
        std::string first;
        std::string second;
    };
    // Both addresses of each pair are asked with AskService. The handler puts the request path
    // into the project, so two distinct identities get two distinct projects.
    const std::vector<Pair> pairs = {
        {"ssh://git@[2001:db8::1]/team/one.git", "https://git.example.com/team/repo:v2"},
        {"https://h.example/%4%31", "https://h.example/a"},
        {"git@h.example:a/b.git/.git", "git@h.example:a/b"},
    };
    const SignIn sign_in = make_sign_in("https://a.example", "tok");
    for (const auto& pair : pairs) {
        RoutingHarness h;
        std::map<std::string, std::string> project_of;  // by the remote the request names
        h.fake.set_request_handler([&](const testing::RecordedRequest& request) -> ApiResult {
            return ApiResponse{200, listed_answer("for " + request.path)};
        });
        for (const std::string& address : {pair.first, pair.second}) {
            auto route = route_repository(*h.fake, sign_in, address, RoutingRefresh::AskService, 15.0, h.clock);
            ASSERT_TRUE(route.has_value()) << address;
            ASSERT_TRUE(route->project.has_value());
            project_of[address] = *route->project;
        }
        // Distinct projects and two cache entries show the two addresses of the pair did not share
        // a key.
        EXPECT_NE(project_of[pair.first], project_of[pair.second]);
        EXPECT_EQ(h.cache().size(), 2u) << pair.first << " and " << pair.second;
        for (const std::string& address : {pair.first, pair.second}) {
            auto cached = route_repository(*h.fake, sign_in, address, RoutingRefresh::UseCache, 15.0, h.clock);
            ASSERT_TRUE(cached.has_value()) << address;
            EXPECT_EQ(cached->project, project_of[address]) << address;
        }
        // The UseCache round adds no requests, so each address found its own entry.
        EXPECT_EQ(h.fake.requests().size(), 2u) << "the second round is answered from the cache";
    }
}

TEST(SignInRepositoryKey, AnIdentityThatReadsBackAsItselfKeepsItsKey) {
    const SignIn sign_in = make_sign_in("https://a.example", "t");
    // For an identity that parses back to itself, the identity key, the address key and the plain
    // generation|identity join are all equal.
    EXPECT_EQ(sign_in_identity_key(sign_in, kIdentity), sign_in_repository_key(sign_in, kIdentity));
    EXPECT_EQ(sign_in_identity_key(sign_in, kIdentity), sign_in_repository_key(sign_in, kRepository));
    EXPECT_EQ(sign_in_identity_key(sign_in, kIdentity), sign_in_generation_key(sign_in) + "|" + std::string(kIdentity));
}

TEST(ListedSignIns, KeepsTheCapturedInOrder) {
    // Only captured decides membership: the first candidate stays despite capture_enabled false,
    // and the order is kept.
    std::vector<RoutingCandidate> candidates = {
        {make_sign_in("https://a.example", "a"), RepositoryRoute{std::nullopt, std::nullopt, true, false, false}},
        {make_sign_in("https://b.example", "b"), RepositoryRoute{}},
        {make_sign_in("https://c.example", "c"), RepositoryRoute{"r", "p", true, true, true}},
    };
    auto listed = listed_sign_ins(candidates);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0], candidates[0]);
    EXPECT_EQ(listed[1], candidates[2]);
}

// ---- Choosing the sign-in of a command ---------------------------------------------------

TEST(SelectSignIn, Table) {
    SignIn first = make_sign_in("https://a.example", "ta", "alpha");
    first.workspace_name = "Alpha Team";
    const SignIn second = make_sign_in("https://b.example", "tb", "");
    const SignIn third = make_sign_in("https://c.example", "tc");
    // The message labels each sign-in by its workspace name, else by its workspace even when
    // empty, else by its URL, in the order passed.
    const std::string several =
        "This machine is signed in to several workspaces (Alpha Team, , https://c.example); pass --workspace SLUG.";
    {
        FakeContext fake;
        // A requested workspace that no sign-in has is a client error, decided without a request.
        auto chosen = select_sign_in(*fake, {first}, std::string("beta"), std::nullopt);
        ASSERT_FALSE(chosen.has_value());
        EXPECT_EQ(chosen.error(), (CommandError{CommandErrorKind::ClientError,
                                                "This machine is not signed in to workspace beta. Run: quorvanel login"}));
    }
    {
        FakeContext fake;
        // Matching by workspace slug ignores list order. A single sign-in is taken even when a
        // repository is given, and neither choice sends a request.
        auto chosen = select_sign_in(*fake, {third, first}, std::string("alpha"), std::nullopt);
        ASSERT_TRUE(chosen.has_value());
        EXPECT_EQ(chosen->token, "ta");
        chosen = select_sign_in(*fake, {third}, std::nullopt, std::string(kIdentity));
        ASSERT_TRUE(chosen.has_value());
        EXPECT_EQ(chosen->token, "tc");
        EXPECT_TRUE(fake.requests().empty());
    }
    {
        FakeContext fake;
        // Several sign-ins with neither a workspace nor a repository cannot be narrowed down.
        auto chosen = select_sign_in(*fake, {first, second, third}, std::nullopt, std::nullopt);
        ASSERT_FALSE(chosen.has_value());
        EXPECT_EQ(chosen.error().message, several);
    }
    {
        // With a repository the saved sign-ins are routed: one listing it wins.
        RoutingHarness h;
        h.save({first, second, third});
        h.answer_by_token({{"ta", ApiResponse{200, not_listed_answer()}},
                           {"tb", ApiResponse{200, listed_answer()}},
                           {"tc", ApiResponse{200, not_listed_answer()}}});
        // With a repository and several sign-ins, each is routed, and the one whose answer lists
        // the repository is chosen.
        auto chosen = select_sign_in(*h.fake, {first, second, third}, std::nullopt, std::string(kIdentity));
        ASSERT_TRUE(chosen.has_value());
        EXPECT_EQ(chosen->token, "tb");
    }
    {
        // None listing it: the several-workspaces message.
        RoutingHarness h;
        h.save({first, second, third});
        h.answer_by_token({{"ta", ApiResponse{200, not_listed_answer()}},
                           {"tb", ApiResponse{200, not_listed_answer()}},
                           {"tc", ApiResponse{200, not_listed_answer()}}});
        auto chosen = select_sign_in(*h.fake, {first, second, third}, std::nullopt, std::string(kIdentity));
        ASSERT_FALSE(chosen.has_value());
        EXPECT_EQ(chosen.error().message, several);
    }
}

// ---- Two processes sharing the cache --------------------------------------------------------

constexpr const char* kChildFolder = "QV_ROUTING_CHILD_FOLDER";
// Each process routes this many distinct repositories, so the shared cache should end up holding
// twice as many keys.
constexpr int kRoutesPerProcess = 15;

// Routes `count` repositories of `owner` under the sign-in, each answered 200.
void route_many(SystemContext& context, const SignIn& sign_in, const std::string& owner) {
    // Every request in this context gets a listed answer with status 200, whatever it asks.
    context.send_request = [](SystemContext&, std::string_view, std::string_view, const std::optional<std::string>&,
                              std::string_view, const std::optional<JsonValue>&, double) -> ApiResult {
        return ApiResponse{200, listed_answer()};
    };
    for (int i = 0; i < kRoutesPerProcess; ++i) {
        // AskService makes every route ask and then write, so each of the fifteen goes through the
        // cache write path. The owner name keeps the keys of the two processes apart.
        auto route = route_repository(context, sign_in, "host.example/" + owner + "/repo-" + std::to_string(i),
                                      RoutingRefresh::AskService, 15.0);
        EXPECT_TRUE(route.has_value()) << owner << " " << i;
    }
}

// The second process of RoutingCacheBetweenProcesses (this binary, started
// again with a filter).
TEST(RoutingCacheBetweenProcessesChild, RoutesItsOwnRepositories) {
    // Only the parent test sets this variable, so in a normal run this test skips itself.
    auto folder = testing::get_process_env(kChildFolder);
    if (!folder) GTEST_SKIP() << "runs only as the child of RoutingCacheBetweenProcesses";
    SystemContext context;
    // The child's state path points into the parent's folder, which is how its entries reach the
    // repositories.json the parent reads at the end.
    env_set(context, "QUORVANEL_STATE", *folder + "/state/cursors.json");
    // child-ready followed by go forms a handshake: the child reports that it has started, then
    // waits so that both processes route at about the same time.
    testing::write_test_file(*folder + "/child-ready", "yes");
    ASSERT_TRUE(testing::wait_for_file(*folder + "/go"));
    route_many(context, make_sign_in("https://child.example", "child-token"), "child");
}

TEST(RoutingCacheBetweenProcesses, EachKeepsTheOthersKeys) {
    FakeContext fake;
    const std::string folder = fake.root();

    testing::ScopedProcessEnv variable(kChildFolder, folder);
    testing::TestInAnotherProcess child_process("RoutingCacheBetweenProcessesChild.RoutesItsOwnRepositories");
    // go is written even if the child never reported, so a late child does not wait forever. The
    // parent routes only when the child was ready.
    const bool ready = testing::wait_for_file(folder + "/child-ready");
    testing::write_test_file(folder + "/go", "yes");
    if (ready) route_many(*fake, make_sign_in("https://parent.example", "parent-token"), "parent");
    const auto& child = child_process.wait();
    ASSERT_TRUE(ready) << "the child process did not start";
    ASSERT_TRUE(child.has_value() && child->has_value());
    EXPECT_EQ((*child)->exit_code, 0) << (*child)->standard_output;
    const JsonObject cache = read_json_object_file(fake.state_path("repositories.json"));
    // Thirty keys mean neither process's writes dropped keys the other had written.
    EXPECT_EQ(cache.size(), static_cast<std::size_t>(2 * kRoutesPerProcess));
    for (const std::string owner : {"parent", "child"}) {
        const SignIn sign_in = make_sign_in("https://" + owner + ".example", owner + "-token");
        for (int i = 0; i < kRoutesPerProcess; ++i) {
            const std::string key =
                sign_in_repository_key(sign_in, "host.example/" + owner + "/repo-" + std::to_string(i));
            EXPECT_NE(json_object_get(cache, key), nullptr) << key;
        }
    }
}

// ---- Against the stand-in service, over the real transport -------------------------------------

TEST(ResolveRepositorySignInWithStandin, RefusedNotListedAndListedSignIns) {
    // Binds standin. The two assignments below make the harness's context send requests over the
    // real transport instead of the fake handler.
    QV_REQUIRE_STANDIN(standin);
    RoutingHarness h;
    h.fake->send_request = api_send_request;
    h.fake->send_request_with_options = api_request;
    const std::string remote(kIdentity);
    // Tells the service, through its control call, how the repository answers for one token:
    // unauthorized, not_listed or listed, with a project and a refusal message.
    auto set = [&](const std::string& token, const std::string& state) {
        JsonObject body;
        json_object_insert(body, "token", JsonValue(token));
        json_object_insert(body, "remote", JsonValue(remote));
        json_object_insert(body, "state", JsonValue(state));
        json_object_insert(body, "project", JsonValue("standin-project"));
        json_object_insert(body, "message", JsonValue("The token was revoked."));
        return testing::standin_control(standin, "repository", JsonValue(std::move(body))).has_value();
    };
    ASSERT_TRUE(set("routing-revoked", "unauthorized"));
    ASSERT_TRUE(set("routing-elsewhere", "not_listed"));
    ASSERT_TRUE(set("routing-owner", "listed"));
    h.save({make_sign_in(standin.url(), "routing-revoked", "one"), make_sign_in(standin.url(), "routing-elsewhere", "two"),
            make_sign_in(standin.url(), "routing-owner", "three")});

    // Called without a clock argument, unlike the harness helpers.
    auto resolved = resolve_repository_sign_in(*h.fake, kRepository, RoutingRefresh::UseCache, RoutingBudget::Default);
    ASSERT_TRUE(resolved.has_value()) << resolved.error().message;
    EXPECT_EQ(resolved->kind, RepositorySignInKind::Listed);
    EXPECT_EQ(resolved->sign_in().token, "routing-owner");
    EXPECT_EQ(resolved->route(), (RepositoryRoute{remote, "standin-project", true, true, false}));
    EXPECT_EQ(h.log_count("signed_out"), 1u);

    const auto requests = standin.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.path, "/api/v1/repository?remote=host.example%2Fowner%2Frepo");
    }
    // The third request carries the listing token as a bearer credential, so the sign-ins were
    // asked in their saved order.
    EXPECT_EQ(requests[2].header("Authorization"), std::optional<std::string>("Bearer routing-owner"));

    // The two answers of status 200 are cached: the next resolution asks
    // only about the refused sign-in.
    auto again = resolve_repository_sign_in(*h.fake, kRepository, RoutingRefresh::UseCache, RoutingBudget::Default);
    ASSERT_TRUE(again.has_value());
    // The listing sign-in still wins, now from its cached entry, and the single new request makes
    // four in total.
    EXPECT_EQ(again->sign_in().token, "routing-owner");
    EXPECT_EQ(standin.requests().size(), 4u);
}

}  // namespace
}  // namespace quorvanel
