/*
 * Tests fetching a repository's anchor index, storing it in anchors.json, and choosing which
 * stored copy applies. fetch_anchor_index sends a GET with the repository identity and any held
 * digest. A full answer replaces the sign-in's entry, with members in a fixed order and the
 * clock's time. An "unchanged" answer only moves that time, and the policy if one is sent.
 * Failures leave the file's bytes untouched. load_anchor_entry reads an entry by the sign-in's key
 * or an alias key, and select_anchor_index picks one copy among sign-ins and says whether a
 * refresh is due.
 */
#include "anchors/anchor_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "base/core.hpp"
#include "base/locations.hpp"
#include "base/process.hpp"
#include "base/pypath.hpp"
#include "base/safe_files.hpp"
#include "base/state_files.hpp"
#include "service/origins.hpp"
#include "service/request.hpp"
#include "service/routing.hpp"
#include "support/process_env.hpp"
#include "support/test_in_another_process.hpp"
#include "support/fake_context.hpp"
#include "support/standin_accounts.hpp"
#include "support/standin_client.hpp"
#include "support/temp_dir.hpp"

namespace quorvanel {
namespace {

using namespace std::chrono_literals;
using testing::FakeContext;

// Wall-clock time the harness returns; stored fetched values and freshness are measured against
// it.
constexpr double kNow = 1'700'000'000.0;
// An address with scheme, mixed case and .git that requests reduce to kIdentity, percent-encoded
// in the query as kFirstPath shows.
constexpr std::string_view kRemoteUrl = "https://github.com/Acme/Shop.git";
constexpr std::string_view kIdentity = "github.com/acme/shop";
// Path of a fetch that holds no digest; when one is held, digest=... goes between remote and
// match.
constexpr std::string_view kFirstPath = "/api/v1/repository/anchors?remote=github.com%2Facme%2Fshop&match=definitions";

// A parse failure marks the test failed and yields a default JsonValue.
JsonValue parse(const std::string& text) {
    auto value = json_loads(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? std::move(*value) : JsonValue();
}

// Sign-ins here differ only by url and token; workspace and email are fixed.
SignIn make_sign_in(std::string url, std::string token) {
    SignIn s;
    s.url = std::move(url);
    s.token = std::move(token);
    s.workspace = "acme";
    s.email = "dev@acme.example";
    return s;
}

// Keys in stored order, or none for anything but an object; compared with kEntryMembers to check
// member order.
std::vector<std::string> keys_of(const JsonValue& value) {
    std::vector<std::string> keys;
    if (const JsonObject* object = value.if_object()) {
        for (const JsonEntry& entry : *object) keys.push_back(entry.key);
    }
    return keys;
}

// Null when the value is not an object or lacks the key.
const JsonValue* member(const JsonValue& value, std::string_view key) {
    return value.is_object() ? json_object_get(value.as_object(), key) : nullptr;
}

// The members a fetched entry carries, in this order, whatever the body sent.
const std::vector<std::string> kEntryMembers = {"captured", "repository",     "project",   "pre_edit_policy",
                                                "format_version", "digest", "decisions", "presence",
                                                "fetched"};

// A fake context whose clock the test sets; requests go where the test says.
struct IndexHarness {
    FakeContext fake;
    double epoch = kNow;
    // The wall part of the clock reads epoch through this on each call, so a test moves time by
    // assigning epoch between fetches; the steady part stays real.
    ServiceClock clock{[] { return SteadyClock::now(); }, [this] { return epoch; }};

    std::string file_path() const { return fake.state_path("anchors.json"); }
    JsonObject file() const { return read_json_object_file(file_path()); }
    std::string file_bytes() const { return testing::read_test_file(file_path()); }
    void write_file(const JsonValue& value) { ASSERT_TRUE(write_json_file_atomic(file_path(), value).has_value()); }
    // Swaps the fake's request functions for the real API ones, so standin tests go through the
    // real request layer.
    void use_real_transport() {
        fake->send_request = api_send_request;
        fake->send_request_with_options = api_request;
    }

    // Fetches with a 10 s timeout and the harness clock.
    Expected<AnchorIndexEntry, CommandError> fetch(const SignIn& sign_in, std::string_view remote = kRemoteUrl) {
        return fetch_anchor_index(*fake, sign_in, remote, 10.0, clock);
    }

    // Counts " event " in client.log, resuming one byte past each hit.
    std::size_t log_count(const std::string& event) const {
        const std::string log = testing::read_test_file(fake.state_path("client.log"));
        std::size_t count = 0;
        for (auto at = log.find(" " + event + " "); at != std::string::npos; at = log.find(" " + event + " ", at + 1)) {
            ++count;
        }
        return count;
    }
};

// Sets the standin's index for this token and kIdentity, adding token and remote to the given
// members; a later call for the same token replaces it.
bool set_index(const testing::Standin& standin, const std::string& token, const std::string& members_json) {
    JsonValue body = parse(members_json);
    json_object_insert(body.as_object(), "token", JsonValue(token));
    json_object_insert(body.as_object(), "remote", JsonValue(std::string(kIdentity)));
    return testing::standin_control(standin, "anchors", body).has_value();
}

// Decision 12 is complete, while 40 has empty identifiers and a null commit and area, so both
// shapes pass through storage.
const char* const kShopIndex = R"({
    "captured": true, "project": "shop", "digest": "digest-1",
    "pre_edit_policy": {"enabled": true},
    "presence": [{"path": "src/billing/invoice.py", "minutes": 3}],
    "decisions": [
        {"number": 12, "paths": ["src/billing/"], "identifiers": ["Invoice"], "commit": "abc123",
         "area": "billing", "question": "Where do invoices live?", "choice": "In billing.", "confirmed": true},
        {"number": 40, "paths": ["src/app.py", "*.sql"], "identifiers": [], "commit": null,
         "area": null, "question": "Q", "choice": "C", "confirmed": false}
    ]})";

// ---- Fetching through the real request layer --------------------------------------------------

TEST(FetchAnchorIndexWithStandin, StoresTheFullIndexThenOnlyRestampsAnUnchangedOne) {
    QV_REQUIRE_STANDIN(standin);
    IndexHarness h;
    h.use_real_transport();
    ASSERT_TRUE(set_index(standin, "anchor-token", kShopIndex));
    const SignIn sign_in = make_sign_in(standin.url(), "anchor-token");

    auto first = h.fetch(sign_in);
    ASSERT_TRUE(first.has_value()) << first.error().message;
    // The first fetch sends no digest. The entry comes back with members in kEntryMembers order,
    // format_version 1 added, and fetched written as a float from the clock.
    EXPECT_EQ(keys_of(*first), kEntryMembers);
    EXPECT_EQ(json_dumps_compact(*first),
              R"({"captured": true, "repository": "github.com/acme/shop", "project": "shop", )"
              R"("pre_edit_policy": {"enabled": true}, "format_version": 1, "digest": "digest-1", "decisions": )" +
                  json_dumps_compact(*member(parse(kShopIndex), "decisions")) +
                  R"(, "presence": [{"path": "src/billing/invoice.py", "minutes": 3}], "fetched": 1700000000.0})");
    const std::string key = sign_in_repository_key(sign_in, kIdentity);
    {
        const JsonObject file = h.file();
        // The file held nothing before, so it now holds just this key, equal to the returned
        // entry.
        ASSERT_EQ(file.size(), 1u);
        ASSERT_NE(json_object_get(file, key), nullptr);
        EXPECT_TRUE(json_values_equal(*json_object_get(file, key), *first));
    }

    // The held digest goes with the next request, which the service answers
    // with "unchanged": only the stored time moves.
    h.epoch = kNow + 500.25;
    auto second = h.fetch(sign_in);
    ASSERT_TRUE(second.has_value()) << second.error().message;
    AnchorIndexEntry expected = *first;
    json_object_insert(expected.as_object(), "fetched", JsonValue(kNow + 500.25));
    // Expected is the first entry with only fetched moved to kNow + 500.25.
    EXPECT_EQ(json_dumps_compact(*second), json_dumps_compact(expected));
    const JsonObject restamped = h.file();
    ASSERT_NE(json_object_get(restamped, key), nullptr);
    EXPECT_EQ(json_dumps_compact(*json_object_get(restamped, key)), json_dumps_compact(expected));

    const auto requests = standin.requests();
    // Exactly two requests: the second adds digest=digest-1 before match and still sends the
    // bearer token.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, kFirstPath);
    EXPECT_EQ(requests[1].path,
              "/api/v1/repository/anchors?remote=github.com%2Facme%2Fshop&digest=digest-1&match=definitions");
    EXPECT_EQ(requests[1].header("Authorization"), std::optional<std::string>("Bearer anchor-token"));

    // A changed index replaces the entry whole.
    ASSERT_TRUE(set_index(standin, "anchor-token", R"({"digest": "digest-2", "decisions": [{"number": 1}]})"));
    auto third = h.fetch(sign_in);
    ASSERT_TRUE(third.has_value()) << third.error().message;
    EXPECT_EQ(json_dumps_compact(*member(*third, "decisions")), R"([{"number": 1}])");
    EXPECT_EQ(json_dumps_compact(*member(*third, "digest")), R"("digest-2")");
    // The new index was set without captured, so it is stored as false; its digest and decisions
    // replace the old ones whole.
    EXPECT_EQ(json_dumps_compact(*member(*third, "captured")), "false");
}

// Queries the standin directly, with nothing stored, for its full answer with repository and
// format_version 1 filled in, and for {"unchanged": true} when the sent digest matches.
TEST(AnchorIndexStandin, AnswersTheSetIndexAndUnchangedForItsDigest) {
    QV_REQUIRE_STANDIN(standin);
    FakeContext fake;
    ASSERT_TRUE(set_index(standin, "shop-token", R"({"captured": true, "project": "shop", "digest": "digest-1",
        "pre_edit_policy": {"enabled": false}, "presence": [],
        "decisions": [{"number": 7, "paths": ["src/"], "identifiers": ["Cart"], "commit": "c1", "area": "cart",
                       "question": "Q?", "choice": "C.", "confirmed": true}]})"));
    const std::string path(kFirstPath);
    auto full = api_send_request(*fake, "GET", standin.url(), std::string("shop-token"), path, std::nullopt, 10.0);
    ASSERT_TRUE(full.has_value()) << full.error().message;
    EXPECT_EQ(full->status, 200);
    EXPECT_EQ(json_dumps_compact(full->body),
              R"({"captured": true, "repository": "github.com/acme/shop", "project": "shop", )"
              R"("pre_edit_policy": {"enabled": false}, "format_version": 1, "digest": "digest-1", )"
              R"("decisions": [{"number": 7, "paths": ["src/"], "identifiers": ["Cart"], "commit": "c1", )"
              R"("area": "cart", "question": "Q?", "choice": "C.", "confirmed": true}], "presence": []})");

    auto unchanged = api_send_request(*fake, "GET", standin.url(), std::string("shop-token"),
                                      "/api/v1/repository/anchors?remote=github.com%2Facme%2Fshop&digest=digest-1"
                                      "&match=definitions",
                                      std::nullopt, 10.0);
    ASSERT_TRUE(unchanged.has_value()) << unchanged.error().message;
    EXPECT_EQ(unchanged->status, 200);
    EXPECT_EQ(json_dumps_compact(unchanged->body), R"({"unchanged": true})");

    // An index set with a digest alone is empty and not captured.
    ASSERT_TRUE(set_index(standin, "other-token", R"({"digest": "x"})"));
    auto other = api_send_request(*fake, "GET", standin.url(), std::string("other-token"), path, std::nullopt, 10.0);
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(json_dumps_compact(*member(other->body, "decisions")), "[]");
    EXPECT_EQ(json_dumps_compact(*member(other->body, "captured")), "false");
}

TEST(FetchAnchorIndexWithStandin, UnchangedAnswersAndThePolicy) {
    QV_REQUIRE_STANDIN(standin);
    struct Case {
        std::string name;
        std::string body;            // the scripted answer to the second request
        std::string policy_after;    // compact JSON of the stored pre_edit_policy
        std::string digest_after;
    };
    // Unchanged is judged by truthiness: true, 1 and "yes" count, while 0 and "" do not, so those
    // bodies are stored as full indexes with their own digest. On an unchanged answer, a present
    // pre_edit_policy replaces the held one even when null, and an absent one keeps it. A full
    // index without a policy keeps the held one as well.
    const std::vector<Case> cases = {
        {"unchanged without a policy keeps the held one", R"({"unchanged": true})", R"({"enabled": true})",
         R"("digest-1")"},
        {"unchanged with a policy replaces it", R"({"unchanged": 1, "pre_edit_policy": {"enabled": false}})",
         R"({"enabled": false})", R"("digest-1")"},
        {"unchanged with a null policy stores null", R"({"unchanged": "yes", "pre_edit_policy": null})", "null",
         R"("digest-1")"},
        {"unchanged 0 is a full index", R"({"unchanged": 0, "digest": "d0"})", R"({"enabled": true})",
         R"("d0")"},
        {"unchanged \"\" is a full index", R"({"unchanged": "", "digest": "d1", "pre_edit_policy": null})", "null",
         R"("d1")"},
        {"a full index without a policy keeps the held one", R"({"digest": "d2"})", R"({"enabled": true})",
         R"("d2")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh standin and harness, so no held copy carries over.
        ASSERT_TRUE(standin.reset());
        IndexHarness h;
        h.use_real_transport();
        ASSERT_TRUE(set_index(standin, "policy-token", kShopIndex));
        const SignIn sign_in = make_sign_in(standin.url(), "policy-token");
        auto held = h.fetch(sign_in);
        ASSERT_TRUE(held.has_value());
        // Set after the held copy is fetched, the script answers only the second fetch.
        ASSERT_TRUE(standin.script("/api/v1/repository/anchors", {testing::StandinAnswer::json(200, parse(c.body))}));
        // Sixty seconds on, so fetched must read 1700000060.0.
        h.epoch = kNow + 60;
        auto entry = h.fetch(sign_in);
        ASSERT_TRUE(entry.has_value()) << entry.error().message;
        EXPECT_EQ(keys_of(*entry), kEntryMembers);
        EXPECT_EQ(json_dumps_compact(*member(*entry, "pre_edit_policy")), c.policy_after);
        EXPECT_EQ(json_dumps_compact(*member(*entry, "digest")), c.digest_after);
        EXPECT_EQ(json_dumps_compact(*member(*entry, "fetched")), "1700000060.0");
        const JsonObject file = h.file();
        const JsonValue* stored = json_object_get(file, sign_in_repository_key(sign_in, kIdentity));
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(json_dumps_compact(*stored), json_dumps_compact(*entry));
    }
}

// A 204 answer with no body.
testing::StandinAnswer no_content() {
    testing::StandinAnswer answer;
    answer.status = 204;
    return answer;
}

TEST(FetchAnchorIndexWithStandin, FailuresLeaveTheFileAsItWas) {
    QV_REQUIRE_STANDIN(standin);
    struct Case {
        std::string name;
        std::optional<testing::StandinAnswer> answer;  // none: the stand-in's own answer
        std::string token;
        CommandErrorKind kind;
        std::string message;  // empty: only the kind is checked
    };
    // 204, 201 and 500 are all refused with the status in the message. A 401 uses the service's
    // message when one is given and not blank, and the sign-in advice otherwise. An "unchanged"
    // answer with nothing held is refused too.
    const std::vector<Case> cases = {
        {"204", no_content(), "t", CommandErrorKind::ClientError,
         "Quorvanel answered HTTP 204 for the anchor index."},
        {"500", testing::StandinAnswer::json(500, parse(R"({"message": "boom"})")), "t", CommandErrorKind::ClientError,
         "Quorvanel answered HTTP 500 for the anchor index."},
        {"201", testing::StandinAnswer::json(201, parse(R"({"decisions": []})")), "t", CommandErrorKind::ClientError,
         "Quorvanel answered HTTP 201 for the anchor index."},
        {"401 with a message", std::nullopt, "revoked-token", CommandErrorKind::NotSignedIn,
         "The workspace admin revoked this device."},
        {"401 without a message", testing::StandinAnswer::json(401, parse("{}")), "t", CommandErrorKind::NotSignedIn,
         "This device is not signed in. Run: quorvanel init"},
        {"401 with a blank message", testing::StandinAnswer::json(401, parse(R"({"message": ""})")), "t",
         CommandErrorKind::NotSignedIn, "This device is not signed in. Run: quorvanel init"},
        {"unknown token", std::nullopt, "never-registered", CommandErrorKind::NotSignedIn,
         "This device is not signed in. Run: quorvanel init"},
        {"invalid JSON", testing::StandinAnswer::text(200, "{not json", "application/json"), "t",
         CommandErrorKind::Error, ""},
        {"unchanged without a held copy", testing::StandinAnswer::json(200, parse(R"({"unchanged": true})")), "t",
         CommandErrorKind::ClientError, "Quorvanel says the anchor index is unchanged, but this machine holds none."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(standin.reset());
        // A revoked account, so the standin's own 401 for revoked-token carries its message.
        JsonObject account;
        json_object_insert(account, "token", JsonValue("revoked-token"));
        json_object_insert(account, "revoked", JsonValue(true));
        json_object_insert(account, "message", JsonValue("The workspace admin revoked this device."));
        ASSERT_TRUE(testing::standin_control(standin, "account", JsonValue(std::move(account))).has_value());
        ASSERT_TRUE(set_index(standin, "t", kShopIndex));
        if (c.answer) {
            ASSERT_TRUE(standin.script("/api/v1/repository/anchors", {*c.answer}));
        }

        IndexHarness h;
        h.use_real_transport();
        // Another repository's entry, held under a key of its own.
        h.write_file(parse(R"({"other|key": {"digest": "x", "fetched": 1.5}})"));
        // Every failure must leave these bytes exactly, and the request count below shows nothing
        // was retried.
        const std::string before = h.file_bytes();
        auto entry = h.fetch(make_sign_in(standin.url(), c.token));
        ASSERT_FALSE(entry.has_value());
        EXPECT_EQ(entry.error().kind, c.kind) << entry.error().message;
        if (!c.message.empty()) {
            EXPECT_EQ(entry.error().message, c.message);
        }
        EXPECT_EQ(h.file_bytes(), before);
        EXPECT_EQ(standin.requests().size(), 1u);
    }
}

// An address with no repository identity is refused before any request is built.
TEST(FetchAnchorIndex, RefusesAnAddressThatIsNoRepositoryAndSendsNothing) {
    IndexHarness h;
    auto entry = h.fetch(make_sign_in("https://q.example", "t"), "not a remote");
    ASSERT_FALSE(entry.has_value());
    EXPECT_EQ(entry.error(), (CommandError{CommandErrorKind::ClientError, "The repository address is invalid."}));
    EXPECT_TRUE(h.fake.requests().empty());
}

TEST(FetchAnchorIndex, SendsNothingWhenTheHookDeadlineIsSpent) {
    IndexHarness h;
    // A deadline only 10 ms away; the fetch reports TimedOut, its message ends in ": timed out",
    // and nothing is sent.
    set_thread_deadline(SteadyClock::now() + 10ms);
    auto entry = h.fetch(make_sign_in("https://q.example", "t"));
    // Cleared so the deadline does not reach later tests on this thread.
    set_thread_deadline(std::nullopt);
    ASSERT_FALSE(entry.has_value());
    EXPECT_EQ(entry.error().kind, CommandErrorKind::TimedOut);
    EXPECT_TRUE(entry.error().message.ends_with(": timed out")) << entry.error().message;
    EXPECT_TRUE(h.fake.requests().empty());
}

TEST(FetchAnchorIndex, OddBodiesAndHeldEntriesGiveTheDefaults) {
    const SignIn sign_in = make_sign_in("https://q.example", "t");
    const std::string key = sign_in_repository_key(sign_in, kIdentity);
    {
        // A body that is an array: every member takes its default.
        IndexHarness h;
        // An array body: every member takes its default, with format_version 1, empty lists, and
        // fetched from the clock.
        h.fake.add_response(200, parse("[1, 2]"));
        auto entry = h.fetch(sign_in);
        ASSERT_TRUE(entry.has_value());
        EXPECT_EQ(json_dumps_compact(*entry),
                  R"({"captured": false, "repository": null, "project": null, "pre_edit_policy": null, )"
                  R"("format_version": 1, "digest": null, "decisions": [], "presence": [], "fetched": 1700000000.0})");
    }
    {
        // Falsy members take the defaults; present ones are kept as sent.
        IndexHarness h;
        // captured "yes" is stored as true, while repository 7, format_version "2" and digest 5
        // are kept as sent. The empty object and 0 are falsy and become [], and the unknown member
        // extra is dropped.
        h.fake.add_response(200, parse(R"({"captured": "yes", "repository": 7, "format_version": "2",
                                          "digest": 5, "decisions": {}, "presence": 0, "extra": 1})"));
        auto entry = h.fetch(sign_in);
        ASSERT_TRUE(entry.has_value());
        EXPECT_EQ(json_dumps_compact(*entry),
                  R"({"captured": true, "repository": 7, "project": null, "pre_edit_policy": null, )"
                  R"("format_version": "2", "digest": 5, "decisions": [], "presence": [], "fetched": 1700000000.0})");
    }
    {
        // A file that is no object reads as empty and is replaced.
        IndexHarness h;
        // A file holding an array reads as empty; after the fetch it holds only this key.
        h.write_file(parse("[1]"));
        h.fake.add_response(200, parse(R"({"digest": "d"})"));
        ASSERT_TRUE(h.fetch(sign_in).has_value());
        EXPECT_EQ(keys_of(JsonValue(h.file())), std::vector<std::string>{key});
    }
    {
        // A held entry that is a string: no digest is sent, the policy starts
        // null, and the other entries of the file stay.
        IndexHarness h;
        JsonObject file;
        json_object_insert(file, "first|other", parse(R"({"digest": "keep"})"));
        json_object_insert(file, key, JsonValue("damaged"));
        json_object_insert(file, "last|other", JsonValue(3));
        h.write_file(JsonValue(file));
        h.fake.add_response(200, parse(R"({"digest": "new"})"));
        auto entry = h.fetch(sign_in);
        ASSERT_TRUE(entry.has_value());
        // A string entry has no digest, so the first request carries none.
        EXPECT_EQ(h.fake.requests().at(0).path, kFirstPath);
        EXPECT_EQ(json_dumps_compact(*member(*entry, "pre_edit_policy")), "null");
        const JsonObject after = h.file();
        // The replaced entry keeps its place between the other two keys.
        EXPECT_EQ(keys_of(JsonValue(after)), (std::vector<std::string>{"first|other", key, "last|other"}));
        EXPECT_EQ(json_dumps_compact(*json_object_get(after, "first|other")), R"({"digest": "keep"})");
        EXPECT_EQ(json_dumps_compact(*json_object_get(after, "last|other")), "3");

        // "Unchanged" on a held string keeps the string as it is.
        json_object_insert(file, key, JsonValue("damaged"));
        h.write_file(JsonValue(file));
        h.fake.add_response(200, parse(R"({"unchanged": true, "pre_edit_policy": {"enabled": true}})"));
        auto unchanged = h.fetch(sign_in);
        ASSERT_TRUE(unchanged.has_value());
        // The policy in the answer is not applied to a held string.
        EXPECT_EQ(json_dumps_compact(*unchanged), R"("damaged")");
    }
    {
        // A digest that is not a text, or is empty, is not sent.
        for (const char* held : {R"({"digest": 5})", R"({"digest": ""})", R"({"digest": null})", R"({"x": 1})"}) {
            SCOPED_TRACE(held);
            IndexHarness h;
            JsonObject file;
            json_object_insert(file, key, parse(held));
            h.write_file(JsonValue(file));
            h.fake.add_response(200, parse("{}"));
            ASSERT_TRUE(h.fetch(sign_in).has_value());
            EXPECT_EQ(h.fake.requests().at(0).path, kFirstPath);
        }
    }
}

TEST(FetchAnchorIndex, ReadsACopyHeldUnderAnAliasOriginAndWritesItBackUnderItsOwnKey) {
    IndexHarness h;
    const SignIn sign_in = make_sign_in(std::string(public_app_origin()), "t");
    SignIn apex = sign_in;
    apex.url = std::string(public_apex_origin());
    const std::string own_key = sign_in_repository_key(sign_in, kIdentity);
    const std::string apex_key = sign_in_repository_key(apex, kIdentity);
    ASSERT_NE(own_key, apex_key);
    // The apex key is the second of this sign-in's alias keys.
    ASSERT_EQ(repository_alias_keys(sign_in, kIdentity).at(1), apex_key);

    // A falsy entry under the own key does not hide the alias's copy.
    JsonObject file;
    json_object_insert(file, own_key, parse("{}"));
    json_object_insert(file, apex_key, parse(R"({"digest": "held", "decisions": [{"number": 3}], "fetched": 5})"));
    h.write_file(JsonValue(file));
    // The load passes over the empty object under the own key and returns the apex copy.
    auto loaded = load_anchor_entry(*h.fake, sign_in, kRemoteUrl);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(json_dumps_compact(*member(*loaded, "digest")), R"("held")");

    h.fake.add_response(200, parse(R"({"unchanged": true})"));
    auto entry = h.fetch(sign_in);
    ASSERT_TRUE(entry.has_value()) << entry.error().message;
    // The request goes to the sign-in's own origin, carrying the digest held under the alias.
    EXPECT_EQ(h.fake.requests().at(0).origin, public_app_origin());
    EXPECT_EQ(h.fake.requests().at(0).path,
              "/api/v1/repository/anchors?remote=github.com%2Facme%2Fshop&digest=held&match=definitions");
    const JsonObject after = h.file();
    // The restamped copy is written under the own key, which keeps its first place; the apex copy
    // keeps its old fetched value of 5.
    EXPECT_EQ(keys_of(JsonValue(after)), (std::vector<std::string>{own_key, apex_key}));
    EXPECT_EQ(json_dumps_compact(*json_object_get(after, own_key)),
              R"({"digest": "held", "decisions": [{"number": 3}], "fetched": 1700000000.0})");
    EXPECT_EQ(json_dumps_compact(*json_object_get(after, apex_key)),
              R"({"digest": "held", "decisions": [{"number": 3}], "fetched": 5})");

    // Another sign-in's key is never read for this one.
    EXPECT_FALSE(load_anchor_entry(*h.fake, make_sign_in(std::string(public_app_origin()), "other"), kRemoteUrl));
}

TEST(FetchAnchorIndex, NotesAnIndexWithGlobsThatDoNotCompileOncePerFetch) {
    IndexHarness h;
    const SignIn sign_in = make_sign_in("https://q.example", "t");
    // Decision 1 has two globs that do not compile and 3 has one after trimming, so the note
    // counts two decisions, not three globs.
    h.fake.add_response(200, parse(R"({"digest": "d", "decisions": [
        {"number": 1, "paths": ["src/[z-a].py", "other/[z-a]"]},
        {"number": 2, "paths": ["src/app.py"]},
        {"number": 3, "paths": ["  lib\\[9-0]*  "]}]})"));
    ASSERT_TRUE(h.fetch(sign_in).has_value());
    EXPECT_EQ(h.log_count("anchors_sync_error"), 1u);
    const std::string log = testing::read_test_file(h.fake.state_path("client.log"));
    EXPECT_NE(log.find("anchors_sync_error reason=schema decisions=2"), std::string::npos) << log;

    // An "unchanged" answer does not repeat the note; a clean index adds none.
    h.fake.add_response(200, parse(R"({"unchanged": true})"));
    h.fake.add_response(200, parse(R"({"digest": "e", "decisions": [{"number": 1, "paths": ["src/[a-z].py"]}]})"));
    ASSERT_TRUE(h.fetch(sign_in).has_value());
    ASSERT_TRUE(h.fetch(sign_in).has_value());
    // The unchanged answer and the clean [a-z] index each leave the count at one.
    EXPECT_EQ(h.log_count("anchors_sync_error"), 1u);
}

// ---- Two processes storing at once ------------------------------------------------------------

constexpr const char* kChildFolder = "QV_ANCHORS_CHILD_FOLDER";
// Twelve repositories per process, so the shared file must end with 24 entries.
constexpr int kFetchesPerProcess = 12;

// Each request is answered 200 with its path as the digest, so every fetch stores a full entry for
// a repository of its own under this owner.
void fetch_many(SystemContext& context, const SignIn& sign_in, const std::string& owner) {
    context.send_request = [](SystemContext&, std::string_view, std::string_view, const std::optional<std::string>&,
                              std::string_view path, const std::optional<JsonValue>&, double) -> ApiResult {
        JsonObject body;
        json_object_insert(body, "digest", JsonValue(std::string(path)));
        return ApiResponse{200, JsonValue(std::move(body))};
    };
    for (int i = 0; i < kFetchesPerProcess; ++i) {
        auto entry = fetch_anchor_index(context, sign_in, "host.example/" + owner + "/repo-" + std::to_string(i), 10.0);
        EXPECT_TRUE(entry.has_value()) << owner << " " << i;
    }
}

// The second process of AnchorIndexBetweenProcesses (this binary, started
// again with a filter).
TEST(AnchorIndexBetweenProcessesChild, FetchesItsOwnRepositories) {
    // The folder comes from the parent; run alone, the test skips.
    auto folder = testing::get_process_env(kChildFolder);
    if (!folder) GTEST_SKIP() << "runs only as the child of AnchorIndexBetweenProcesses";
    SystemContext context;
    // The state variable points into the parent's folder, so both processes write the same
    // anchors.json that the parent later reads.
    env_set(context, "QUORVANEL_STATE", *folder + "/state/cursors.json");
    // Signals readiness, then waits for go, so the two processes fetch at the same time.
    testing::write_test_file(*folder + "/child-ready", "yes");
    ASSERT_TRUE(testing::wait_for_file(*folder + "/go"));
    fetch_many(context, make_sign_in("https://child.example", "child-token"), "child");
}

TEST(AnchorIndexBetweenProcesses, EachKeepsTheOthersEntries) {
    FakeContext fake;
    const std::string folder = fake.root();
    testing::ScopedProcessEnv variable(kChildFolder, folder);
    testing::TestInAnotherProcess child("AnchorIndexBetweenProcessesChild.FetchesItsOwnRepositories");
    const bool ready = testing::wait_for_file(folder + "/child-ready");
    // go is written even when the child never became ready, so a child that starts late is not
    // left waiting; the parent fetches only when ready.
    testing::write_test_file(folder + "/go", "yes");
    if (ready) fetch_many(*fake, make_sign_in("https://parent.example", "parent-token"), "parent");
    // The child is waited for before any ASSERT can end this test.
    const auto& result = child.wait();
    ASSERT_TRUE(ready) << "the child process did not start";
    ASSERT_TRUE(result.has_value() && result->has_value());
    EXPECT_EQ((*result)->exit_code, 0) << (*result)->standard_output;

    const JsonObject file = read_json_object_file(fake.state_path("anchors.json"));
    // Twenty-four entries means neither process lost the other's writes.
    EXPECT_EQ(file.size(), static_cast<std::size_t>(2 * kFetchesPerProcess));
    for (const std::string owner : {"parent", "child"}) {
        const SignIn sign_in = make_sign_in("https://" + owner + ".example", owner + "-token");
        for (int i = 0; i < kFetchesPerProcess; ++i) {
            const std::string repository = "host.example/" + owner + "/repo-" + std::to_string(i);
            EXPECT_TRUE(load_anchor_entry(*fake, sign_in, repository).has_value()) << repository;
        }
    }
}

// ---- Choosing the copy that applies -----------------------------------------------------------

TEST(SelectAnchorIndex, ChoosesAmongSignInsAndTellsWhenARefreshIsDue) {
    const SignIn a = make_sign_in("https://a.example", "ta");
    const SignIn b = make_sign_in("https://b.example", "tb");
    // An entry per sign-in as JSON text; empty: none held.
    struct Case {
        std::string name;
        std::vector<std::pair<SignIn, std::string>> held;
        std::vector<SignIn> sign_ins;
        std::optional<std::string> chosen_token;
        bool refresh_due;
    };
    // Entry text with captured and fetched as given, fetched in the float form used when storing.
    auto at = [](double fetched, bool captured) {
        return std::string(R"({"captured": )") + (captured ? "true" : "false") +
               R"(, "fetched": )" + py_float_repr_json(fetched) + "}";
    };
    // A refresh is due once fetched is more than 300 s from now either way, or is true, missing,
    // non-numeric text, NaN text or the huge integer; exactly 300 s is fresh, and numeric text
    // with spaces is read. One sign-in gets its copy, even a non-object. With two, a copy is
    // chosen when exactly one is captured, and "no" counts as captured. A refresh is also due when
    // any listed sign-in's copy is missing, outdated or not an object.
    const std::vector<Case> cases = {
        {"no sign-ins", {}, {}, std::nullopt, false},
        {"one sign-in, nothing held", {}, {a}, std::nullopt, true},
        {"one sign-in, not captured, fresh", {{a, at(kNow, false)}}, {a}, "ta", false},
        {"exactly 300 s old", {{a, at(kNow - 300, true)}}, {a}, "ta", false},
        {"300.001 s old", {{a, at(kNow - 300.001, true)}}, {a}, "ta", true},
        {"300 s ahead", {{a, at(kNow + 300, true)}}, {a}, "ta", false},
        {"300.001 s ahead", {{a, at(kNow + 300.001, true)}}, {a}, "ta", true},
        {"a year ahead", {{a, at(kNow + 31'536'000, true)}}, {a}, "ta", true},
        {"fetched as a numeric text", {{a, R"({"fetched": " 1699999800.5 "})"}}, {a}, "ta", false},
        {"fetched as an old numeric text", {{a, R"({"fetched": "1699999699"})"}}, {a}, "ta", true},
        {"fetched as an unreadable text", {{a, R"({"fetched": "soon"})"}}, {a}, "ta", true},
        {"fetched as NaN text", {{a, R"({"fetched": "nan"})"}}, {a}, "ta", true},
        {"fetched true", {{a, R"({"fetched": true})"}}, {a}, "ta", true},
        {"fetched missing", {{a, R"({"captured": true})"}}, {a}, "ta", true},
        {"fetched as a big integer", {{a, R"({"fetched": 170000000000000000000000})"}}, {a}, "ta", true},
        {"one sign-in, entry not an object", {{a, R"("x")"}}, {a}, "ta", true},
        {"two, both captured", {{a, at(kNow, true)}, {b, at(kNow, true)}}, {a, b}, std::nullopt, false},
        {"two, only the second captured", {{a, at(kNow, false)}, {b, at(kNow, true)}}, {a, b}, "tb", false},
        {"two, neither captured", {{a, at(kNow, false)}, {b, at(kNow, false)}}, {a, b}, std::nullopt, false},
        {"two, one holds none", {{b, at(kNow, true)}}, {a, b}, "tb", true},
        {"two, the uncaptured one outdated", {{a, at(kNow - 301, false)}, {b, at(kNow, true)}}, {a, b}, "tb", true},
        {"two, captured as a text", {{a, R"({"captured": "no", "fetched": 1700000000})"}, {b, at(kNow, false)}},
         {a, b}, "ta", false},
        {"two, one entry not an object", {{a, "[1]"}, {b, at(kNow, false)}}, {a, b}, std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IndexHarness h;
        JsonObject file;
        // One key per held sign-in; sign-ins not listed here hold nothing.
        for (const auto& [sign_in, text] : c.held) {
            json_object_insert(file, sign_in_repository_key(sign_in, kIdentity), parse(text));
        }
        h.write_file(JsonValue(std::move(file)));
        const AnchorIndexSelection selection = select_anchor_index(*h.fake, c.sign_ins, kRemoteUrl, kNow);
        EXPECT_EQ(selection.refresh_due, c.refresh_due);
        ASSERT_EQ(selection.chosen.has_value(), c.chosen_token.has_value());
        if (c.chosen_token) {
            EXPECT_EQ(selection.chosen->sign_in.token, *c.chosen_token);
            // The chosen entry must be the chosen token's held copy, unchanged.
            const auto own = std::find_if(c.held.begin(), c.held.end(),
                                          [&](const auto& held) { return held.first.token == *c.chosen_token; });
            ASSERT_NE(own, c.held.end());
            EXPECT_EQ(json_dumps_compact(selection.chosen->entry), json_dumps_compact(parse(own->second)));
        }
    }
}

TEST(SelectAnchorIndex, ADamagedFileReadsAsNothingHeld) {
    // Empty, malformed, array and string files all read as nothing held, so the sign-in is due for
    // a refresh.
    for (const char* bytes : {"", "{not json", "[1, 2]", "\"text\""}) {
        SCOPED_TRACE(bytes);
        IndexHarness h;
        // The state directory is made before the raw bytes are written into it.
        ensure_private_dir(h.fake.state_dir());
        testing::write_test_file(h.file_path(), bytes);
        const SignIn a = make_sign_in("https://a.example", "ta");
        EXPECT_FALSE(load_anchor_entry(*h.fake, a, kRemoteUrl).has_value());
        const AnchorIndexSelection selection = select_anchor_index(*h.fake, {a}, kRemoteUrl, kNow);
        EXPECT_FALSE(selection.chosen.has_value());
        EXPECT_TRUE(selection.refresh_due);
    }
}

}  // namespace
}  // namespace quorvanel
