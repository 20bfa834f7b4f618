// The sign-in store: the machine's saved sign-ins to the service, kept in the
// configuration file `config.json`, and the environment's override of them
// (QUORVANEL_URL with QUORVANEL_TOKEN) for automation.
//
// A machine may be signed in several times, to different servers and to
// different workspaces of one server. Which sign-in serves a repository is
// the routing's business (routing.hpp); this module only reads and writes the
// list and derives the keys under which other state is kept per sign-in.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/command_error.hpp"
#include "base/process.hpp"
#include "base/pyjson.hpp"
#include "base/result.hpp"

namespace quorvanel {

struct SystemContext;

// One saved sign-in. A sign-in from the environment has url and token only.
struct SignIn {
    // The server origin in canonical form (normalize_server_origin); never empty.
    std::string url;
    // The bearer credential; never empty.
    std::string token;
    // Present whenever the file holds a string there, the empty one included.
    std::optional<std::string> workspace;
    std::optional<std::string> workspace_name;
    std::optional<std::string> device;
    std::optional<std::string> device_id;
    std::optional<std::string> email;

    friend bool operator==(const SignIn&, const SignIn&) = default;
};

// The sign-ins in the file's order, after de-duplication by url and workspace.
using SignInStore = std::vector<SignIn>;

inline constexpr std::string_view config_lock_name = "config.json";

// The keys of a `sign_ins` entry, in the order the device sign-in writes them;
// the same keys at the top level of `config.json` are the legacy single
// sign-in (a copy of the first entry since the list exists).
inline constexpr std::string_view sign_in_entry_keys[] = {
    "url", "token", "device", "device_id", "workspace", "workspace_name", "email", "signed_in_at",
};

inline constexpr std::string_view not_signed_in_init_text =
    "This machine is not signed in to Quorvanel. Run: quorvanel init";

// The saved sign-ins, or the single one the environment gives. An unreadable,
// unsafe or damaged file loads as no saved sign-ins; nothing is reported.
SignInStore load_sign_ins(const SystemContext& context);

// The sign-ins the configuration file keeps, whatever the environment says:
// the environment's sign-in is automation's, not one this machine keeps.
SignInStore load_saved_sign_ins(const SystemContext& context);

// The sign-in an entry of `sign_ins` (or the legacy top level) describes, or
// none when it lacks a usable origin or a non-empty token.
std::optional<SignIn> parse_sign_in_entry(const JsonValue& value);

// Adds the entry to `config.json`, replacing the entry of the same url and
// workspace, and rewrites the legacy top-level copy of the first entry; every
// other key of the file and of the other entries is kept. The read-change-write
// holds the named lock "config.json". A file that exists but cannot be read
// safely, or is not JSON, is left as it is: the save then fails with "Could
// not safely write local state." rather than lose the sign-ins it may hold.
Expected<void, CommandError> save_sign_in(const SystemContext& context, const JsonObject& entry);

// An entry's `url` and `workspace` values as they stand (absent when the key
// is missing or the entry is not an object).
using SignInEntryKey = std::pair<std::optional<JsonValue>, std::optional<JsonValue>>;
SignInEntryKey sign_in_entry_key(const JsonValue& entry);
// Absent equals absent only; present values compare by json_values_equal.
bool sign_in_entry_keys_equal(const SignInEntryKey& a, const SignInEntryKey& b);

// Who is signed in to which workspace: "<url>|[\"<workspace>\", \"<email>\"]",
// or "<url>|credential:<sha256 of the token>" when either is unknown.
std::string sign_in_scope_key(const SignIn& sign_in);

// The scope key and "|generation:<sha256 of the token>": changes with every
// new token, so records kept under it notice a changed credential.
std::string sign_in_generation_key(const SignIn& sign_in);

// Why no sign-in applies, as the user should read it.
std::string sign_in_missing_message(const SystemContext& context);

// ---- The clock of the service connection ------------------------------------

// Where sign-in and routing read the time, so that tests can move it.
struct ServiceClock {
    // Deadlines and budgets.
    std::function<SteadyTime()> monotonic;
    // Cache ages and stored times, seconds since 1970.
    std::function<double()> epoch_seconds;
};

// The system's clocks.
const ServiceClock& system_service_clock();

}  // namespace quorvanel
