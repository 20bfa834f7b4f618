// The local copy of the service's anchor index: per sign-in and repository,
// the project's decisions with the paths, folders, globs and identifiers they
// are tied to, kept in `anchors.json` in the state folder.
//
// Entries are keyed by the sign-in's credential generation and the
// repository identity, so a new token starts a fresh copy. A fetch sends the
// digest of the copy held, and an unchanged index costs the service a short
// answer that only restamps the copy. Readers take no lock (the file is
// replaced atomically); writers read, change and write it under the lock
// named after the file.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/command_error.hpp"
#include "base/pyjson.hpp"
#include "base/result.hpp"
#include "service/sign_in.hpp"

namespace quorvanel {

struct SystemContext;

inline constexpr std::string_view anchors_file_name = "anchors.json";
// An entry older than this is due for a refresh. An entry stamped further
// than this ahead of the clock is due too: it comes from a clock since set
// back, or from a damaged file, and would otherwise never age.
inline constexpr double anchor_index_refresh_seconds = 300.0;

// One repository's index as stored: a JSON object whose nine members, in this
// order, are captured, repository, project, pre_edit_policy, format_version,
// digest, decisions, presence and fetched. A held entry is whatever the file
// holds under its key (read it through the anchor_entry_* helpers).
using AnchorIndexEntry = JsonValue;

// The sign-in whose copy applies, with that copy.
struct ChosenAnchorIndex {
    SignIn sign_in;
    AnchorIndexEntry entry;
};

struct AnchorIndexSelection {
    std::optional<ChosenAnchorIndex> chosen;
    // Some sign-in holds no copy of the repository's index, or an outdated one.
    bool refresh_due = false;
};

// Asks the service for the sign-in's index of the repository (an identity or
// a remote address) and stores it. Gives the entry now stored, or the error:
// "The repository address is invalid.", the request layer's own errors
// unchanged, NotSignedIn on 401, "Quorvanel answered HTTP <n> for the anchor
// index." on any status but 200, "Quorvanel says the anchor index is
// unchanged, but this machine holds none." and the lock and write errors of
// the state files. An index with glob rules that do not compile is stored as
// sent and noted once in the event log.
Expected<AnchorIndexEntry, CommandError> fetch_anchor_index(SystemContext& context, const SignIn& sign_in,
                                                            std::string_view remote, double timeout_seconds);
// The same with the stored time taken from `clock`.
Expected<AnchorIndexEntry, CommandError> fetch_anchor_index(SystemContext& context, const SignIn& sign_in,
                                                            std::string_view remote, double timeout_seconds,
                                                            const ServiceClock& clock);

// The copy held for the repository under the sign-in: the first truthy value
// under the keys of the sign-in's origin and its aliases, in that order. None
// when there is none; a missing, unreadable or damaged file counts as empty.
std::optional<AnchorIndexEntry> load_anchor_entry(const SystemContext& context, const SignIn& sign_in,
                                                  std::string_view remote);

// The keys under which anchors.json may hold the repository's copy for the
// sign-in, in the order they are tried; none when the address does not read
// as a repository.
std::vector<std::string> anchor_entry_keys(const SignIn& sign_in, std::string_view remote);

// Where select_anchor_index takes each sign-in's copy from.
using AnchorEntryLoader = std::function<std::optional<AnchorIndexEntry>(const SignIn& sign_in)>;

// Which sign-in's copy applies (`sign_ins` in the order load_sign_ins gives):
// the only sign-in's copy whatever it says; of several, the one copy whose
// repository the service reported as captured, none when that is not exactly
// one. `now` is in epoch seconds.
AnchorIndexSelection select_anchor_index(const SystemContext& context, const std::vector<SignIn>& sign_ins,
                                         std::string_view remote, double now);
// The same choice over the copies the loader gives.
AnchorIndexSelection select_anchor_index(const std::vector<SignIn>& sign_ins, double now,
                                         const AnchorEntryLoader& load);

// The entry's `fetched` read as Python's float() reads it (0.0 when the
// entry is not an object or the member is missing or unreadable).
double anchor_entry_fetched(const AnchorIndexEntry& entry);

// The entry's `decisions` when it is an array; an empty array otherwise.
const JsonArray& anchor_entry_decisions(const AnchorIndexEntry& entry);

}  // namespace quorvanel
