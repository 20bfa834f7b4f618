#include "watcher/release_manifest.hpp"

#include <gtest/gtest.h>

#include "base/pystr.hpp"
#include "base/version.hpp"
#include "support/ed25519_order.hpp"
#include "support/fake_context.hpp"
#include "support/standin_accounts.hpp"
#include "support/standin_client.hpp"
#include "support/temp_dir.hpp"

namespace quorvanel {
namespace {

using testing::StandinAnswer;

// ---- Signatures: minisign's own vectors ------------------------------------------------

struct Vectors {
    // The signed file, its signature in both forms, and the public key read from the same folder.
    std::string message;
    std::string signature;
    std::string legacy_signature;
    ReleasePublicKey key;
};

std::optional<Vectors> author_vectors(std::string& reason) {
    const std::string shared = testing::shared_fixtures_dir();
    const std::string folder = shared + "/minisign/minisign-author-vectors";
    // The folder is built before this check, but it is read only when the shared fixtures exist.
    if (shared.empty()) {
        reason = "the shared fixtures are absent";
        return std::nullopt;
    }
    Vectors vectors;
    vectors.message = testing::read_test_file(folder + "/test");
    vectors.signature = testing::read_test_file(folder + "/test.minisig");
    vectors.legacy_signature = testing::read_test_file(folder + "/test.legacy.minisig");
    auto key = parse_release_public_key(testing::read_test_file(folder + "/minisign.pub"));
    // Any empty file or an unparsable key counts as incomplete, so the test skips rather than
    // fails.
    if (vectors.message.empty() || vectors.signature.empty() || vectors.legacy_signature.empty() || !key) {
        reason = "the minisign vectors are incomplete in " + folder;
        return std::nullopt;
    }
    vectors.key = *key;
    return vectors;
}

std::string replace_line(const std::string& text, std::size_t index, const std::string& line) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    lines.at(index) = line;
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
}

// Returns line `index` without its line end. On the last line without an end, `find` gives npos
// and the rest of the text is taken.
std::string line_of(const std::string& text, std::size_t index) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < index; ++i) start = text.find('\n', start) + 1;
    return text.substr(start, text.find('\n', start) - start);
}

TEST(VerifyReleaseSignature, MinisignAuthorVectors) {
    std::string reason;
    const auto v = author_vectors(reason);
    if (!v) GTEST_SKIP() << reason;

    // `stranger` differs in both id and key. `same_id_other_key` shares the id but differs in one
    // key byte, so finding a key with the right id must not end the search.
    ReleasePublicKey stranger = v->key;
    stranger.key_id[0] ^= 0xFF;
    stranger.key[0] ^= 0xFF;
    ReleasePublicKey same_id_other_key = v->key;
    same_id_other_key.key[5] ^= 0x01;

    std::string crlf;
    // Turns every LF into CR LF.
    for (char c : v->signature) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    const std::string comment = line_of(v->signature, 2);
    // The global signature with the group order added to S: the equation
    // still holds, but a release signature has one form only.
    const std::string global_unreduced =
        testing::base64_encode(testing::ed25519_unreduced(testing::base64_decode(line_of(v->signature, 3))));

    struct Case {
        const char* name;
        std::string message;
        std::string signature;
        std::vector<ReleasePublicKey> keys;
        bool verified;
    };
    const Case cases[] = {
        {"prehashed signature", v->message, v->signature, {v->key}, true},
        {"CR LF line ends", v->message, crlf, {v->key}, true},
        {"the key listed second behind another", v->message, v->signature, {stranger, v->key}, true},
        {"a key with the same id tried first", v->message, v->signature, {same_id_other_key, v->key}, true},
        {"no final line end", v->message, v->signature.substr(0, v->signature.size() - 1), {v->key}, true},
        {"lines after the fourth are ignored", v->message, v->signature + "more\nlines\n", {v->key}, true},
        {"a valid legacy signature", v->message, v->legacy_signature, {v->key}, false},
        {"trusted comment altered", v->message, replace_line(v->signature, 2, comment + "x"), {v->key}, false},
        {"a blank after line 2's base64", v->message,
         replace_line(v->signature, 1, line_of(v->signature, 1) + " "), {v->key}, false},
        {"global signature of another comment", v->message,
         replace_line(v->signature, 3, line_of(v->legacy_signature, 3)), {v->key}, false},
        {"trusted comment prefix missing", v->message,
         replace_line(v->signature, 2, comment.substr(std::string("trusted comment: ").size())), {v->key}, false},
        {"global signature with the group order added to S", v->message,
         replace_line(v->signature, 3, global_unreduced), {v->key}, false},
        {"another message", v->message + "!", v->signature, {v->key}, false},
        {"unknown key", v->message, v->signature, {stranger}, false},
        {"no keys at all", v->message, v->signature, {}, false},
        {"three lines", v->message, line_of(v->signature, 0) + "\n" + line_of(v->signature, 1) + "\n" + comment,
         {v->key}, false},
        {"not UTF-8", v->message, replace_line(v->signature, 0, "untrusted \xff"), {v->key}, false},
        {"empty", v->message, "", {v->key}, false},
    };
    for (const Case& c : cases) {
        // The case name is printed on failure, since all cases share one check.
        EXPECT_EQ(verify_release_signature(c.message, c.signature, c.keys), c.verified) << c.name;
    }
}

