// Repository routing: which sign-in's workspace owns a repository.
//
// Before anything is captured, linked or checked for a repository the client
// asks the service, under each sign-in, what it knows of the repository, and
// keeps the answers in `repositories.json` in the state folder so that hooks
// do not ask on every event. The cache is keyed by the sign-in's credential
// generation and the repository identity, so an answer is never reused with
// another token.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/command_error.hpp"
#include "base/process.hpp"
#include "base/pyjson.hpp"
#include "base/result.hpp"
#include "service/identity.hpp"
#include "service/sign_in.hpp"

namespace quorvanel {

struct SystemContext;

// What routing knows of one repository under one sign-in.
struct RepositoryRoute {
    // The service's name for the repository.
    std::optional<std::string> repository;
    // The project that lists it.
    std::optional<std::string> project;
    // A project of the sign-in's workspace lists the repository.
    bool captured = false;
    bool capture_enabled = false;
    // The workspace's pre-edit policy is on for it.
    bool pre_edit_pause = false;

    friend bool operator==(const RepositoryRoute&, const RepositoryRoute&) = default;
};

// A sign-in with its route.
struct RoutingCandidate {
    SignIn sign_in;
    RepositoryRoute route;

    friend bool operator==(const RoutingCandidate&, const RoutingCandidate&) = default;
};

enum class RepositorySignInKind {
    // Exactly one sign-in's workspace lists the repository.
    Listed,
    // None lists it: the only sign-in, or the first one that could be routed.
    NotListed,
    // Two or more list it.
    Several,
};

struct RepositorySignIn {
    RepositorySignInKind kind = RepositorySignInKind::NotListed;
    // One candidate for Listed and NotListed; the listing ones, in sign-in
    // order, for Several.
    std::vector<RoutingCandidate> candidates;

    const SignIn& sign_in() const { return candidates.front().sign_in; }
    const RepositoryRoute& route() const { return candidates.front().route; }
};

enum class RoutingRefresh { UseCache, AskService };
enum class RoutingBudget {
    // 15 s for the whole resolution.
    Default,
    // 1 s shared by all sign-ins: the session-start hook and prompt automation.
    Short,
};

inline constexpr std::string_view repositories_cache_name = "repositories.json";
inline constexpr double default_routing_budget_seconds = 15.0;
inline constexpr double short_routing_budget_seconds = 1.0;
inline constexpr double smallest_routing_budget_seconds = 0.05;
inline constexpr double routing_reuse_seconds = 60.0;
inline constexpr double listed_routing_reuse_seconds = 600.0;
// An entry stamped further ahead than this was written under a clock that
// has since been set back, or holds a bad value: it is not trusted.
inline constexpr double routing_future_tolerance_seconds = 300.0;

inline constexpr std::string_view routing_timed_out_text = "Repository routing timed out.";
inline constexpr std::string_view invalid_repository_text = "The repository address is invalid.";
inline constexpr std::string_view device_not_signed_in_text = "This device is not signed in. Run: quorvanel init";

// The sign-in and workspace for a repository (normally a RepositoryIdentity).
Expected<RepositorySignIn, CommandError> resolve_repository_sign_in(SystemContext& context,
                                                                    std::string_view repository,
                                                                    RoutingRefresh refresh, RoutingBudget budget);
Expected<RepositorySignIn, CommandError> resolve_repository_sign_in(SystemContext& context,
                                                                    std::string_view repository,
                                                                    RoutingRefresh refresh, RoutingBudget budget,
                                                                    const ServiceClock& clock);

// A resolution under way: what route_repository_with_deadline needs of it.
struct RoutingResolution {
    SystemContext& context;
    std::string_view repository;
    RoutingRefresh refresh;
    RoutingBudget budget;
    SteadyTime started;
    const ServiceClock& clock;
};

// Works out the time-out left for one sign-in and routes it.
Expected<RepositoryRoute, CommandError> route_repository_with_deadline(const RoutingResolution& resolution,
                                                                       const SignIn& sign_in);

// Routes the repository under one sign-in: a fresh cache entry, or the
// service's answer (then cached under the primary key).
Expected<RepositoryRoute, CommandError> route_repository(SystemContext& context, const SignIn& sign_in,
                                                         std::string_view repository, RoutingRefresh refresh,
                                                         double timeout_seconds);
Expected<RepositoryRoute, CommandError> route_repository(SystemContext& context, const SignIn& sign_in,
                                                         std::string_view repository, RoutingRefresh refresh,
                                                         double timeout_seconds, const ServiceClock& clock);

// "<generation key>|<identity>" (nothing after "|" when the address does not
// parse).
std::string sign_in_repository_key(const SignIn& sign_in, std::string_view address);
// "<generation key>|<identity>" for an identity already read from an address:
// the identity's own text. For every identity that reads back as itself this
// is sign_in_repository_key of it.
std::string sign_in_identity_key(const SignIn& sign_in, std::string_view identity);

// The cache keys of the identity under every alias origin of the sign-in's
// server, the sign-in's own origin first.
std::vector<std::string> repository_alias_keys(const SignIn& sign_in, std::string_view identity);

// The route a cache entry holds.
RepositoryRoute parse_routing_answer(const JsonValue& entry);

// The cache entry for a service answer, stamped `checked`.
JsonObject routing_cache_entry(const JsonValue& answer, double checked);

// Copies of the candidates whose route is captured, in order.
std::vector<RoutingCandidate> listed_sign_ins(const std::vector<RoutingCandidate>& candidates);

// The sign-in for a command: the one of the workspace slug when given, the
// only one, the one that lists the repository, or an error that names them.
// `sign_ins` is never empty.
Expected<SignIn, CommandError> select_sign_in(SystemContext& context, const std::vector<SignIn>& sign_ins,
                                              const std::optional<std::string>& workspace_slug,
                                              const std::optional<RepositoryIdentity>& repository);

}  // namespace quorvanel
