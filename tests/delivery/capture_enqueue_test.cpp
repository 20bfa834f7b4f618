#include "delivery/capture_enqueue.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/pypath.hpp"
#include "base/safe_files.hpp"
#include "delivery/capture_outbox.hpp"
#include "support/capture_records.hpp"
#include "support/fake_context.hpp"

namespace quorvanel {
namespace {

using testing::capture_member;
using testing::FakeContext;
using testing::matching_ack;
using testing::recorded_capture;

SignIn saved_sign_in(std::optional<std::string> device_id = "device-1") {
    SignIn sign_in;
    sign_in.url = "https://app.example";
    sign_in.token = "token-1";
    sign_in.workspace = "acme";
    sign_in.email = "dev@acme.example";
    sign_in.device_id = std::move(device_id);
    return sign_in;
}

SignIn environment_sign_in() {
    SignIn sign_in;
    sign_in.url = "https://app.example";
    sign_in.token = "env-token";
    return sign_in;
}

JsonValue delivery_target(JsonValue task_id = JsonValue("task-3")) {
    return JsonValue(json_object_from_entries({
        {"project_id", JsonValue("project-2")},
        {"task_id", std::move(task_id)},
        {"device_id", JsonValue("device-target")},
    }));
}

JsonObject local_part() {
    return json_object_from_entries({{"scope", JsonValue("scope")}, {"path", JsonValue("/s.jsonl")}});
}

std::vector<std::string> scope_members(const JsonValue& payload) {
    std::vector<std::string> keys;
    const JsonValue* capture = json_object_get(payload.as_object(), "capture");
    for (const JsonEntry& entry : json_object_get(capture->as_object(), "delivery_scope")->as_object()) {
        keys.push_back(entry.key);
    }
    return keys;
}

std::string stored_bytes(FakeContext& fake, const std::string& key) {
    auto bytes = read_file_safely(outbox_dir_path(fake.context()) + "/" + key + ".json");
    return bytes ? *bytes : std::string();
}

TEST(CaptureEnqueue, StampingAndTargetIdsGiveTheScopeInItsOrder) {
    JsonValue bare = recorded_capture();
    stamp_delivery_scope(bare, environment_sign_in());
    EXPECT_TRUE(scope_members(bare).empty());
    EXPECT_TRUE(json_values_equal(*json_object_get(capture_member(bare), "delivery_contract"), JsonValue(1)));
    fill_delivery_target_ids(bare, delivery_target(JsonValue()));
    EXPECT_EQ(scope_members(bare), (std::vector<std::string>{"project_id", "task_id", "device_id"}));
    EXPECT_TRUE(json_object_get(json_object_get(capture_member(bare), "delivery_scope")->as_object(), "task_id")
                    ->is_null());

    JsonValue full = recorded_capture();
    stamp_delivery_scope(full, saved_sign_in());
    EXPECT_EQ(scope_members(full), (std::vector<std::string>{"workspace", "account", "device_id"}));
    fill_delivery_target_ids(full, delivery_target());
    EXPECT_EQ(scope_members(full),
              (std::vector<std::string>{"workspace", "account", "device_id", "project_id", "task_id"}));
    EXPECT_EQ(json_dumps_compact(*json_object_get(capture_member(full), "delivery_scope")),
              "{\"workspace\": \"acme\", \"account\": \"dev@acme.example\", \"device_id\": \"device-target\", "
              "\"project_id\": \"project-2\", \"task_id\": \"task-3\"}");

    JsonValue no_device = recorded_capture();
    stamp_delivery_scope(no_device, saved_sign_in(std::nullopt));
    fill_delivery_target_ids(no_device, delivery_target());
    EXPECT_EQ(scope_members(no_device),
              (std::vector<std::string>{"workspace", "account", "project_id", "task_id", "device_id"}));
}

TEST(CaptureEnqueue, TheSameRecordTwiceKeepsOneEntryAndWhatDeliveryStored) {
    FakeContext fake;
    JsonValue payload = recorded_capture();
    stamp_delivery_scope(payload, saved_sign_in());
    fill_delivery_target_ids(payload, delivery_target());
    const JsonValue before = payload;

    auto key = enqueue_capture(fake.context(), saved_sign_in(), payload, local_part());
    ASSERT_TRUE(key.has_value()) << key.error().message;
    EXPECT_TRUE(json_text_equal(payload, before));
    auto stored = read_outbox_entry(fake.context(), *key);
    ASSERT_TRUE(stored.has_value() && stored->has_value());
    EXPECT_EQ((*stored)->attempts, 0);
    EXPECT_EQ((*stored)->retry_at, 0.0);
    EXPECT_FALSE((*stored)->ack);
    EXPECT_FALSE((*stored)->error);

    // Delivery acknowledged it meanwhile.
    CaptureOutboxEntry delivered = **stored;
    delivered.attempts = 2;
    delivered.ack = matching_ack(delivered.payload);
    ASSERT_TRUE(write_outbox_entry(fake.context(), delivered).has_value());
    const std::string bytes = stored_bytes(fake, *key);

    JsonObject other_local = local_part();
    json_object_insert(other_local, "covered_through", JsonValue(9));
    auto again = enqueue_capture(fake.context(), saved_sign_in(), payload, other_local);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *key);
    EXPECT_EQ(stored_bytes(fake, *key), bytes);
    EXPECT_EQ(list_outbox_entries(fake.context())->size(), 1u);
}

TEST(CaptureEnqueue, ADifferentRecordForTheRangeIsAConflict) {
    FakeContext fake;
    const JsonValue payload = recorded_capture("session-1", 1, 2, 1);
    auto key = enqueue_capture(fake.context(), saved_sign_in(), payload, local_part());
    ASSERT_TRUE(key.has_value());
    const std::string bytes = stored_bytes(fake, *key);

    const JsonValue other = recorded_capture("session-1", 1, 2, 2);
    auto conflict = enqueue_capture(fake.context(), saved_sign_in(), other, local_part());
    ASSERT_FALSE(conflict.has_value());
    EXPECT_EQ(conflict.error().kind, CommandErrorKind::ClientError);
    EXPECT_EQ(conflict.error().message, outbox_conflict_text);
    EXPECT_EQ(stored_bytes(fake, *key), bytes);
}

TEST(CaptureEnqueue, CredentialDigestRule) {
    JsonValue with_device = recorded_capture();
    stamp_delivery_scope(with_device, saved_sign_in());
    JsonValue without_device = recorded_capture();
    stamp_delivery_scope(without_device, saved_sign_in(std::nullopt));
    JsonValue unstamped = recorded_capture();
    struct Case {
        const char* name;
        SignIn sign_in;
        const JsonValue& payload;
        bool bound;
    };
    const Case cases[] = {
        {"an environment sign-in is always bound to its token", environment_sign_in(), with_device, true},
        {"a scope that names the device", saved_sign_in(), with_device, false},
        {"a scope without the device", saved_sign_in(std::nullopt), without_device, true},
        {"a record without delivery contract", saved_sign_in(), unstamped, false},
    };
    for (const Case& c : cases) {
        FakeContext fake;
        auto key = enqueue_capture(fake.context(), c.sign_in, c.payload, local_part());
        ASSERT_TRUE(key.has_value()) << c.name;
        auto entry = read_outbox_entry(fake.context(), *key);
        ASSERT_TRUE(entry.has_value() && entry->has_value()) << c.name;
        if (c.bound) {
            EXPECT_EQ((*entry)->credential_digest, sha256_hex(c.sign_in.token)) << c.name;
        } else {
            EXPECT_FALSE((*entry)->credential_digest) << c.name;
        }
    }
}

TEST(CaptureEnqueue, RepositoryIsStoredAsItsIdentity) {
    FakeContext fake;
    JsonValue payload = recorded_capture();
    json_object_insert(capture_member(payload), "repository",
                       JsonValue("https://dev:secret@GitHub.com/Acme/Widgets.git"));
    auto key = enqueue_capture(fake.context(), saved_sign_in(), payload, local_part());
    ASSERT_TRUE(key.has_value());
    const std::string bytes = stored_bytes(fake, *key);
    EXPECT_EQ(bytes.find("secret"), std::string::npos);
    auto entry = read_outbox_entry(fake.context(), *key);
    EXPECT_EQ(json_object_get(capture_member((*entry)->payload), "repository")->as_string(),
              "github.com/acme/widgets");
}

TEST(CaptureEnqueue, UnusableRecordsAreRefusedBeforeAnyLockOrWrite) {
    JsonValue bad_repository = recorded_capture();
    json_object_insert(capture_member(bad_repository), "repository", JsonValue("not a repository"));
    JsonValue failed = recorded_capture();
    json_object_insert(capture_member(failed), "status", JsonValue("failed"));
    SignIn bad_origin = saved_sign_in();
    bad_origin.url = "ftp://app.example";
    struct Case {
        const char* name;
        SignIn sign_in;
        const JsonValue& payload;
    };
    const Case cases[] = {
        {"an unparsable repository address", saved_sign_in(), bad_repository},
        {"a capture without identity", saved_sign_in(), failed},
        {"a server url that is no origin", bad_origin, recorded_capture()},
    };
    for (const Case& c : cases) {
        FakeContext fake;
        auto key = enqueue_capture(fake.context(), c.sign_in, c.payload, local_part());
        ASSERT_FALSE(key.has_value()) << c.name;
        EXPECT_EQ(key.error().message, outbox_unreadable_text) << c.name;
        EXPECT_FALSE(path_exists(fake.state_path("locks"))) << c.name;
        EXPECT_FALSE(path_exists(outbox_dir_path(fake.context()))) << c.name;
    }
}

}  // namespace
}  // namespace quorvanel
