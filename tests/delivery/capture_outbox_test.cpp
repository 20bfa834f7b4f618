/*
 * Tests the capture outbox, which keeps each pending delivery as a JSON file named by its
 * 64-hex-digit key in the outbox folder, and reads, lists, orders and removes those files.
 * make_entry builds a valid entry and derives its key. stored_document writes an entry through the
 * outbox and loads the file back as an object, so a case can edit members and write the bytes back
 * raw, past the writer's checks. Every refusal is expected as a ClientError carrying
 * outbox_unreadable_text. A FakeContext gives each test its own folder.
 */
#include "delivery/capture_outbox.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/safe_files.hpp"
#include "support/capture_records.hpp"
#include "support/fake_context.hpp"

namespace quorvanel {
namespace {

using testing::FakeContext;
using testing::matching_ack;
using testing::recorded_capture;

// The key is set from the finished entry. Callers that later change members feeding the key
// (credential digest, workspace, account, session or turns) must recompute it, as the tests below
// do.
CaptureOutboxEntry make_entry(std::string session_id = "session-1", std::int64_t first_turn = 1,
                              std::int64_t last_turn = 2, std::string scope = "scope-a") {
    CaptureOutboxEntry entry;
    entry.url = "https://app.example";
    entry.workspace = "acme";
    entry.account = "dev@acme.example";
    entry.payload = recorded_capture(std::move(session_id), first_turn, last_turn);
    entry.local = JsonValue(json_object_from_entries({
        {"scope", JsonValue(std::move(scope))},
        {"path", JsonValue("/work/session.jsonl")},
        {"covered_through", JsonValue(last_turn)},
        {"actions", JsonValue(JsonArray())},
    }));
    // Dereferenced unchecked, so this helper assumes outbox_key accepts the entry it has just
    // built.
    entry.key = *outbox_key(entry);
    return entry;
}

std::string entry_path(FakeContext& fake, const std::string& key) {
    // An entry's file sits directly in the outbox folder as <key>.json.
    return outbox_dir_path(fake.context()) + "/" + key + ".json";
}

void write_raw(const std::string& path, const std::string& bytes) {
    // The bytes go to disk untouched by any outbox check, so files the writer would never produce
    // can be planted.
    ASSERT_TRUE(write_file_atomic(path, bytes).has_value()) << path;
}

void write_document(FakeContext& fake, const std::string& key, const JsonValue& document) {
    write_raw(entry_path(fake, key), json_dumps_to_string(document, false, true));
}

// The entry as its file holds it, for tests that edit the file.
JsonObject stored_document(FakeContext& fake, const CaptureOutboxEntry& entry) {
    // Going through write_outbox_entry gives exactly the writer's layout. The loaded object keeps
    // member order, so edits keep the rest in place.
    EXPECT_TRUE(write_outbox_entry(fake.context(), entry).has_value());
    auto text = read_file_safely(entry_path(fake, entry.key));
    return json_loads(*text)->as_object();
}

// Every refusal in these tests, whether of a key, a read, a listing or a removal, must be this
// exact kind and message.
bool is_unreadable(const CommandError& error) {
    return error.kind == CommandErrorKind::ClientError && error.message == outbox_unreadable_text;
}

TEST(CaptureOutbox, WriteThenReadGivesTheSameEntry) {
    FakeContext fake;
    CaptureOutboxEntry entry = make_entry();
    entry.credential_digest = sha256_hex("token-1");
    entry.ack = matching_ack(entry.payload);
    // Recomputed because credential_digest is part of the key. Ack, attempts, retry_at and error
    // are not, as the next test shows.
    entry.key = *outbox_key(entry);
    entry.attempts = 3;
    entry.retry_at = 1700000000.25;
    entry.error = "http_503";
    ASSERT_TRUE(write_outbox_entry(fake.context(), entry).has_value());

    auto read = read_outbox_entry(fake.context(), entry.key);
    ASSERT_TRUE(read.has_value());
    ASSERT_TRUE(read->has_value());
    const CaptureOutboxEntry& back = **read;
    EXPECT_EQ(back.key, entry.key);
    EXPECT_EQ(back.url, entry.url);
    EXPECT_EQ(back.workspace, entry.workspace);
    EXPECT_EQ(back.account, entry.account);
    EXPECT_EQ(back.credential_digest, entry.credential_digest);
    EXPECT_TRUE(json_text_equal(back.payload, entry.payload));
    EXPECT_TRUE(json_text_equal(back.local, entry.local));
    ASSERT_TRUE(back.ack);
    EXPECT_TRUE(json_text_equal(*back.ack, *entry.ack));
    EXPECT_EQ(back.attempts, 3);
    // Exact float equality holds because .25 is exact in binary, so the value must survive writing
    // and reading bit for bit.
    EXPECT_EQ(back.retry_at, 1700000000.25);
    EXPECT_EQ(back.error, entry.error);
}

TEST(CaptureOutbox, ANewEntryIsWrittenWithTwelveMembersInOrder) {
    FakeContext fake;
    const CaptureOutboxEntry entry = make_entry();
    ASSERT_TRUE(write_outbox_entry(fake.context(), entry).has_value());
    const std::string text = *read_file_safely(entry_path(fake, entry.key));
    const JsonObject document = json_loads(text)->as_object();
    std::vector<std::string> keys;
    for (const JsonEntry& member : document) keys.push_back(member.key);
    // Member order is fixed on writing, and all twelve members appear even when empty: ack as
    // null, retry_at as 0.
    EXPECT_EQ(keys, (std::vector<std::string>{"format", "key", "url", "workspace", "account", "credential_digest",
                                              "payload", "local", "ack", "attempts", "retry_at", "error"}));
    // A retry time of zero is still written as a float (0.0), and the file is indented two spaces
    // per level.
    EXPECT_NE(text.find("\n  \"retry_at\": 0.0,\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n  \"ack\": null,\n"), std::string::npos) << text;
    // The file ends at the closing brace, with no trailing newline.
    EXPECT_EQ(text.back(), '}');
}

TEST(CaptureOutbox, KeyIsTheDigestOfTheSignInAndTheTurnRange) {
    CaptureOutboxEntry entry = make_entry("sessión-1", 1, 2);
    const std::string expected = sha256_hex(
        "{\"url\": \"https://app.example\", \"workspace\": \"acme\", \"account\": \"dev@acme.example\", "
        "\"credential_digest\": null, \"agent\": \"claude_code\", \"session_id\": \"sessión-1\", "
        "\"first_turn\": 1, \"last_turn\": 2}");
    EXPECT_EQ(*outbox_key(entry), expected);

    // Delivery state and local bookkeeping do not move the key.
    entry.attempts = 4;
    entry.error = "network";
    json_object_insert(entry.local.as_object(), "covered_through", JsonValue(9));
    EXPECT_EQ(*outbox_key(entry), expected);

    // Each change leaves no usable sign-in or identity: an empty url, workspace or account, a
    // local that is not an object, or a failed capture. Each makes key derivation fail.
    const std::function<void(CaptureOutboxEntry&)> unusable[] = {
        [](CaptureOutboxEntry& e) { e.url.clear(); },
        [](CaptureOutboxEntry& e) { e.local = JsonValue(JsonArray()); },
        [](CaptureOutboxEntry& e) { e.workspace = ""; },
        [](CaptureOutboxEntry& e) { e.account = ""; },
        [](CaptureOutboxEntry& e) {
            json_object_insert(testing::capture_member(e.payload), "status", JsonValue("failed"));
        },
    };
    for (const auto& change : unusable) {
        CaptureOutboxEntry broken = make_entry();
        change(broken);
        auto key = outbox_key(broken);
        ASSERT_FALSE(key.has_value());
        EXPECT_TRUE(is_unreadable(key.error()));
    }
}

TEST(CaptureOutbox, ReadingIsStrict) {
    struct Case {
        const char* name;
        std::function<void(JsonObject&)> change;
        bool readable;
    };
    // Members beyond the twelve are ignored, but a format that is not the integer 1 is refused.
    // retry_at takes integer 0 and true but not text, negatives, NaN or infinity. attempts must be
    // a non-negative integer that fits in 64 bits. error must be a known code. A changed url or
    // turn range yields a key unlike the file name, so the read refuses it.
    const Case cases[] = {
        {"unchanged", [](JsonObject&) {}, true},
        {"members beyond the twelve are ignored",
         [](JsonObject& d) { json_object_insert(d, "note", JsonValue("x")); }, true},
        {"format 1.0", [](JsonObject& d) { json_object_insert(d, "format", JsonValue(1.0)); }, false},
        {"format true", [](JsonObject& d) { json_object_insert(d, "format", JsonValue(true)); }, false},
        {"format \"1\"", [](JsonObject& d) { json_object_insert(d, "format", JsonValue("1")); }, false},
        {"a key member unlike the file name",
         [](JsonObject& d) { json_object_insert(d, "key", JsonValue(std::string(64, 'a'))); }, false},
        {"another url, so another key",
         [](JsonObject& d) { json_object_insert(d, "url", JsonValue("https://other.example")); }, false},
        {"another turn range, so another key",
         [](JsonObject& d) {
             json_object_insert(json_object_get_mut(json_object_get_mut(d, "payload")->as_object(), "capture")
                                    ->as_object(),
                                "last_turn", JsonValue(5));
         },
         false},
        {"an empty workspace", [](JsonObject& d) { json_object_insert(d, "workspace", JsonValue("")); }, false},
        {"workspace missing", [](JsonObject& d) { json_object_remove(d, "workspace"); }, false},
        {"a null digest without account", [](JsonObject& d) { json_object_insert(d, "account", JsonValue()); },
         false},
        {"retry_at infinite",
         [](JsonObject& d) {
             json_object_insert(d, "retry_at", JsonValue(std::numeric_limits<double>::infinity()));
         },
         false},
        {"retry_at NaN",
         [](JsonObject& d) { json_object_insert(d, "retry_at", JsonValue(std::nan(""))); }, false},
        {"retry_at negative", [](JsonObject& d) { json_object_insert(d, "retry_at", JsonValue(-1.0)); }, false},
        {"retry_at a text", [](JsonObject& d) { json_object_insert(d, "retry_at", JsonValue("0")); }, false},
        {"retry_at the integer 0", [](JsonObject& d) { json_object_insert(d, "retry_at", JsonValue(0)); }, true},
        {"retry_at true", [](JsonObject& d) { json_object_insert(d, "retry_at", JsonValue(true)); }, true},
        {"attempts 1.0", [](JsonObject& d) { json_object_insert(d, "attempts", JsonValue(1.0)); }, false},
        {"attempts negative", [](JsonObject& d) { json_object_insert(d, "attempts", JsonValue(-1)); }, false},
        {"attempts beyond 64 bits",
         [](JsonObject& d) { json_object_insert(d, "attempts", JsonValue::big_int("9223372036854775808")); }, false},
        {"error missing", [](JsonObject& d) { json_object_remove(d, "error"); }, false},
        {"error http_404", [](JsonObject& d) { json_object_insert(d, "error", JsonValue("http_404")); }, true},
        {"error http_4040", [](JsonObject& d) { json_object_insert(d, "error", JsonValue("http_4040")); }, false},
        {"error unknown word", [](JsonObject& d) { json_object_insert(d, "error", JsonValue("teapot")); }, false},
        {"ack that does not answer the payload",
         [](JsonObject& d) { json_object_insert(d, "ack", JsonValue(JsonObject())); }, false},
        {"payload missing", [](JsonObject& d) { json_object_remove(d, "payload"); }, false},
        {"local not an object", [](JsonObject& d) { json_object_insert(d, "local", JsonValue(JsonArray())); },
         false},
    };
    for (const Case& c : cases) {
        FakeContext fake;
        const CaptureOutboxEntry entry = make_entry();
        JsonObject document = stored_document(fake, entry);
        c.change(document);
        write_document(fake, entry.key, JsonValue(std::move(document)));
        auto read = read_outbox_entry(fake.context(), entry.key);
        if (c.readable) {
            EXPECT_TRUE(read.has_value() && read->has_value()) << c.name;
        } else {
            // A refused read is an error, never an empty result. An empty result means only that
            // no file exists, as the missing-file test below shows.
            ASSERT_FALSE(read.has_value()) << c.name;
            EXPECT_TRUE(is_unreadable(read.error())) << c.name;
        }
    }
}

TEST(CaptureOutbox, RetryTimeWrittenAsIntegerOrBooleanReadsAsFloat) {
    FakeContext fake;
    const CaptureOutboxEntry entry = make_entry();
    JsonObject document = stored_document(fake, entry);
    json_object_insert(document, "retry_at", JsonValue(true));
    write_document(fake, entry.key, JsonValue(std::move(document)));
    // true reads back as 1.0, so a retry time is always a double once read, however it was
    // written.
    EXPECT_EQ((*read_outbox_entry(fake.context(), entry.key))->retry_at, 1.0);
}

TEST(CaptureOutbox, CredentialDigestRules) {
    struct Case {
        const char* name;
        std::optional<std::string> workspace, account, digest;
        bool readable;
    };
    const std::string digest = sha256_hex("token");
    std::string upper = digest;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    // The digest alone is enough without workspace or account. Without a digest, both must be
    // present. A digest must be lower-case and full length.
    const Case cases[] = {
        {"digest without workspace and account", std::nullopt, std::nullopt, digest, true},
        {"no digest, workspace and account", "acme", "dev@acme.example", std::nullopt, true},
        {"no digest, no account", "acme", std::nullopt, std::nullopt, false},
        {"an upper-case digest", "acme", "dev@acme.example", upper, false},
        {"a short digest", "acme", "dev@acme.example", digest.substr(1), false},
    };
    for (const Case& c : cases) {
        FakeContext fake;
        CaptureOutboxEntry entry = make_entry();
        entry.workspace = c.workspace;
        entry.account = c.account;
        entry.credential_digest = c.digest;
        entry.key = *outbox_key(entry);
        // Writing succeeds in every case, even for the digests that reading then refuses, so these
        // rules bite only when reading.
        ASSERT_TRUE(write_outbox_entry(fake.context(), entry).has_value());
        auto read = read_outbox_entry(fake.context(), entry.key);
        EXPECT_EQ(read.has_value() && read->has_value(), c.readable) << c.name;
    }
}

TEST(CaptureOutbox, ReadingMissingOrMalformedFiles) {
    FakeContext fake;
    const CaptureOutboxEntry entry = make_entry();
    // A well-formed key with no file gives success holding nothing, not an error.
    auto missing = read_outbox_entry(fake.context(), entry.key);
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(missing->has_value());

    // Each bad key is 64 characters except the first, so the 63-character one fails on length
    // while the upper-case and "../" ones fail on their characters.
    for (const std::string& bad_key : {std::string(63, 'a'), std::string(64, 'A'), std::string("../") + std::string(61, 'a')}) {
        auto read = read_outbox_entry(fake.context(), bad_key);
        ASSERT_FALSE(read.has_value());
        EXPECT_TRUE(is_unreadable(read.error()));
    }
    // Truncated JSON, a top-level array and bytes that are not UTF-8 are all refused as
    // unreadable.
    for (const std::string& content : {std::string("{\"format\": 1"), std::string("[]"), std::string("\xff\xfe")}) {
        write_raw(entry_path(fake, entry.key), content);
        auto read = read_outbox_entry(fake.context(), entry.key);
        ASSERT_FALSE(read.has_value()) << content;
        EXPECT_TRUE(is_unreadable(read.error()));
    }
}

TEST(CaptureOutbox, ListingGivesEveryEntryInKeyOrder) {
    FakeContext fake;
    auto empty = list_outbox_entries(fake.context());
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());