// ---- Signatures made with this build's test key ------------------------------------------

TEST(VerifyReleaseSignature, BuildTestKeyThroughTheUpdateChannel) {
    QV_REQUIRE_STANDIN(standin);
    testing::FakeContext fake;
    const UpdateSettings settings = load_update_settings(*fake);
    if (settings.public_keys.empty()) GTEST_SKIP() << "this build has no release key (QV_RELEASE_KEY_1/_2 empty)";
    if (std::string(QV_RELEASE_TEST_SECRET_KEY).empty()) {
        GTEST_SKIP() << "this build names no test signing key (QV_RELEASE_TEST_SECRET_KEY)";
    }
    const std::string manifest =
        R"({"version": "0.15.0", "released_at": "2026-06-01T10:00:00Z", "min_supported": "0.14.0", "hook_set": 2, "files": {}})";
    // Both forms are published in turn. Only the prehashed form verifies, and one space added to
    // the body breaks even that.
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
        auto published = testing::publish_test_release(standin, manifest, "/client", {}, legacy);
        ASSERT_TRUE(published.has_value()) << "the stand-in could not sign (is minisign installed?)";
        // Limits of 65536 bytes for the manifest and 4096 for the signature, each with 5 as the
        // first argument.
        auto body = fetch_update_file(standin.url() + "/client/manifest.json", 5, 65536);
        auto signature = fetch_update_file(standin.url() + "/client/manifest.json.minisig", 5, 4096);
        ASSERT_TRUE(body.has_value()) << body.error().message;
        ASSERT_TRUE(signature.has_value()) << signature.error().message;
        EXPECT_EQ(*body, manifest);
        EXPECT_EQ(verify_release_signature(*body, *signature, settings.public_keys), !legacy);
        EXPECT_FALSE(verify_release_signature(*body + " ", *signature, settings.public_keys));
    }
}

// ---- The manifest ---------------------------------------------------------------------

constexpr const char* sha_lower = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A valid manifest with `member` set to `value`, or left out when `value` is empty. An empty
// `member` changes nothing. For example, ("hook_set", "true") yields ..."hook_set": true, ... with
// every other member as given.
std::string manifest_with(std::string_view member, std::string_view value) {
    std::string fields[][2] = {
        {"version", R"("0.15.0")"},
        {"released_at", R"("2026-06-01T10:00:00Z")"},
        {"min_supported", R"("0.14.0")"},
        {"hook_set", "2"},
        {"files", R"({"windows-x86_64": {"sha256": ")" + std::string(sha_lower) + R"(", "size": 10}})"},
    };
    std::string out = "{";
    for (auto& [key, text] : fields) {
        if (key == member && value.empty()) continue;
        // A separator goes before every member but the first, even when the first was left out.
        if (out.size() > 1) out += ", ";
        out += "\"" + key + "\": " + (key == member ? std::string(value) : text);
    }
    return out + "}";
}

