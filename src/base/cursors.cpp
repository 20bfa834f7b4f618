/*
 * Picks the cursor file: a non-empty QUORVANEL_STATE, normalised, wins, otherwise cursors.json in
 * the state folder.
 */
#include "base/cursors.hpp"

#include "base/locations.hpp"
#include "base/pypath.hpp"

namespace quorvanel {

std::string cursors_file_path(const SystemContext& context) {
    std::optional<std::string> named = env_var(context, "QUORVANEL_STATE");
    if (named && !named->empty()) return normalize_path(*named);
    return state_file_path(context, "cursors.json");
}

}  // namespace quorvanel
