// Project digests under a service lease. The service decides which project
// needs a digest and when; the client only writes it. Per sign-in the run
// asks for leases, checks each one with the service, has Claude Code write
// the digest (digest_model), keeps only decision numbers the leased input
// holds, and posts the digest back. It marks each run in "client.json" so
// that the watcher knows when to start the next one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/command_error.hpp"
#include "base/core.hpp"
#include "base/pyjson.hpp"
#include "base/result.hpp"
#include "service/sign_in.hpp"

namespace quorvanel {

// The member of "client.json" that holds when digests were last checked.
inline constexpr std::string_view digest_checked_epoch_key = "digest_checked_epoch";

// How many digests one sign-in may write in one run.
inline constexpr int digest_leases_per_sign_in = 5;

// A lease the service granted, taken apart: the input is the lease object
// without its project id, expiry, lease id and contract (`project` stays).
struct DigestLease {
    std::string lease_id;
    // Sent back as it came; null when the lease had none.
    JsonValue project_id;
    // The project's display name; empty when it is not a text.
    std::string project;
    JsonObject input;
};

enum class DigestOutcomeKind { NothingDue, Recorded, Rejected, Failed };

// What one lease came to.
struct DigestOutcome {
    // The sign-in's workspace name, else its workspace slug, else its url.
    std::string label;
    DigestOutcomeKind kind = DigestOutcomeKind::NothingDue;
    std::string project;
    // Recorded: where the digest can be read (may be empty) and its figures.
    std::string url;
    std::int64_t version = 0;
    std::int64_t topics = 0;
    std::int64_t decisions = 0;
    std::int64_t unsure = 0;
    // Failed: the failure kind ("input_contract" or a model failure kind).
    std::string code;
    // Rejected and failed: why.
    std::string message;

    friend bool operator==(const DigestOutcome&, const DigestOutcome&) = default;
};

struct DigestRunResult {
    std::vector<DigestOutcome> outcomes;
    // Another process held the machine's digest lock: nothing was done.
    bool lock_busy = false;
    // Sign-ins the service answered as not signed in; they were skipped
    // without an outcome.
    std::size_t signed_out = 0;
};

// Runs the digests of the sign-ins, in order, with the model and effort for
// the model run (none: its defaults). Service failures on a lease request
// and transport failures end the whole run with their error; a sign-in the
// service does not know is skipped; stale leases, model failures and refused
// digests are outcomes. One `digest` event is logged per outcome.
Expected<DigestRunResult, CommandError> run_digest(SystemContext& context, const std::vector<SignIn>& sign_ins,
                                                   std::optional<std::string_view> model,
                                                   std::optional<std::string_view> effort);

// The integer `n` of every element that is an object with an integer `n`
// (true and false count as 1 and 0), in order, repeats kept.
std::vector<std::int64_t> collect_item_numbers(const JsonArray& items);

// Keeps, in each topic's `decisions`, only integers the input holds that no
// earlier topic already cited, then drops every topic left without a
// non-empty `decisions` array. Nothing else of the digest is touched.
void check_digest_references(JsonValue& digest, const std::vector<std::int64_t>& input_numbers);

}  // namespace quorvanel