TEST(ParseUpdateManifest, FieldRules) {
    // The unchanged manifest parses with every member as written.
    auto valid = parse_update_manifest(manifest_with("", ""));
    ASSERT_TRUE(valid.has_value());
    EXPECT_EQ(valid->version, "0.15.0");
    EXPECT_EQ(valid->released_at, "2026-06-01T10:00:00Z");
    EXPECT_EQ(valid->min_supported, "0.14.0");
    EXPECT_EQ(valid->hook_set, 2);
    EXPECT_EQ(valid->files, (std::vector<UpdateFile>{{"windows-x86_64", sha_lower, 10}}));

    struct Case {
        const char* member;
        const char* value;  // empty: the member is left out
        std::optional<std::int64_t> hook_set;  // none: invalid
    };
    // The `released_at` format is checked but not its ranges: month 13 and hour 99 pass, while
    // fractions, offsets, a blank separator or a bare number do not. `hook_set` takes booleans as
    // 1 and 0 and keeps negatives, but refuses strings and 2.0. An empty `files` object is valid.
    const Case cases[] = {
        {"released_at", R"("2026-13-45T99:99:99Z")", 2},
        {"released_at", R"("2026-06-01T10:00:00.5Z")", std::nullopt},
        {"released_at", R"("2026-06-01T10:00:00+00:00")", std::nullopt},
        {"released_at", R"("2026-06-01 10:00:00Z")", std::nullopt},
        {"released_at", R"("2026-06-01T10:00:0aZ")", std::nullopt},
        {"released_at", "20260601", std::nullopt},
        {"released_at", "", std::nullopt},
        {"hook_set", "true", 1},
        {"hook_set", "false", 0},
        {"hook_set", "-4", -4},
        {"hook_set", R"("2")", std::nullopt},
        {"hook_set", "2.0", std::nullopt},
        {"hook_set", "", std::nullopt},
        {"version", R"("0.014.0")", std::nullopt},
        {"version", R"("0.15")", std::nullopt},
        {"version", "15", std::nullopt},
        {"version", "", std::nullopt},
        {"min_supported", R"("v0.14.0")", std::nullopt},
        {"min_supported", "", std::nullopt},
        {"files", "[]", std::nullopt},
        {"files", "null", std::nullopt},
        {"files", "", std::nullopt},
        {"files", "{}", 2},
    };
    for (const Case& c : cases) {
        const auto parsed = parse_update_manifest(manifest_with(c.member, c.value));
        // The parsed `hook_set`, or none when the manifest is refused, is compared with the case.
        EXPECT_EQ(parsed ? std::optional<std::int64_t>(parsed->hook_set) : std::nullopt, c.hook_set)
            << c.member << " = " << (*c.value ? c.value : "<absent>");
    }
    // Non-objects, empty text, an unterminated object and invalid UTF-8 inside a string are all
    // refused.
    for (const char* text : {"[]", "\"0.15.0\"", "", "{\"version\": \"0.15.0\"", "{\"version\": \"0.15.\xff\"}"}) {
        EXPECT_FALSE(parse_update_manifest(text).has_value()) << text;
    }
    // A stray byte after a valid object makes the whole text invalid.
    EXPECT_FALSE(parse_update_manifest(manifest_with("", "") + "\xff").has_value());
}

TEST(ParseManifestFiles, BadEntriesDroppedOneByOne) {
    const std::string upper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
    // Of these entries only "a" and "b" are expected to survive. Hashes of the wrong length or
    // with non-hex characters, sizes of zero, negative, text, float, missing or too large to fit,
    // a numeric hash and a non-object entry are dropped.
    const std::string text = R"({
        "a": {"sha256": ")" + upper + R"(", "size": 5},
        "short": {"sha256": ")" + std::string(sha_lower).substr(1) + R"(", "size": 5},
        "long": {"sha256": ")" + std::string(sha_lower) + R"(0", "size": 5},
        "not-hex": {"sha256": ")" + std::string(sha_lower).substr(1) + R"(g", "size": 5},
        "zero": {"sha256": ")" + sha_lower + R"(", "size": 0},
        "negative": {"sha256": ")" + sha_lower + R"(", "size": -1},
        "text-size": {"sha256": ")" + sha_lower + R"(", "size": "5"},
        "float-size": {"sha256": ")" + sha_lower + R"(", "size": 5.0},
        "no-size": {"sha256": ")" + sha_lower + R"("},
        "sha-number": {"sha256": 12, "size": 5},
        "not-object": [")" + sha_lower + R"(", 5],
        "b": {"sha256": ")" + sha_lower + R"(", "size": true, "extra": 1},
        "huge": {"sha256": ")" + sha_lower + R"(", "size": 99999999999999999999}
    })";
    const auto files = parse_manifest_files(json_loads(text).value().as_object());
    // The uppercase hash is lowered, a size of true becomes 1, and the extra member of "b" is
    // ignored.
    EXPECT_EQ(files, (std::vector<UpdateFile>{{"a", ascii_lower(upper), 5}, {"b", sha_lower, 1}}));
}

