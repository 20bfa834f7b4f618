// The one entry point of the self-updater: decides whether a check is due,
// fetches and verifies the signed manifest, refuses an older manifest than
// the one already seen, records what it learned in update.json and, when a
// newer release may be installed, hands over to staging.
#pragma once

#include "base/core.hpp"
#include "watcher/staging.hpp"
#include "watcher/update_records.hpp"
#include "watcher/update_settings.hpp"

namespace quorvanel {

// Never fails with an error of its own: every end is an outcome. Unforced
// (the watcher) it runs only when due; forced (the update command) always.
// Settings without a release key end it first, whether forced or not, with
// no request, file change or event. Progress lines go to the callback as they
// happen.
UpdateCheckOutcome check_for_update(SystemContext& context, const UpdateSettings& settings, bool forced,
                                    const UpdateProgress& progress);

}  // namespace quorvanel
