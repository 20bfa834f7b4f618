// The setup window's check worker: the body of Check again, Sign in, Enable
// capture and Connect MCP. It carries out the action with the building
// blocks that `init` and `status` use, then checks every setup step into a
// report; where an action cannot go on it stops at a SetupStep, which the
// window turns into a fixed failure text. Whatever happens, it ends with
// exactly one CheckFinished message.
#pragma once

#include <string>
#include <string_view>

#include "base/cancel.hpp"
#include "base/core.hpp"
#include "base/result.hpp"
#include "service/routing.hpp"
#include "service/sign_in.hpp"
#include "setup/setup_types.hpp"
#include "setup/worker_context.hpp"

namespace quorvanel {

// The repository of the worker's folder with the sign-in that serves it.
struct SetupRepositoryContext {
    SignIn sign_in;
    RepositoryRoute route;
};

// Finds the repository of the context's working folder and the one signed-in
// workspace that lists it, asking the service afresh. Stops at Repository (no
// remote; not listed or listed several times; capture required but off),
// SignIn (the sign-in is no longer accepted) or Network (routing failed).
Expected<SetupRepositoryContext, SetupStep> setup_repository_context(SystemContext& context, bool capture_required);

// Checks every setup step, in the report's order, with the flag tested
// between the slow steps (a set flag stops at Cancelled). The context is the
// worker's.
Expected<SetupReport, SetupStep> build_setup_report(SystemContext& context, const CancelFlag& flag,
                                                    const SetupSender& sender);

// Runs the action on the calling thread (the worker's) with the context that
// `build_context` gives, adapted for the worker, `folder` (the normalised
// folder box; empty keeps the context's working folder) and the flag as the
// thread's cancel flag. Sign in goes to `sign_in_origin`. Sends Progress and
// DevicePrompt messages and finally one CheckFinished: Cancelled whenever the
// flag is set by then, Network when the action failed unexpectedly.
void run_setup_worker(const SetupContextFactory& build_context, std::string_view folder, const CancelFlag& flag,
                      SetupAction action, const SetupSender& sender, std::string_view sign_in_origin);
// The same against the service's default app origin.
void run_setup_worker(const SetupContextFactory& build_context, std::string_view folder, const CancelFlag& flag,
                      SetupAction action, const SetupSender& sender);

}  // namespace quorvanel
