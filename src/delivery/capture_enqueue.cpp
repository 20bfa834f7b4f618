/*
 * Turns a finished capture record into a stored outbox entry. stamp_delivery_scope and then
 * fill_delivery_target_ids write the `delivery_contract` and `delivery_scope` members the service
 * must echo. enqueue_capture copies the record, replaces a text `repository` with its parsed
 * identity, and binds the copy to the sign-in's normalised origin, workspace, account and, when
 * needed, a digest of its token. It then writes the copy under the entry's lock. Because
 * outbox_key hashes that binding with the capture identity, running the same extraction again
 * reaches the same file.
 */
#include "delivery/capture_enqueue.hpp"

#include <optional>

#include "base/crypto.hpp"
#include "delivery/capture_outbox.hpp"
#include "service/identity.hpp"
#include "service/origins.hpp"

namespace quorvanel {

namespace {

// Requires `payload` to be an object whose `capture` member is an object, as the callers'
// contracts state; the member found is dereferenced directly.
JsonObject& capture_object(JsonValue& payload) {
    return json_object_get_mut(payload.as_object(), "capture")->as_object();
}

// Whether the entry must be bound to the sign-in's very token: a sign-in
// that does not name its workspace and account, or a record whose scope
// names no device, could otherwise be delivered by another credential.
bool needs_credential_digest(const SignIn& sign_in, const JsonValue& payload) {
    if (!sign_in.workspace || !sign_in.email) return true;
    const JsonValue* capture = payload.is_object() ? json_object_get(payload.as_object(), "capture") : nullptr;
    // A capture never stamped (no `delivery_contract`) needs no digest once the sign-in names
    // workspace and account. A stamped one needs it unless its scope holds a `device_id` member,
    // even a null one.
    if (capture == nullptr || !capture->is_object()) return false;
    if (json_object_get(capture->as_object(), "delivery_contract") == nullptr) return false;
    const JsonValue* scope = json_object_get(capture->as_object(), "delivery_scope");
    return scope == nullptr || !scope->is_object() || json_object_get(scope->as_object(), "device_id") == nullptr;
}

}  // namespace

void stamp_delivery_scope(JsonValue& payload, const SignIn& sign_in) {
    JsonObject& capture = capture_object(payload);
    json_object_insert(capture, "delivery_contract", JsonValue(1));
    DeliveryScope scope;
    if (sign_in.workspace) json_object_insert(scope, "workspace", JsonValue(*sign_in.workspace));
    if (sign_in.email) json_object_insert(scope, "account", JsonValue(*sign_in.email));
    if (sign_in.device_id) json_object_insert(scope, "device_id", JsonValue(*sign_in.device_id));
    json_object_insert(capture, "delivery_scope", JsonValue(std::move(scope)));
}

void fill_delivery_target_ids(JsonValue& payload, const JsonValue& delivery_target) {
    DeliveryScope& scope = json_object_get_mut(capture_object(payload), "delivery_scope")->as_object();
    // Each of the three names is overwritten, and a name the target lacks becomes null, so a
    // device id stamped from the sign-in turns null when the target has none. `delivery_target`
    // must be an object.
    for (std::string_view name : {"project_id", "task_id", "device_id"}) {
        const JsonValue* value = json_object_get(delivery_target.as_object(), name);
        json_object_insert(scope, name, value != nullptr ? *value : JsonValue());
    }
}

Expected<std::string, CommandError> enqueue_capture(SystemContext& context, const SignIn& sign_in,
                                                    const JsonValue& payload, const JsonObject& local) {
    CaptureOutboxEntry entry;
    // The copy is what gets rewritten and stored; the caller's payload keeps its repository text.
    entry.payload = payload;
    if (JsonObject* root = entry.payload.if_object()) {
        JsonValue* capture = json_object_get_mut(*root, "capture");
        JsonValue* repository = capture != nullptr && capture->is_object()
                                    ? json_object_get_mut(capture->as_object(), "repository")
                                    : nullptr;
        if (repository != nullptr && repository->is_string()) {
            // The address is stored as its identity: user information (a
            // possible credential) never reaches the outbox file.
            auto identity = parse_remote_identity(repository->as_string());
            // An address that does not parse stops the enqueue as unreadable instead of storing
            // the raw text.
            if (!identity) return unexpected(outbox_unreadable_error());
            *repository = JsonValue(*identity);
        }
    }
    entry.url = normalize_server_origin(sign_in.url);
    entry.workspace = sign_in.workspace;
    entry.account = sign_in.email;
    // Runs after the repository rewrite and before outbox_key, which hashes the digest too, so one
    // record enqueued under two tokens gets two keys.
    if (needs_credential_digest(sign_in, entry.payload)) entry.credential_digest = sha256_hex(sign_in.token);
    entry.local = JsonValue(local);

    auto key = outbox_key(entry);
    if (!key) return unexpected(key.error());
    entry.key = *key;

    // The lock is held until the function returns, across both read and write, so two runs of one
    // extraction cannot both find no file and both write.
    auto lock = lock_outbox_entry(context, entry.key);
    if (!lock) return unexpected(lock.error());
    auto stored = read_outbox_entry(context, entry.key);
    if (!stored) return unexpected(stored.error());
    if (*stored) {
        // A rerun of the same extraction finds its own record: whatever
        // delivery stored meanwhile (attempts, acknowledgement) stays.
        if (json_text_equal((*stored)->payload, entry.payload)) return entry.key;
        return client_error(std::string(outbox_conflict_text));
    }
    auto written = write_outbox_entry(context, entry);
    if (!written) return unexpected(written.error());
    return entry.key;
}

}  // namespace quorvanel
