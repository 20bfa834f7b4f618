/*
 * Tests the sign-in service through a fake system context: loading sign-ins from config.json and
 * environment variables, saving one entry into that file, deriving scope, generation and entry
 * keys, and picking the message shown when no sign-in applies. Most tests are tables of cases, and
 * each case runs in a fresh FakeContext, so files and variables never carry over from one case to
 * the next. Saving tests read the file back and compare compact dumps of both sides, so key order
 * counts but spacing does not. Together the load and save tables fix how origins are normalised
 * and how entries with the same url and workspace are folded.
 */
#include "service/sign_in.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/core.hpp"
#include "base/crypto.hpp"
#include "base/safe_files.hpp"
#include "base/state_files.hpp"
#include "support/fake_context.hpp"
#include "support/file_access.hpp"
#include "support/temp_dir.hpp"

namespace quorvanel {
namespace {

using testing::FakeContext;

// Writes config.json as the client would have made it (owner-only).
void write_config(FakeContext& fake, const std::string& text) {
    // An ASSERT here returns only from this helper, so a failed write is reported but the calling
    // case still goes on.
    ASSERT_TRUE(write_file_atomic(fake.config_path(), text).has_value());
}

// A parse failure adds a non-fatal failure that shows the text, and a default JsonValue is
// returned so the caller can continue.
JsonValue parse(const std::string& text) {
    auto value = json_loads(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? std::move(*value) : JsonValue();
}

std::string dump(const JsonValue& value) { return json_dumps_compact(value); }

// Save inputs in these tests are always written as JSON objects, so this is where they are turned
// into the JsonObject that save_sign_in takes.
JsonObject entry_object(const std::string& text) { return parse(text).as_object(); }

// Only url, token and workspace are set; every other SignIn field keeps its default.
SignIn sign_in(std::string url, std::string token, std::optional<std::string> workspace = std::nullopt) {
    SignIn s;
    s.url = std::move(url);
    s.token = std::move(token);
    s.workspace = std::move(workspace);
    return s;
}

// ---- Loading --------------------------------------------------------------------

struct LoadCase {
    std::string name;
    // With no text, no file is written, so the load sees a missing config.
    std::optional<std::string> config;  // none: no file
    std::vector<std::pair<std::string, std::string>> environment;
    // "url token workspace" of each sign-in loaded, in order ("-" for none).
    std::vector<std::string> expected;
};

// Formats a sign-in as the expected strings do: "-" marks an absent workspace, while an
// empty-string workspace prints as nothing and stays distinct from it.
std::string describe(const SignIn& s) {
    return s.url + " " + s.token + " " + s.workspace.value_or("-");
}

TEST(LoadSignIns, FileAndEnvironmentTable) {
    const std::string two_servers =
        R"({"sign_ins": [{"url": "https://a.example", "token": "ta", "workspace": "w1"},
                         {"url": "https://b.example/", "token": "tb", "workspace": "w2"},
                         {"url": "HTTPS://A.example:443", "token": "ta2", "workspace": "w3"}]})";
    // The expectations say: entries sharing a normalised url and workspace fold into the first
    // one's place with the last one's data; entries with an empty token, a path, plain HTTP to a
    // non-loopback host, no url, or no object form are dropped; the legacy top-level fields count
    // only when sign_ins is missing, empty or not a list; QUORVANEL_URL alone filters the saved
    // list; adding QUORVANEL_TOKEN replaces everything with one sign-in that has no workspace. The
    // lower-case variable case still filters, so these expectations rely on variable names
    // matching without regard to case.
    const std::vector<LoadCase> cases = {
        {"no file", std::nullopt, {}, {}},
        {"list in order, origins normalised", two_servers, {},
         {"https://a.example ta w1", "https://b.example tb w2", "https://a.example ta2 w3"}},
        {"same url and workspace: the later data in the earlier place",
         R"({"sign_ins": [{"url": "https://a.example", "token": "t1", "workspace": "w"},
                          {"url": "https://b.example", "token": "t2"},
                          {"url": "https://a.example/", "token": "t3", "workspace": "w"}]})",
         {},
         {"https://a.example t3 w", "https://b.example t2 -"}},
        {"absent workspace equals absent workspace",
         R"({"sign_ins": [{"url": "https://a.example", "token": "t1"},
                          {"url": "https://a.example", "token": "t2", "workspace": null}]})",
         {},
         {"https://a.example t2 -"}},
        {"invalid entries are skipped",
         R"({"sign_ins": [{"url": "https://a.example", "token": ""},
                          {"url": "https://a.example/path", "token": "t"},
                          {"url": "http://example.com", "token": "t"},
                          {"token": "t"}, 7, null,
                          {"url": "https://c.example", "token": "tc"}]})",
         {},
         {"https://c.example tc -"}},
        {"empty list: the legacy top level",
         R"({"sign_ins": [], "url": "https://legacy.example", "token": "tl", "workspace": "lw"})", {},
         {"https://legacy.example tl lw"}},
        {"no list: the legacy top level", R"({"url": "https://legacy.example", "token": "tl"})", {},
         {"https://legacy.example tl -"}},
        {"a list of invalid entries does not fall back",
         R"({"sign_ins": [{}], "url": "https://legacy.example", "token": "tl"})", {}, {}},
        {"sign_ins not a list: the legacy top level",
         R"({"sign_ins": {"url": "https://x.example", "token": "t"}, "url": "https://legacy.example", "token": "tl"})",
         {},
         {"https://legacy.example tl -"}},
        {"not JSON", "{\"sign_ins\": [", {}, {}},
        {"not an object", R"([{"url": "https://a.example", "token": "t"}])", {}, {}},
        {"environment token with a valid origin wins over the file", two_servers,
         {{"QUORVANEL_URL", " https://b.example/ "}, {"QUORVANEL_TOKEN", "env-token"}},
         {"https://b.example env-token -"}},
        {"environment token for a server the file does not know", two_servers,
         {{"QUORVANEL_URL", "https://new.example"}, {"QUORVANEL_TOKEN", "env-token"}},
         {"https://new.example env-token -"}},
        {"environment token without an origin gives nothing", two_servers, {{"QUORVANEL_TOKEN", "env-token"}}, {}},
        {"environment token with an invalid origin gives nothing", two_servers,
         {{"QUORVANEL_URL", "http://a.example"}, {"QUORVANEL_TOKEN", "env-token"}}, {}},
        {"an empty token variable counts as unset", two_servers,
         {{"QUORVANEL_URL", "https://b.example"}, {"QUORVANEL_TOKEN", ""}},
         {"https://b.example tb w2"}},
        {"origin alone keeps the saved sign-ins of that server", two_servers,
         {{"quorvanel_url", "https://A.EXAMPLE"}},
         {"https://a.example ta w1", "https://a.example ta2 w3"}},
        {"origin alone, invalid: nothing", two_servers, {{"QUORVANEL_URL", "ftp://a.example"}}, {}},
        {"an empty origin variable counts as unset", two_servers, {{"QUORVANEL_URL", ""}},
         {"https://a.example ta w1", "https://b.example tb w2", "https://a.example ta2 w3"}},
    };
    // Each case gets its own FakeContext, and the case name is streamed with the check so a
    // mismatch names the row that failed.
    for (const auto& c : cases) {
        FakeContext fake;
        if (c.config) write_config(fake, *c.config);
        for (const auto& [name, value] : c.environment) env_set(*fake, name, value);
        std::vector<std::string> loaded;
        for (const SignIn& s : load_sign_ins(*fake)) loaded.push_back(describe(s));
        EXPECT_EQ(loaded, c.expected) << c.name;
    }
}

