// The two sections of the status report that deal with capture: what the
// capture pipeline still holds on this machine (it opens the report) and how
// far the latest Claude Code session of the folder is captured (it closes it).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/command_error.hpp"
#include "base/result.hpp"
#include "service/sign_in.hpp"

namespace quorvanel {

struct SystemContext;

// Capture problems, outbox deliveries, unverified handoffs and the receipts
// of the last 24 hours, from local state only. `now` is epoch seconds. Every
// local problem becomes a line; this never fails.
void report_capture_delivery(SystemContext& context, double now);

// The sign-in and repository of a listed repository.
struct ListedRepository {
    SignIn sign_in;
    // The RepositoryIdentity text.
    std::string identity;
};

// The latest session of `folder` (or the one `session` names): its turns,
// how far they are captured and, for a listed repository, where the next
// block is filed. A session that cannot be found is a printed line, not an
// error; the errors of reading the transcript and of the service end the
// report. `sign_ins` must not be empty.
Expected<void, CommandError> report_latest_session(SystemContext& context, const std::optional<std::string>& session,
                                                   std::string_view folder, const SignInStore& sign_ins,
                                                   const std::optional<ListedRepository>& listed);

}  // namespace quorvanel
