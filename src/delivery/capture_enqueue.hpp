// Putting a finished capture record into the outbox: stamping it with the
// delivery scope the service must echo, adding the target the service chose,
// and storing it bound to the sign-in that may deliver it.
#pragma once

#include <string>
#include <string_view>

#include "base/command_error.hpp"
#include "base/core.hpp"
#include "base/pyjson.hpp"
#include "base/result.hpp"
#include "service/sign_in.hpp"

namespace quorvanel {

inline constexpr std::string_view outbox_conflict_text =
    "This turn range already has a different pending extraction; its original result was kept.";

// The `delivery_scope` object of a capture: `workspace`, `account`,
// `device_id`, then `project_id` and `task_id` of the delivery target.
using DeliveryScope = JsonObject;

// Sets the capture's `delivery_contract` to 1 and its `delivery_scope` to the
// sign-in's workspace, e-mail address (as `account`) and device id, each only
// when the sign-in has it. The payload's `capture` member must be an object.
void stamp_delivery_scope(JsonValue& payload, const SignIn& sign_in);

// Sets `project_id`, `task_id` and `device_id` of the stamped scope to the
// delivery target's values. Runs after stamp_delivery_scope.
void fill_delivery_target_ids(JsonValue& payload, const JsonValue& delivery_target);

// Stores the record as a new outbox entry and gives its key; the same record
// enqueued again gives the same key and leaves the stored entry as it is. A
// different record for the same sign-in and turn range is M-conflict and the
// stored one is kept. An unusable record or sign-in is M-unreadable, a lock or
// write failure M-save.
Expected<std::string, CommandError> enqueue_capture(SystemContext& context, const SignIn& sign_in,
                                                    const JsonValue& payload, const JsonObject& local);

}  // namespace quorvanel
