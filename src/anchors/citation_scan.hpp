// Whether the agent took up a warning it was shown: the agent's own replies
// in the session transcript are read incrementally, decision citations such
// as "D-12" are found in them, and a shown warning whose decisions a reply
// (not older than the warning) names is marked cited in the session's
// warnings ledger and counted in `edit_checks.json`.
//
// Only the part of the transcript after the ledger's `scanned_bytes` is
// read, and only up to the end of its last complete line: a line the agent
// is still writing waits for the next scan.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "anchors/warnings_ledger.hpp"
#include "base/command_error.hpp"
#include "base/pyjson.hpp"
#include "base/result.hpp"
#include "service/sign_in.hpp"

namespace quorvanel {

struct SystemContext;

// A shown warning not yet cited: the ledger's path and a copy of its record.
struct PendingWarning {
    std::string path;
    JsonObject record;
};

// The records of `files`, in order, that are objects with a truthy
// `warning_id`, a truthy `shown` and an absent or falsy `cited`.
std::vector<PendingWarning> uncited_shown_warnings(const JsonObject& files);

// The non-empty `text` strings of the blocks whose `type` is exactly "text"
// or "Text".
std::vector<std::string> transcript_text_blocks(const JsonArray& blocks);

// The decision numbers a reply cites, in order of appearance (repeats kept):
// "D-" and 1 to 7 ASCII digits, with neither a letter, a digit nor "_"
// directly before the "D" or after the digits. The text is UTF-8.
std::vector<std::int64_t> cited_decision_numbers(std::string_view text);

// Whether a reply of the given time may cite a warning shown at the record's
// `at`: a reply without a time always may; otherwise it must not be older.
bool reply_not_older_than_warning(std::optional<double> reply_time, const JsonObject& record);

// The agent's reply texts of one transcript line (a Claude Code assistant
// line outside a side chain, or a Codex completed agent message); none for
// any other line, and for a line that is not a UTF-8 JSON object. `time`
// receives the line's `timestamp` when it parses.
std::vector<std::string> transcript_line_replies(std::string_view line, std::optional<double>& time);

// Scans the transcript after the session ledger's stored position, records
// the cited warnings and the new position in the ledger (under the lock
// "session_context.json", when the session record is still current) and
// appends each newly cited warning's id to the repository's `cited` list in
// `edit_checks.json`. A transcript that cannot be examined or read is no
// error: nothing changes. Errors are those of the lock and the writes.
Expected<void, CommandError> scan_transcript_citations(SystemContext& context, std::string_view transcript_path,
                                                       const LedgerSession& session, std::string_view repository,
                                                       const ServiceClock& clock = system_service_clock());

}  // namespace quorvanel
