/*
 * Decides which sign-in and which service answer govern a repository, and keeps service answers in
 * a shared repositories cache file. route_repository parses the remote into an identity, looks for
 * a cached entry under every spelling of the sign-in's origin, and otherwise asks the service,
 * storing a 200 answer under the primary key while holding the state lock.
 * resolve_repository_sign_in runs that for each sign-in within one time budget and sorts the
 * outcome into listed, several or not listed. select_sign_in picks one sign-in for a command: from
 * an explicit workspace, from a lone sign-in, or from a single listed routing answer.
 */
#include "service/routing.hpp"

#include <charconv>
#include <chrono>
#include <cmath>

#include "base/core.hpp"
#include "base/locations.hpp"
#include "base/locks.hpp"
#include "base/logging.hpp"
#include "base/pystr.hpp"
#include "base/json_numbers.hpp"
#include "base/state_files.hpp"
#include "service/origins.hpp"
#include "service/request.hpp"

namespace quorvanel {

namespace {

// Null when the value is not an object or lacks the key; each helper below builds on this, so a
// non-object entry reads as having no members.
const JsonValue* member(const JsonValue& value, std::string_view key) {
    const JsonObject* object = value.if_object();
    return object != nullptr ? json_object_get(*object, key) : nullptr;
}

bool member_truthy(const JsonValue& value, std::string_view key) {
    const JsonValue* found = member(value, key);
    return found != nullptr && json_truthy(*found);
}

// Unlike member_truthy, only a value equal to JSON true counts here; other truthy values do not.
bool member_is_true(const JsonValue& value, std::string_view key) {
    const JsonValue* found = member(value, key);
    return found != nullptr && json_values_equal(*found, JsonValue(true));
}

std::optional<std::string> member_text(const JsonValue& value, std::string_view key) {
    const JsonValue* found = member(value, key);
    if (found == nullptr || !found->is_string()) return std::nullopt;
    return found->as_string();
}

// When the entry was written, in epoch seconds; 0 (always stale) when it
// does not say.
double checked_seconds(const JsonValue& entry) { return json_as_float(member(entry, "checked")); }

// Listed entries age against listed_routing_reuse_seconds and the others against
// routing_reuse_seconds; an entry without "checked" has an age of the whole epoch and is stale.
bool cache_entry_is_fresh(const JsonValue& entry, double now) {
    const double age = now - checked_seconds(entry);
    const double window = member_truthy(entry, "captured") ? listed_routing_reuse_seconds : routing_reuse_seconds;
    // An entry from the future never ages: after the clock was set back it
    // would be trusted for as long as the clock takes to catch up.
    if (!(age >= -routing_future_tolerance_seconds)) return false;
    // An age exactly equal to the window is already stale.
    return age < window;
}

Unexpected<CommandError> routing_timed_out() { return client_error(std::string(routing_timed_out_text)); }

Expected<RepositoryRoute, CommandError> store_answer(const SystemContext& context, const std::string& key,
                                                     JsonObject entry) {
    // The writer waits for the lock; a lock that cannot be taken returns its error and leaves the
    // file untouched.
    auto lock = state_lock(context, repositories_cache_name, LockMode::Wait);
    if (!lock) return unexpected(lock.error());
    const std::string path = state_file_path(context, repositories_cache_name);
    // Read again under the lock: other processes may have stored their own
    // keys since our unlocked read, and those must survive this write.
    JsonObject cache = read_json_object_file(path);
    json_object_insert(cache, key, JsonValue(entry));
    if (auto written = write_json_file_atomic(path, JsonValue(std::move(cache))); !written) {
        return unexpected(written.error());
    }
    // The route is parsed from the stored entry, so a fresh answer and a cached one are read by
    // the same rule.
    return parse_routing_answer(JsonValue(std::move(entry)));
}

}  // namespace

std::string sign_in_repository_key(const SignIn& sign_in, std::string_view address) {
    // An address that does not parse is keyed with an empty identity after the "|".
    return sign_in_identity_key(sign_in, parse_remote_identity(address).value_or(""));
}

std::string sign_in_identity_key(const SignIn& sign_in, std::string_view identity) {
    // Never parsed again: an identity need not read back as itself (an IPv6
    // host, a colon in the path, an escape or ".git" left after one pass),
    // and reading it again would give two repositories one key.
    return sign_in_generation_key(sign_in) + "|" + std::string(identity);
}

std::vector<std::string> repository_alias_keys(const SignIn& sign_in, std::string_view identity) {
    std::vector<std::string> keys;
    // Keys follow server_origin_aliases, so the first one equals the primary key built from the
    // sign-in's own origin, and the apex and www spellings follow only for the public app origin.
    for (std::string& origin : server_origin_aliases(sign_in.url)) {
        SignIn alias = sign_in;
        alias.url = std::move(origin);
        keys.push_back(sign_in_identity_key(alias, identity));
    }
    return keys;
}

RepositoryRoute parse_routing_answer(const JsonValue& entry) {
    RepositoryRoute route;
    // A non-object entry gives a default route.
    if (!entry.is_object()) return route;
    route.repository = member_text(entry, "repository");
    route.project = member_text(entry, "project");
    route.captured = member_truthy(entry, "captured");
    route.pre_edit_pause = member_is_true(entry, "pre_edit_pause");
    // Entries of older clients lack capture_enabled: it followed captured.
    if (member(entry, "capture_enabled") != nullptr) {
        route.capture_enabled = member_truthy(entry, "capture_enabled");
    } else {
        // The legacy fallback mirrors routing_cache_entry, which itself derives capture_enabled
        // from the answer's "captured".
        route.capture_enabled = member_truthy(entry, "captured");
    }
    return route;
}

JsonObject routing_cache_entry(const JsonValue& answer, double checked) {
    JsonObject entry;
    const bool object = answer.is_object();
    const JsonValue* repository = member(answer, "repository");
    const JsonValue* project = member(answer, "project");
    const bool listed =
        member(answer, "listed") != nullptr ? member_truthy(answer, "listed") : member_truthy(answer, "captured");
    const JsonValue* policy = member(answer, "pre_edit_policy");
    // The pause is on only when pre_edit_policy is an object whose "enabled" equals true.
    const bool pause = policy != nullptr && policy->is_object() && member_is_true(*policy, "enabled");
    // A non-object answer stores null for repository and project and false for every flag, but
    // still records when it was checked.
    json_object_insert(entry, "repository", object && repository != nullptr ? *repository : JsonValue());
    json_object_insert(entry, "captured", JsonValue(object && listed));
    json_object_insert(entry, "capture_enabled", JsonValue(object && member_truthy(answer, "captured")));
    json_object_insert(entry, "pre_edit_pause", JsonValue(object && pause));
    json_object_insert(entry, "project", object && project != nullptr ? *project : JsonValue());
    json_object_insert(entry, "checked", JsonValue(checked));
    return entry;
}

Expected<RepositoryRoute, CommandError> route_repository(SystemContext& context, const SignIn& sign_in,
                                                         std::string_view repository, RoutingRefresh refresh,
                                                         double timeout_seconds) {
    return route_repository(context, sign_in, repository, refresh, timeout_seconds, system_service_clock());
}

Expected<RepositoryRoute, CommandError> route_repository(SystemContext& context, const SignIn& sign_in,
                                                         std::string_view repository, RoutingRefresh refresh,
                                                         double timeout_seconds, const ServiceClock& clock) {
    const auto identity = parse_remote_identity(repository);
    // An address that gives no identity is refused before the cache or the network is touched.
    if (!identity) return client_error(std::string(invalid_repository_text));

    const std::string primary_key = sign_in_identity_key(sign_in, *identity);
    {
        // This read takes no lock: a read that misses a concurrent write costs at most one extra
        // request, and store_answer reads the file again under the lock before writing.
        const JsonObject cache = read_json_object_file(state_file_path(context, repositories_cache_name));
        for (const std::string& key : repository_alias_keys(sign_in, *identity)) {
            const JsonValue* entry = json_object_get(cache, key);
            if (entry == nullptr) continue;
            // Any refresh other than UseCache passes a found entry and goes to the service.
            if (refresh == RoutingRefresh::UseCache && cache_entry_is_fresh(*entry, clock.epoch_seconds())) {
                return parse_routing_answer(*entry);
            }
            // The first entry found decides: a stale one is asked about,
            // even when another spelling of the origin has a fresh one.
            break;
        }
    }

    // The time-out is bounded by the thread's deadline before anything is sent.
    auto timeout = bounded_request_timeout(sign_in.url, timeout_seconds);
    if (!timeout) return unexpected(timeout.error());
    // The normalised identity, not the raw address, goes in the query, so the user and port of the
    // address are not sent.
    const std::string path = "/api/v1/repository?" + encode_query({QueryPair{"remote", *identity}});
    auto answer = context.send_request(context, "GET", sign_in.url, sign_in.token, path, std::nullopt, *timeout);
    if (!answer) return unexpected(answer.error());

    if (answer->status == 200) {
        // A fresh answer is stored under the primary key only, even when the entry found was stale
        // under another spelling of the origin.
        return store_answer(context, primary_key, routing_cache_entry(answer->body, clock.epoch_seconds()));
    }
    if (answer->status == 401) {
        return command_error(CommandErrorKind::NotSignedIn,
                             api_error_message(answer->body, device_not_signed_in_text));
    }
    // Any other status is a ClientError, and nothing is cached.
    return client_error("Quorvanel answered HTTP " + std::to_string(answer->status) + ".");
}

Expected<RepositoryRoute, CommandError> route_repository_with_deadline(const RoutingResolution& resolution,
                                                                       const SignIn& sign_in) {
    // The Short budget counts from resolution.started, which every sign-in shares: with a short
    // budget of 2 s and 0.5 s already spent, this sign-in gets 1.5 s.
    double budget = default_routing_budget_seconds;
    if (resolution.budget == RoutingBudget::Short) {
        const double elapsed =
            std::chrono::duration<double>(resolution.clock.monotonic() - resolution.started).count();
        budget = short_routing_budget_seconds - elapsed;
    }
    if (!(budget > 0) || !std::isfinite(budget)) return routing_timed_out();
    // The budget is then capped by what is left before the thread's deadline.
    if (auto deadline = thread_deadline()) {
        const SteadyTime now = resolution.clock.monotonic();
        const double left = *deadline > now ? std::chrono::duration<double>(*deadline - now).count() : 0.0;
        budget = std::min(budget, left);
    }
    // A budget below the smallest usable one is reported as the routing time-out instead of
    // sending a request.
    if (budget < smallest_routing_budget_seconds) return routing_timed_out();
    return route_repository(resolution.context, sign_in, resolution.repository, resolution.refresh, budget,
                            resolution.clock);
}

Expected<RepositorySignIn, CommandError> resolve_repository_sign_in(SystemContext& context,
                                                                    std::string_view repository,
                                                                    RoutingRefresh refresh, RoutingBudget budget) {
    return resolve_repository_sign_in(context, repository, refresh, budget, system_service_clock());
}

Expected<RepositorySignIn, CommandError> resolve_repository_sign_in(SystemContext& context,
                                                                    std::string_view repository,
                                                                    RoutingRefresh refresh, RoutingBudget budget,
                                                                    const ServiceClock& clock) {
    // The start is taken once here, so all sign-ins in the loop below draw on one short budget.
    const RoutingResolution resolution{context, repository, refresh, budget, clock.monotonic(), clock};
    const SignInStore sign_ins = load_sign_ins(context);

    if (sign_ins.empty()) {
        return command_error(CommandErrorKind::NotSignedIn, std::string(not_signed_in_init_text));
    }
    // With a single sign-in every error, NotSignedIn included, is returned as it is.
    if (sign_ins.size() == 1) {
        auto route = route_repository_with_deadline(resolution, sign_ins.front());
        if (!route) return unexpected(route.error());
        const auto kind = route->captured ? RepositorySignInKind::Listed : RepositorySignInKind::NotListed;
        return RepositorySignIn{kind, {RoutingCandidate{sign_ins.front(), std::move(*route)}}};
    }

    std::vector<RoutingCandidate> candidates;
    for (const SignIn& sign_in : sign_ins) {
        auto route = route_repository_with_deadline(resolution, sign_in);
        if (route) {
            candidates.push_back(RoutingCandidate{sign_in, std::move(*route)});
            continue;
        }
        // A refused credential is one sign-in gone stale; the others may
        // still own the repository.
        if (route.error().kind == CommandErrorKind::NotSignedIn) {
            log_event(context, "signed_out", {{"workspace", sign_in.workspace}});
            continue;
        }
        // Any error other than a refused credential, a time-out for example, ends the whole
        // resolution.
        return unexpected(route.error());
    }
    // Every sign-in refused its credential, so the device counts as not signed in.
    if (candidates.empty()) {
        return command_error(CommandErrorKind::NotSignedIn, std::string(device_not_signed_in_text));
    }

    std::vector<RoutingCandidate> listed = listed_sign_ins(candidates);
    if (listed.size() == 1) return RepositorySignIn{RepositorySignInKind::Listed, std::move(listed)};
    if (listed.size() > 1) return RepositorySignIn{RepositorySignInKind::Several, std::move(listed)};
    // When none lists the repository, the first sign-in that answered, in store order, is used.
    return RepositorySignIn{RepositorySignInKind::NotListed, {std::move(candidates.front())}};
}

std::vector<RoutingCandidate> listed_sign_ins(const std::vector<RoutingCandidate>& candidates) {
    std::vector<RoutingCandidate> listed;
    for (const RoutingCandidate& candidate : candidates) {
        // route.captured holds the cached "captured" flag, which routing_cache_entry fills from
        // the answer's "listed".
        if (candidate.route.captured) listed.push_back(candidate);
    }
    return listed;
}

Expected<SignIn, CommandError> select_sign_in(SystemContext& context, const std::vector<SignIn>& sign_ins,
                                              const std::optional<std::string>& workspace_slug,
                                              const std::optional<RepositoryIdentity>& repository) {
    if (workspace_slug) {
        // The slug must match exactly, and the first matching sign-in is used.
        for (const SignIn& sign_in : sign_ins) {
            if (sign_in.workspace && *sign_in.workspace == *workspace_slug) return sign_in;
        }
        return client_error("This machine is not signed in to workspace " + *workspace_slug +
                            ". Run: quorvanel login");
    }
    // A lone sign-in is returned without consulting routing.
    if (sign_ins.size() == 1) return sign_ins.front();
    if (repository) {
        auto resolved =
            resolve_repository_sign_in(context, *repository, RoutingRefresh::UseCache, RoutingBudget::Default);
        if (!resolved) return unexpected(resolved.error());
        // Only a single listed answer selects a sign-in; Several or NotListed fall through to the
        // error listing every workspace, while a routing error is returned as it is.
        if (resolved->kind == RepositorySignInKind::Listed) return resolved->sign_in();
    }
    std::string labels;
    for (const SignIn& sign_in : sign_ins) {
        if (!labels.empty()) labels += ", ";
        // Each label prefers the workspace name, then the slug, then the server origin.
        if (sign_in.workspace_name) {
            labels += *sign_in.workspace_name;
        } else if (sign_in.workspace) {
            labels += *sign_in.workspace;
        } else {
            labels += sign_in.url;
        }
    }
    return client_error("This machine is signed in to several workspaces (" + labels +
                        "); pass --workspace SLUG.");
}

}  // namespace quorvanel
