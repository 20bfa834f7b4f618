// What steers one capture run (how much to extract, and how) and where its
// decisions are filed when the user names a task or a project.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/command_error.hpp"
#include "base/core.hpp"
#include "base/parsed_args.hpp"
#include "base/pyjson.hpp"
#include "base/result.hpp"
#include "service/sign_in.hpp"

namespace quorvanel {

// Turns per block when --block is absent or unusable.
inline constexpr std::uint64_t default_capture_block_size = 120;
// Blocks per run with --all.
inline constexpr std::uint64_t all_capture_block_count = 10000;
// Blocks per run of the hook worker, capture --auto and the watcher.
inline constexpr std::uint64_t auto_capture_block_count = 5;

struct CaptureOptions {
    // Lock wait and set-up in milliseconds, reported with the capture; only
    // the session capture sets them.
    std::optional<std::pair<std::int64_t, std::int64_t>> timing;
    // "manual", "hook" or "watcher".
    std::string trigger = "manual";
    // None leaves the extractor's own default; an empty text is passed on.
    std::optional<std::string> model;
    std::optional<std::string> effort;
    // At most this many turns per block (0: one turn per block).
    std::uint64_t block_size = default_capture_block_size;
    // At most this many blocks per run.
    std::uint64_t block_count = 1;
    // After a captured block, go on with the next one.
    bool continue_blocks = false;
    // Hold back a short last block while the session file is still written.
    bool wait_idle = false;
    // Show the first block's size and input; extract and send nothing.
    bool dry_run = false;
    // In a dry run, also print the whole extractor input.
    bool print_delta = false;
    // Read the transcript again after each captured block.
    bool refresh = false;
};

// The options of the `capture` command from its arguments. Never fails: a
// --block value that is not a plain unsigned number becomes 120.
CaptureOptions parse_capture_options(const ParsedArgs& args);

// The fixed options of `capture --auto --from-hook`: only --model and
// --effort are read from the command line.
CaptureOptions hook_worker_capture_options(std::optional<std::string> model, std::optional<std::string> effort);
// `capture --auto` without --from-hook: the same with the trigger "manual".
CaptureOptions auto_capture_options(std::optional<std::string> model, std::optional<std::string> effort);
// The watcher pass.
CaptureOptions watcher_capture_options();

struct CaptureTarget {
    // {"task": handle}, {"project": name}, or {} when the repository's
    // binding decides.
    JsonObject target;
    // Where the report says the capture went: "#abc-12", or
    // "Web (captured without a task)".
    std::string label;
    // The repository of the session's folder when the caller knows it.
    std::optional<std::string> repository;
};

// The label part of a binding without a project.
std::string_view none_text();

// "{} (captured without a task)" with the project name.
std::string project_capture_label(std::string_view project);

// The target of --task (which wins when both are given) or --project, asked
// of the service. Request errors come back unchanged; an unknown task or
// project is a ClientError naming it. The repository field is left empty.
Expected<CaptureTarget, CommandError> resolve_capture_target(SystemContext& context, const SignIn& sign_in,
                                                             const std::optional<std::string>& task,
                                                             const std::optional<std::string>& project);

}  // namespace quorvanel