// ---- Downloads -----------------------------------------------------------------------

TEST(FetchUpdateFile, LimitsStatusesAndTheRequestSent) {
    QV_REQUIRE_STANDIN(standin);
    StandinAnswer exact;
    exact.body_size = 65536;
    StandinAnswer over;
    over.body_size = 65537;
    ASSERT_TRUE(standin.script("/client/manifest.json", {exact, over}));
    ASSERT_TRUE(standin.script("/client/empty", {StandinAnswer::text(204, "", "text/plain")}));
    ASSERT_TRUE(standin.script("/client/zero", {StandinAnswer::text(200, "", "text/plain")}));

    auto body = fetch_update_file(standin.url() + "/client/manifest.json", 5, 65536);
    ASSERT_TRUE(body.has_value()) << body.error().message;
    EXPECT_EQ(body->size(), 65536u);
    body = fetch_update_file(standin.url() + "/client/manifest.json", 5, 65536);
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().kind, UpdateFetchError::Kind::TooLarge);

    // A 204 fails although empty, an unscripted path gives 404, and a 200 with an empty body is a
    // success.
    body = fetch_update_file(standin.url() + "/client/empty", 5, 100);
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().kind, UpdateFetchError::Kind::Failed);
    EXPECT_EQ(body.error().message, "HTTP 204");
    body = fetch_update_file(standin.url() + "/client/missing", 5, 100);
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().message, "HTTP 404");
    body = fetch_update_file(standin.url() + "/client/zero", 5, 100);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body, "");

    // The download carries the client's user agent and nothing of a service
    // request: no token, no client headers.
    const auto requests = standin.requests();
    ASSERT_FALSE(requests.empty());
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.header("User-Agent"), std::string("quorvanel-client/") + client_version);
        EXPECT_FALSE(request.header("Authorization").has_value());
        for (const std::string& name : request.header_names()) {
            // Lowering the name first makes the prefix check catch headers beginning "quorvanel-"
            // in any case.
            EXPECT_NE(ascii_lower(name).rfind("quorvanel-", 0), 0u) << name;
        }
    }
}

TEST(FetchUpdateFile, TimeOutRedirectsAndTheOriginRule) {
    QV_REQUIRE_STANDIN(standin);
    StandinAnswer late = StandinAnswer::text(200, "late", "text/plain");
    // The body waits 3 s against a 0.5 s limit, so the fetch times out.
    late.body_delay = 3;
    ASSERT_TRUE(standin.script("/client/slow", {late}));
    auto body = fetch_update_file(standin.url() + "/client/slow", 0.5, 100);
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().kind, UpdateFetchError::Kind::Failed);
    EXPECT_EQ(body.error().message, "timed out");

    // Another loopback origin passes the origin rule: the redirect is followed.
    ASSERT_TRUE(standin.script("/client/moved", {StandinAnswer::redirect(302, "{other}/client/here")}));
    ASSERT_TRUE(standin.script("/client/here", {StandinAnswer::text(200, "release", "text/plain")}));
    body = fetch_update_file(standin.url() + "/client/moved", 5, 100);
    ASSERT_TRUE(body.has_value()) << body.error().message;
    EXPECT_EQ(*body, "release");
    const auto requests = standin.requests();
    // Three requests in all: the slow path, the redirect and its target, the last sent to the
    // other listener.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].listener, "other");

    // Plain HTTP to another machine is refused, as a first address or as a
    // redirect target, before anything is sent there.
    ASSERT_TRUE(standin.script("/client/away", {StandinAnswer::redirect(302, "http://updates.invalid/x")}));
    // The redirect to plain HTTP on another host fails, and the direct cases below cover plain
    // HTTP, FTP, text that is no address, and an address carrying user info.
    body = fetch_update_file(standin.url() + "/client/away", 5, 100);
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().kind, UpdateFetchError::Kind::Failed);
    for (const char* address : {"http://updates.invalid/client/manifest.json", "ftp://127.0.0.1/x", "not a url",
                                "https://user@updates.invalid/x"}) {
        body = fetch_update_file(address, 5, 100);
        ASSERT_FALSE(body.has_value()) << address;
        EXPECT_EQ(body.error().kind, UpdateFetchError::Kind::Failed) << address;
    }
}

}  // namespace
}  // namespace quorvanel
