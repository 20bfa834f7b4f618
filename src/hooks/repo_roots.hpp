// Which repository holds a file, and that repository's remote identity, for
// the tool hook's small time budget: answered from `roots.json` and asked of
// git only on a miss or once an answer is six hours old. A folder outside
// every repository is kept too, so it also costs one git run per six hours.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/command_error.hpp"
#include "base/result.hpp"
#include "service/sign_in.hpp"

namespace quorvanel {

struct SystemContext;

inline constexpr std::string_view repo_roots_file_name = "roots.json";
// How long a kept answer holds.
inline constexpr double repo_root_refresh_seconds = 21600.0;
// An answer stamped further than this ahead of the clock is not trusted: it
// comes from a clock since set back, or from a damaged file, and would
// otherwise hold forever.
inline constexpr double repo_root_future_tolerance_seconds = 300.0;

struct RepoRootInfo {
    // The repository's top-level folder, absolute and link-resolved.
    std::optional<std::string> root;
    // The RepositoryIdentity of its remote.
    std::optional<std::string> remote;

    friend bool operator==(const RepoRootInfo&, const RepoRootInfo&) = default;
};

// The folder that holds the path (absolute, or relative to the context's
// working folder), link-resolved; when it does not exist yet, its nearest
// existing ancestor.
std::string nearest_existing_folder(const SystemContext& context, std::string_view path);

// The root and remote of the file's repository, both none outside a
// repository. Only git's own answers are kept: when git could not run to its
// end (not found, timed out, out of time), the lookup gives none for both and
// keeps nothing, so that a slow moment does not switch a folder off for six
// hours. Errors: "Could not safely lock local state." and "Could not safely
// write local state.".
Expected<RepoRootInfo, CommandError> resolve_repo_root_cached(SystemContext& context, std::string_view path,
                                                              const ServiceClock& clock = system_service_clock());
// The repository of a folder (absolute, or relative to the context's working
// folder; its nearest existing ancestor when it is gone) as far as the kept
// answers tell without asking git: the folder's own answer, else the
// deepest kept root that holds the folder. None when nothing fresh tells.
std::optional<RepoRootInfo> kept_folder_repo(const SystemContext& context, std::string_view folder,
                                             const ServiceClock& clock = system_service_clock());

}  // namespace quorvanel