    std::vector<std::string> keys;
    for (int first : {1, 3, 5}) {
        const CaptureOutboxEntry entry = make_entry("session-1", first, first + 1);
        ASSERT_TRUE(write_outbox_entry(fake.context(), entry).has_value());
        keys.push_back(entry.key);
    }
    // A write in progress, or left by a crash, is no entry.
    write_raw(outbox_dir_path(fake.context()) + "/." + keys[0] + "-0123456789abcdef0123456789abcdef.tmp", "{");
    // Listing order is by key as text, so sorting the written keys gives the expected order.
    std::sort(keys.begin(), keys.end());
    auto listed = list_outbox_entries(fake.context());
    ASSERT_TRUE(listed.has_value());
    std::vector<std::string> listed_keys;
    for (const auto& entry : *listed) listed_keys.push_back(entry.key);
    EXPECT_EQ(listed_keys, keys);
}

TEST(CaptureOutbox, AFolderOfLeftoversListsEmpty) {
    FakeContext fake;
    // Even with an empty leftover present the listing succeeds, holding nothing.
    write_raw(outbox_dir_path(fake.context()) + "/." + std::string(64, 'b') + "-0123.tmp", "");
    auto listed = list_outbox_entries(fake.context());
    ASSERT_TRUE(listed.has_value());
    EXPECT_TRUE(listed->empty());
}

TEST(CaptureOutbox, AnythingForeignInTheFolderStopsTheListing) {
    // Any stray stops the whole listing: a foreign name, an upper-case hex name, a directory named
    // like an entry, or an entry file that does not parse. The listing does not skip the stray and
    // go on.
    const std::function<void(FakeContext&, const std::string&)> strays[] = {
        [](FakeContext& f, const std::string&) { write_raw(outbox_dir_path(f.context()) + "/notes.txt", "x"); },
        // Upper-case hex digits (another key than the entry's, since names
        // that differ in case alone are one file on Windows).
        [](FakeContext& f, const std::string&) {
            write_raw(outbox_dir_path(f.context()) + "/" + std::string(64, 'E') + ".json", "{}");
        },
        [](FakeContext& f, const std::string&) {
            ASSERT_TRUE(open_private_dir(outbox_dir_path(f.context()) + "/" + std::string(64, 'c') + ".json",
                                         DirCreation::CreateMissing, DirRule::Private)
                            .has_value());
        },
        [](FakeContext& f, const std::string&) {
            write_raw(outbox_dir_path(f.context()) + "/" + std::string(64, 'd') + ".json", "not json");
        },
    };
    for (const auto& stray : strays) {
        FakeContext fake;
        const CaptureOutboxEntry entry = make_entry();
        ASSERT_TRUE(write_outbox_entry(fake.context(), entry).has_value());
        stray(fake, entry.key);
        auto listed = list_outbox_entries(fake.context());
        ASSERT_FALSE(listed.has_value());
        EXPECT_TRUE(is_unreadable(listed.error()));
        // Nothing was touched: the good entry is still there to read.
        EXPECT_TRUE(read_outbox_entry(fake.context(), entry.key)->has_value());
    }
}

TEST(CaptureOutbox, DeliveryOrderIsScopeAgentSessionAndFirstTurnAsNumber) {
    std::vector<CaptureOutboxEntry> entries = {
        make_entry("session-1", 10, 11, "scope-b"), make_entry("session-1", 10, 11, "scope-a"),
        make_entry("session-1", 2, 3, "scope-a"),   make_entry("session-0", 30, 31, "scope-a"),
    };
    // Scope, from the entry's local record, sorts first. Session then comes before turns, so
    // session-0 at turn 30 leads scope-a. First turns compare as numbers, so 2 precedes 10,
    // although "10" < "2" as text.
    std::stable_sort(entries.begin(), entries.end(), outbox_delivery_order);
    std::vector<std::pair<std::string, std::int64_t>> order;
    for (const auto& entry : entries) order.emplace_back(outbox_order_key(entry).scope, outbox_order_key(entry).first_turn);
    EXPECT_EQ(order, (std::vector<std::pair<std::string, std::int64_t>>{
                         {"scope-a", 30}, {"scope-a", 2}, {"scope-a", 10}, {"scope-b", 10}}));
    EXPECT_EQ(outbox_order_key(entries[0]).session_id, "session-0");
}

TEST(CaptureOutbox, RemovalDeletesTheCompletedEntryAndItsLeftovers) {
    FakeContext fake;
    CaptureOutboxEntry entry = make_entry();
    entry.ack = matching_ack(entry.payload);
    ASSERT_TRUE(write_outbox_entry(fake.context(), entry).has_value());
    const CaptureOutboxEntry other = make_entry("session-2");
    ASSERT_TRUE(write_outbox_entry(fake.context(), other).has_value());
    const std::string dir = outbox_dir_path(fake.context());
    write_raw(dir + "/." + entry.key + "-00112233445566778899aabbccddeeff.tmp", "{");
    write_raw(dir + "/." + other.key + "-00112233445566778899aabbccddeeff.tmp", "{");

    // Removal deletes the entry file and every .tmp leftover carrying its key. The other entry's
    // file and leftover keep a different key and must survive.
    ASSERT_TRUE(remove_outbox_entry(fake.context(), entry).has_value());
    EXPECT_FALSE(read_outbox_entry(fake.context(), entry.key)->has_value());
    EXPECT_EQ(read_file_safely(dir + "/." + entry.key + "-00112233445566778899aabbccddeeff.tmp").error().kind,
              FileErrorKind::NotFound);
    // Another entry and its write in progress are left alone.
    EXPECT_TRUE(read_outbox_entry(fake.context(), other.key)->has_value());
    EXPECT_TRUE(read_file_safely(dir + "/." + other.key + "-00112233445566778899aabbccddeeff.tmp").has_value());

    // Removed again (its file gone): the sweep still runs and succeeds.
    write_raw(dir + "/." + entry.key + "-ffeeddccbbaa99887766554433221100.tmp", "{");
    // The entry file is already gone, yet removal still succeeds and still clears the new
    // leftover.
    ASSERT_TRUE(remove_outbox_entry(fake.context(), entry).has_value());
    EXPECT_EQ(read_file_safely(dir + "/." + entry.key + "-ffeeddccbbaa99887766554433221100.tmp").error().kind,
              FileErrorKind::NotFound);
}

TEST(CaptureOutbox, RemovalRefusesAnEntryThatChangedOrIsNotAcknowledged) {
    FakeContext fake;
    CaptureOutboxEntry entry = make_entry();
    entry.ack = matching_ack(entry.payload);
    ASSERT_TRUE(write_outbox_entry(fake.context(), entry).has_value());

    // Three variants of the stored entry: a changed ack id, a payload whose members are reordered,
    // and one with no ack at all.
    CaptureOutboxEntry other_ack = entry;
    json_object_insert(json_object_get_mut(other_ack.ack->as_object(), "capture")->as_object(), "id",
                       JsonValue("cap-2"));
    CaptureOutboxEntry reordered = entry;
    // The same members in another order are another record as text.
    JsonObject& capture = testing::capture_member(reordered.payload);
    const JsonValue status = *json_object_remove(capture, "status");
    // Removing and reinserting status moves it to the end of the object, changing the payload's
    // text but not its values.
    json_object_insert(capture, "status", status);
    CaptureOutboxEntry unacknowledged = entry;
    unacknowledged.ack.reset();

    for (const CaptureOutboxEntry* changed : {&other_ack, &reordered, &unacknowledged}) {
        // The stored entry no longer matches or lacks an ack, so removal is refused and the file
        // must remain for the next variant.
        auto removed = remove_outbox_entry(fake.context(), *changed);
        ASSERT_FALSE(removed.has_value());
        EXPECT_TRUE(is_unreadable(removed.error()));
        EXPECT_TRUE(read_outbox_entry(fake.context(), entry.key)->has_value());
    }
    // Acks compare as values: member order does not matter there.
    CaptureOutboxEntry same_ack = entry;
    JsonObject& echo = json_object_get_mut(same_ack.ack->as_object(), "capture")->as_object();
    const JsonValue id = *json_object_remove(echo, "id");
    json_object_insert(echo, "id", id);
    // Here only the ack's member order differs. Acks compare by value, so this removal succeeds,
    // while payloads compare by text.
    EXPECT_TRUE(remove_outbox_entry(fake.context(), same_ack).has_value());
}

TEST(CaptureOutbox, DeliveryErrorCodes) {
    // Valid codes are fixed words or "http_" followed by exactly three digits from 100 to 599.
    // Case, trailing spaces and extra or missing digits all fail.
    for (const char* code : {"network", "not_signed_in", "capture_disabled", "capture_boundary", "invalid_response",
                             "unsafe_repository", "http_100", "http_404", "http_599"}) {
        EXPECT_TRUE(is_valid_delivery_error(code)) << code;
    }
    for (const char* code : {"", "http_", "http_099", "http_600", "http_4040", "http_40", "http_4x4", "HTTP_404",
                             "network ", "timeout"}) {
        EXPECT_FALSE(is_valid_delivery_error(code)) << code;
    }
}

TEST(CaptureOutbox, JsonTextEqualityIsByTheText) {
    const JsonValue a = json_loads("{\"a\": 1, \"b\": [\"é\"]}").value();
    EXPECT_TRUE(json_text_equal(a, json_loads("{\"a\":1,\"b\":[\"\\u00e9\"]}").value()));
    // Member order and 1 versus 1.0 change the serialized text, so both count as unequal.
    EXPECT_FALSE(json_text_equal(a, json_loads("{\"b\": [\"é\"], \"a\": 1}").value()));
    EXPECT_FALSE(json_text_equal(a, json_loads("{\"a\": 1.0, \"b\": [\"é\"]}").value()));
}

}  // namespace
}  // namespace quorvanel