// Optional string fields are kept for any string, even an empty one, while null or a number makes
// the field absent instead of rejecting the entry; url and token must be strings, and anything
// that is not an object is rejected.
TEST(ParseSignInEntry, OptionalFieldsArePresentForAnyString) {
    auto parsed = parse_sign_in_entry(parse(
        R"({"url": "https://a.example", "token": "t", "workspace": "", "workspace_name": null,
            "device": 3, "device_id": "d1", "email": "e@x", "signed_in_at": "2025-01-01T00:00:00Z"})"));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->workspace, std::optional<std::string>(""));
    EXPECT_EQ(parsed->workspace_name, std::nullopt);
    EXPECT_EQ(parsed->device, std::nullopt);
    EXPECT_EQ(parsed->device_id, std::optional<std::string>("d1"));
    EXPECT_EQ(parsed->email, std::optional<std::string>("e@x"));

    EXPECT_FALSE(parse_sign_in_entry(parse(R"({"url": "https://a.example", "token": 5})")).has_value());
    EXPECT_FALSE(parse_sign_in_entry(parse(R"({"url": 5, "token": "t"})")).has_value());
    EXPECT_FALSE(parse_sign_in_entry(parse(R"(["https://a.example", "t"])")).has_value());
}

// ---- Saving -----------------------------------------------------------------------

struct SaveCase {
    std::string name;
    // Without a file the folder is missing too, so the first save has to create it.
    std::optional<std::string> config;  // none: no file (and no folder)
    std::string entry;
    // Both this text and the written file are dumped compactly before the comparison.
    std::string expected;  // the whole file, compact
};

// In the expected files, a legacy top-level copy holds the first list entry's known fields (not
// custom keys such as "custom"), and there is no copy when that entry is not an object. Keys
// unrelated to sign-in keep their relative order ahead of the legacy fields, and sign_ins keeps
// its place when it already existed. A legacy sign-in with a non-empty token is migrated to the
// front of a new list. A replaced entry loses its extra keys, such as "note", while untouched
// entries keep theirs. A stored entry whose origin fails normalisation stays in the list with an
// empty url.
TEST(SaveSignIn, FileTable) {
    const std::vector<SaveCase> cases = {
        {"a first sign-in makes the folder, the list and the legacy copy", std::nullopt,
         R"({"url": "https://A.example/", "token": "t1", "workspace": "w", "email": "e@x"})",
         R"({"url": "https://a.example", "token": "t1", "workspace": "w", "email": "e@x", )"
         R"("sign_ins": [{"url": "https://a.example", "token": "t1", "workspace": "w", "email": "e@x"}]})"},
        {"a legacy sign-in is migrated and kept first; other keys stay in place",
         R"({"auto_update": false, "url": "https://old.example", "extra": [1], "token": "t0", "device": "pc",)"
         R"( "signed_in_at": "2024-01-01T00:00:00Z", "unknown": null})",
         R"({"url": "https://new.example", "token": "t1", "workspace": "w"})",
         R"({"auto_update": false, "extra": [1], "unknown": null, )"
         R"("url": "https://old.example", "token": "t0", "device": "pc", "signed_in_at": "2024-01-01T00:00:00Z", )"
         R"("sign_ins": [{"url": "https://old.example", "token": "t0", "device": "pc", )"
         R"("signed_in_at": "2024-01-01T00:00:00Z"}, {"url": "https://new.example", "token": "t1", "workspace": "w"}]})"},
        {"a legacy sign-in of the same server and workspace is replaced",
         R"({"url": "https://old.example", "token": "t0"})", R"({"url": "https://old.example/", "token": "t1"})",
         R"({"url": "https://old.example", "token": "t1", "sign_ins": [{"url": "https://old.example", "token": "t1"}]})"},
        {"a falsy legacy token migrates nothing", R"({"url": "https://old.example", "token": ""})",
         R"({"url": "https://new.example", "token": "t1"})",
         R"({"url": "https://new.example", "token": "t1", "sign_ins": [{"url": "https://new.example", "token": "t1"}]})"},
        {"the same server and workspace again keeps one entry with the newer token",
         R"({"sign_ins": [{"url": "https://a.example", "token": "t1", "workspace": "w", "note": "dropped with the entry"},)"
         R"( {"url": "https://b.example", "token": "tb"}], "url": "https://a.example", "token": "t1", "workspace": "w"})",
         R"({"url": "https://a.example", "token": "t2", "workspace": "w"})",
         R"({"sign_ins": [{"url": "https://a.example", "token": "t2", "workspace": "w"}, )"
         R"({"url": "https://b.example", "token": "tb"}], "url": "https://a.example", "token": "t2", "workspace": "w"})"},
        {"another workspace of the same server is appended; unknown entry keys survive",
         R"({"sign_ins": [{"url": "https://a.example", "token": "t1", "workspace": "w", "custom": {"k": 1}}]})",
         R"({"url": "https://a.example", "token": "t2", "workspace": "v"})",
         R"({"sign_ins": [{"url": "https://a.example", "token": "t1", "workspace": "w", "custom": {"k": 1}}, )"
         R"({"url": "https://a.example", "token": "t2", "workspace": "v"}], )"
         R"("url": "https://a.example", "token": "t1", "workspace": "w"})"},
        {"stored origins are normalised again and duplicates folded",
         R"({"sign_ins": [{"url": "HTTPS://A.example:443/", "token": "t1"}, {"url": "https://a.example", "token": "t9"},)"
         R"( {"url": "http://bad.example", "token": "tx"}]})",
         R"({"url": "https://z.example", "token": "tz"})",
         R"({"sign_ins": [{"url": "https://a.example", "token": "t9"}, {"url": "", "token": "tx"}, )"
         R"({"url": "https://z.example", "token": "tz"}], "url": "https://a.example", "token": "t9"})"},
        {"a non-object first entry leaves no legacy copy",
         R"({"sign_ins": [7, {"url": "https://a.example", "token": "t1"}], "url": "https://gone.example"})",
         R"({"url": "https://b.example", "token": "t2"})",
         R"({"sign_ins": [7, {"url": "https://a.example", "token": "t1"}, {"url": "https://b.example", "token": "t2"}]})"},
        {"a file that is JSON but not an object is replaced", R"([1, 2])",
         R"({"url": "https://a.example", "token": "t1"})",
         R"({"url": "https://a.example", "token": "t1", "sign_ins": [{"url": "https://a.example", "token": "t1"}]})"},
    };
    // An ASSERT failure here ends the whole test, so later rows do not run; saved.error() is
    // streamed only when the save failed, because gtest evaluates the message only on failure.
    for (const auto& c : cases) {
        FakeContext fake;
        if (c.config) write_config(fake, *c.config);
        auto saved = save_sign_in(*fake, entry_object(c.entry));
        ASSERT_TRUE(saved.has_value()) << c.name << ": " << saved.error().message;
        auto file = read_json_file(fake.config_path());
        ASSERT_TRUE(file.has_value()) << c.name;
        EXPECT_EQ(dump(*file), dump(parse(c.expected))) << c.name;
    }
}

// The written file is pretty-printed, keeps non-ASCII text as raw UTF-8, is readable only by its
// owner, and loads back with the same email.
TEST(SaveSignIn, WritesIndentedOwnerOnlyFileThatLoadsBack) {
    FakeContext fake;
    ASSERT_TRUE(save_sign_in(*fake, entry_object(R"({"url": "https://a.example", "token": "t", "email": "é@x"})")));
    const std::string text = testing::read_test_file(fake.config_path());
    // This needle requires sign_ins at two spaces of indent, its first object at four, and that
    // object's fields at six.
    EXPECT_NE(text.find("\n  \"sign_ins\": [\n    {\n      \"url\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"é@x\""), std::string::npos) << text;
    EXPECT_TRUE(testing::is_owner_only(fake.config_path()));
    auto loaded = load_sign_ins(*fake);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].email, std::optional<std::string>("é@x"));
}

// Each refused file must make the save fail with the exact error below and leave the file's bytes
// as they were. Whitespace-only text is refused here, while a zero-byte file is accepted in the
// next test.
TEST(SaveSignIn, AFileThatCannotBeReadSafelyIsLeftUntouched) {
    struct Refusal {
        std::string name;
        std::string bytes;
        // When set, the file is opened to reading by others before the save is tried.
        bool shared = false;  // others may read it
    };
    const std::string saved_before =
        R"({"sign_ins": [{"url": "https://a.example", "token": "t1"}], "auto_update": false})";
    const std::vector<Refusal> refusals = {
        {"not JSON", "{\"sign_ins\": [{\"url\": \"https://a.example\", \"token\": \"t1\"}], \"auto_update\": fal"},
        {"not UTF-8", "{\"sign_ins\": [], \"auto_update\": false, \"name\": \"caf\xE9\"}"},
        {"only white space", " \n"},
        {"others may read it", saved_before, true},
    };
    for (const auto& r : refusals) {
        FakeContext fake;
        write_config(fake, r.bytes);
        // If the file cannot be shared, a failure is recorded and the case is skipped, so the save
        // is never checked against a file that is still owner-only.
        if (r.shared && !testing::let_others(fake.config_path(), testing::OthersMay::Read)) {
            ADD_FAILURE() << "could not share the file";
            continue;
        }
        auto saved = save_sign_in(*fake, entry_object(R"({"url": "https://b.example", "token": "t2"})"));
        ASSERT_FALSE(saved.has_value()) << r.name;
        EXPECT_EQ(saved.error(), (CommandError{CommandErrorKind::Error, "Could not safely write local state."}))
            << r.name;
        // The bytes must match exactly, which shows that nothing was rewritten, not even with the
        // same content.
        EXPECT_EQ(testing::read_test_file(fake.config_path()), r.bytes) << r.name;
    }

    // A folder where the file should be.
    FakeContext fake;
    // Writing a file beneath the config path leaves a directory where config.json belongs.
    ASSERT_TRUE(write_file_atomic(fake.config_path() + "/inside", "x").has_value());
    auto saved = save_sign_in(*fake, entry_object(R"({"url": "https://b.example", "token": "t2"})"));
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().message, "Could not safely write local state.");
    // The file inside the directory must survive the refused save.
    EXPECT_EQ(testing::read_test_file(fake.config_path() + "/inside"), "x");
}

// Unlike whitespace-only text, an empty file is treated as no config. The second save has the same
// url and no workspace, so it folds into the first and exactly one sign-in is left.
TEST(SaveSignIn, AZeroByteFileIsWrittenAsIfMissing) {
    FakeContext fake;
    write_config(fake, "");
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto saved = save_sign_in(*fake, entry_object(R"({"url": "https://b.example", "token": "t2"})"));
        ASSERT_TRUE(saved.has_value()) << saved.error().message;
    }
    auto loaded = load_sign_ins(*fake);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].token, "t2");
}

// Four threads make five saves each, all on one server with distinct workspaces, so nothing folds;
// all 20 entries must be present at the end, so no save may overwrite another's update.
TEST(SaveSignIn, ConcurrentSavesKeepEverySignIn) {
    FakeContext fake;
    // All threads share this one context by reference.
    const SystemContext& context = *fake;
    constexpr int threads = 4;
    constexpr int per_thread = 5;
    std::vector<std::thread> savers;
    // Each thread counts only into its own slot, so no two threads write to the same counter.
    std::vector<int> failures(threads, 0);
    for (int t = 0; t < threads; ++t) {
        savers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                JsonObject entry;
                json_object_insert(entry, "url", JsonValue("https://a.example"));
                json_object_insert(entry, "token", JsonValue("t"));
                // The workspace is "w<thread>-<save>"; for example, thread 2's fourth save uses
                // "w2-3", which keeps all 20 unique.
                json_object_insert(entry, "workspace", JsonValue("w" + std::to_string(t) + "-" + std::to_string(i)));
                if (!save_sign_in(context, entry)) ++failures[t];
            }
        });
    }
    for (auto& saver : savers) saver.join();
    for (int t = 0; t < threads; ++t) EXPECT_EQ(failures[t], 0);
    EXPECT_EQ(load_sign_ins(*fake).size(), static_cast<std::size_t>(threads * per_thread));
}

// ---- Keys and messages --------------------------------------------------------------

TEST(SignInKeys, ScopeKeyFollowsWorkspaceAndEmailElseTheCredential) {
    // Without both a workspace and an email, the scope key is the origin plus "|credential:" and
    // the SHA-256 hex of the token; the generation key adds "|generation:" and the same hash.
    SignIn bare = sign_in("https://a.example", "tok");
    EXPECT_EQ(sign_in_scope_key(bare), "https://a.example|credential:" + sha256_hex("tok"));
    EXPECT_EQ(sign_in_generation_key(bare),
              "https://a.example|credential:" + sha256_hex("tok") + "|generation:" + sha256_hex("tok"));

    SignIn workspace_only = sign_in("https://a.example", "tok", "w");
    // A workspace without an email still falls back to the credential form.
    EXPECT_EQ(sign_in_scope_key(workspace_only), "https://a.example|credential:" + sha256_hex("tok"));

    SignIn full = sign_in("https://a.example", "tok", "wé\"s");
    full.email = "e@x";
    // With both set, the scope key is the origin, "|", and a JSON array of workspace and email,
    // using ", " as the separator, with the quote escaped and é left unescaped.
    EXPECT_EQ(sign_in_scope_key(full), "https://a.example|[\"wé\\\"s\", \"e@x\"]");

    SignIn renewed = full;
    renewed.token = "other";
    // A new token keeps the scope key when workspace and email are set, but changes the generation
    // key.
    EXPECT_EQ(sign_in_scope_key(renewed), sign_in_scope_key(full));
    EXPECT_NE(sign_in_generation_key(renewed), sign_in_generation_key(full));
    SignIn bare_renewed = bare;
    bare_renewed.token = "other";
    // Without workspace and email, the scope depends on the token, so a new token means a new
    // scope.
    EXPECT_NE(sign_in_scope_key(bare_renewed), sign_in_scope_key(bare));
}

TEST(SignInKeys, EntryKeysCompareAbsentOnlyWithAbsent) {
    auto key = [](const std::string& text) { return sign_in_entry_key(parse(text)); };
    // Keys other than url and workspace are ignored, and a missing workspace differs from a null
    // one.
    EXPECT_TRUE(sign_in_entry_keys_equal(key(R"({"url": "u"})"), key(R"({"url": "u", "other": 1})")));
    EXPECT_FALSE(sign_in_entry_keys_equal(key(R"({"url": "u"})"), key(R"({"url": "u", "workspace": null})")));
    // Here the comparison treats 1 and 1.0, and true and 1, as equal.
    EXPECT_TRUE(sign_in_entry_keys_equal(key(R"({"url": 1, "workspace": true})"), key(R"({"url": 1.0, "workspace": 1})")));
    // A non-object gives the same key as an empty object.
    EXPECT_TRUE(sign_in_entry_keys_equal(key("7"), key("{}")));
}

// No config is written, so the message depends only on the environment: none set asks to run init;
// a token without a usable origin, whether unset or empty, asks to set the URL; a valid origin,
// with or without a token, reports no sign-in for that server; an invalid origin states the origin
// rules.
TEST(SignInMissingMessage, EnvironmentTable) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> environment;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{}, "This machine is not signed in to Quorvanel. Run: quorvanel init"},
        {{{"QUORVANEL_TOKEN", "t"}},
         "Set QUORVANEL_URL together with QUORVANEL_TOKEN, or unset the environment token to use saved sign-ins."},
        {{{"QUORVANEL_TOKEN", "t"}, {"QUORVANEL_URL", ""}},
         "Set QUORVANEL_URL together with QUORVANEL_TOKEN, or unset the environment token to use saved sign-ins."},
        {{{"QUORVANEL_URL", "https://a.example"}},
         "This machine has no sign-in for the selected server. Run quorvanel login; no saved credential was reused."},
        {{{"QUORVANEL_URL", "https://a.example"}, {"QUORVANEL_TOKEN", "t"}},
         "This machine has no sign-in for the selected server. Run quorvanel login; no saved credential was reused."},
        {{{"QUORVANEL_URL", "http://a.example"}},
         "Use an HTTPS server origin or an HTTP loopback origin without credentials, a path, query or fragment."},
    };
    for (const auto& c : cases) {
        FakeContext fake;
        for (const auto& [name, value] : c.environment) env_set(*fake, name, value);
        EXPECT_EQ(sign_in_missing_message(*fake), c.message);
    }
}

}  // namespace
}  // namespace quorvanel
