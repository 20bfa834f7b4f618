// `record`: a text that did not come from an agent session (a chat thread,
// meeting notes) is extracted as imported evidence and filed with the
// service like a captured block. The text becomes a one-turn session of its
// own ("paste-..."), so the extractor, the capture record, the outbox and the
// report all work as they do for a capture.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/command_error.hpp"
#include "base/core.hpp"
#include "base/parsed_args.hpp"
#include "base/result.hpp"
#include "delivery/capture_outbox.hpp"

namespace quorvanel {

// The largest text `record` takes, in bytes.
inline constexpr std::uint64_t record_text_max_bytes = 204'800;

struct RecordOptions {
    // Trimmed; may be empty.
    std::string title;
    std::optional<std::string> task;
    std::optional<std::string> project;
    std::optional<std::string> workspace;
    // Read the text from this file instead of standard input.
    std::optional<std::string> file;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    // Extract with Codex (only `--agent codex`), else with Claude Code.
    bool codex = false;
};

// The options from the parsed `record` command line (the command line has
// already refused a missing title, --task with --project and an unknown
// --agent), then run_record.
CommandResult run_record_command(SystemContext& context, const ParsedArgs& args);

// Reads, extracts and files the text. 0: recorded; 1: not recorded, or left
// pending in the outbox for the watcher; or the error that stopped it.
CommandResult run_record(SystemContext& context, const RecordOptions& options);

// "default model": the model shown when neither the run nor the user named one.
std::string_view default_model_label();

// The entry with that key among the listed ones, or none.
const CaptureOutboxEntry* find_outbox_entry(const std::vector<CaptureOutboxEntry>& entries, std::string_view key);

// The failed extraction could not be told to the service.
CommandError unreported_failure_error();
// The entry just enqueued is not in the outbox listing.
CommandError unreadable_pending_error();

// The bytes of an input, of which at most `keep` are kept; `total` counts
// them all, so that a size refusal names the real size.
struct CountedInput {
    std::string bytes;
    std::uint64_t total = 0;
};

// Reads the input to its end through `read` (which gives the bytes read
// into the buffer, 0 at the end, or the system's error text).
template <typename ReadSome>
Expected<CountedInput, std::string> read_counted_input(ReadSome&& read, std::uint64_t keep) {
    CountedInput input;
    char buffer[65536];
    for (;;) {
        auto got = read(buffer, sizeof buffer);
        if (!got) return unexpected(std::move(got.error()));
        const std::size_t count = *got;
        if (count == 0) return input;
        input.total += count;
        if (input.bytes.size() < keep) {
            const std::uint64_t room = keep - input.bytes.size();
            input.bytes.append(buffer, static_cast<std::size_t>(std::min<std::uint64_t>(room, count)));
        }
    }
}

}  // namespace quorvanel
