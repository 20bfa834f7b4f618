// The repository section of the status and init reports: which repository
// the folder is, and whether exactly one signed-in workspace lists it with
// capture on, with the service page where the user fixes what is missing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/command_error.hpp"
#include "base/core.hpp"
#include "base/result.hpp"
#include "service/routing.hpp"
#include "service/sign_in.hpp"

namespace quorvanel {

enum class RepositoryCaptureKind {
    // The folder has no usable Git remote.
    NotAGitRepository,
    // Exactly one signed-in workspace lists it.
    Listed,
    // No project of a signed-in workspace lists it.
    NotListed,
    // Two or more signed-in workspaces list it.
    ListedBySeveral,
};

struct RepositoryCaptureOutcome {
    RepositoryCaptureKind kind = RepositoryCaptureKind::NotAGitRepository;
    // The RepositoryIdentity text; empty for NotAGitRepository.
    std::string identity;
    // For Listed: the chosen sign-in and its routing answer.
    std::optional<RoutingCandidate> listed;
};

// Prints the section for the folder (shown as it is given) and gives the
// outcome, or the routing error after the "git remote" line.
Expected<RepositoryCaptureOutcome, CommandError> report_repository_capture(SystemContext& context,
                                                                           std::string_view folder);

// How a workspace is named to the user: its name, else its slug, else the
// sign-in's server origin.
std::string workspace_label(const SignIn& sign_in);

// The labels of the candidates' workspaces, each in curly quotes, joined
// with " and " (“team-a” and “Team B”).
std::string quoted_workspace_labels(const std::vector<RoutingCandidate>& candidates);

}  // namespace quorvanel
