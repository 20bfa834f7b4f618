// The capture record: one extractor run over one block of a session, as the
// outbox stores it and the service receives it ({"capture": {...}}).
//
// This is where the extractor's output meets the transcript it came from, so
// the builder checks every item: decisions are all kept but carry the verdict
// on their evidence, while revision proposals, confirmations and asks are
// kept only when they pass and the rest are counted by reason. Nothing in the
// output can make the builder fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/claude_run.hpp"
#include "agents/claude_transcript.hpp"
#include "base/core.hpp"
#include "base/pyjson.hpp"
#include "capture/capture_context.hpp"
#include "capture/capture_options.hpp"

namespace quorvanel {

// The document {"capture": {...}}.
using CapturePayload = JsonValue;

// Builds the capture record of turns first..last of the transcript.
//   last_turn_time: the stored timestamp of the block's last turn, as the
//                   caller found it;
//   branch:         reported only when the target names a repository;
//   trigger:        "manual", "hook", "watcher", or "paste" for imported text;
//   repository_folder: the folder the commit was read in; anchor paths under
//                   it are sent relative to it, and without it they are sent
//                   exactly as the extractor wrote them;
//   snapshots:      the current decision versions the extractor was shown.
// Reads the file system only to resolve the repository folder.
CapturePayload build_capture_payload(const SystemContext& context, const CaptureTarget& target,
                                     const Transcript& transcript, std::uint64_t first_turn, std::uint64_t last_turn,
                                     const std::optional<std::string>& last_turn_time, const AgentRunResult& run,
                                     const std::optional<std::string>& branch, std::string_view trigger,
                                     const std::optional<std::string>& repository_folder,
                                     const std::optional<std::string>& commit,
                                     const std::vector<RevisionSnapshot>& snapshots);

// The decisions that are objects, each without its "task_hint" member (the
// task is chosen by the capture's target, never by the extractor).
JsonArray strip_task_hint(const std::vector<JsonValue>& decisions);

}  // namespace quorvanel
