// Session capture: the automatic entry to capture. Given one agent session
// by its transcript file, it decides on its own whether, and for which
// sign-in, the session may be captured (a Git repository that exactly one
// signed-in workspace lists with capture enabled, turns after the cursor,
// the agent not paused), serialises work on the session with its session
// lock, runs the capture and names the outcome in one word. Every decision
// not to capture is logged as "skip".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/claude_transcript.hpp"
#include "base/command_error.hpp"
#include "base/core.hpp"
#include "base/locks.hpp"
#include "base/result.hpp"
#include "capture/capture_options.hpp"
#include "capture/capture_outcome.hpp"
#include "service/sign_in.hpp"

namespace quorvanel {

enum class SessionCaptureStatus {
    // The run captured at least one block.
    Captured,
    // Nothing after the cursor, or the run ended normally without a block.
    UpToDate,
    // Turns stay pending.
    Failed,
    // The session lock (try-only) or the extractor lock is held elsewhere.
    Busy,
    // Automatic capture waits after extractor failures.
    BackingOff,
    NotAGitRepository,
    RepositoryNotListed,
    ListedInSeveralWorkspaces,
    CaptureDisabled,
    // A Codex session while Codex capture is paused.
    Paused,
};

// "captured", "up_to_date", "failed", "busy", "backing_off",
// "not_a_git_repository", "repository_not_listed",
// "listed_in_several_workspaces", "capture_disabled", "paused".
std::string_view session_capture_status_word(SessionCaptureStatus status);

struct SessionCaptureRequest {
    // A Codex rollout; otherwise a Claude Code session file.
    bool codex = false;
    std::string transcript_path;
    // The session's folder; none or empty: the transcript's own.
    std::optional<std::string> folder;
    LineSink sink;
    // Seconds to wait once the session lock is held, so that a hook's turn
    // is written out before the transcript is read again.
    double pause_seconds = 0.0;
    // Wait for the session lock, or give up at once (the watcher).
    LockMode lock_mode = LockMode::Wait;
    CaptureOptions options;
};

// Captures the session when it may be captured. A machine without any
// sign-in is the NotSignedIn error; transcript, lock, routing and run errors
// come back unchanged.
Expected<SessionCaptureStatus, CommandError> capture_session(SystemContext& context,
                                                             const SessionCaptureRequest& request);

// The session file read by the reader of its agent.
Expected<Transcript, CommandError> parse_session_transcript(std::string_view path, bool codex);

// The names of the workspaces that list one repository, in candidate order:
// the workspace name, else its slug, else the server's address.
std::vector<std::string> workspace_candidate_names(const std::vector<SignIn>& candidates);

}  // namespace quorvanel
