// One examined file of a tool call that still has something to say, and the
// piece of the tool hook's answer the service's warning text for it becomes:
// the text for the agent, a status line for the user, and the ledger change
// that remembers what was shown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "anchors/anchor_index.hpp"
#include "anchors/anchor_rules.hpp"
#include "anchors/warnings_ledger.hpp"
#include "base/pyjson.hpp"
#include "service/sign_in.hpp"

namespace quorvanel {

struct SystemContext;

// An edited line range [first, last].
using LineRange = std::pair<std::int64_t, std::int64_t>;

struct FileCheck {
    // Seconds since the index was fetched; only when its fetch time is usable.
    std::optional<std::int64_t> index_age_s;
    // The sign-in whose index applies.
    SignIn sign_in;
    // The repository identity; also the key of its counters.
    std::string repository;
    // Repository-relative, "/" separated.
    std::string path;
    // Empty for a presence-only check.
    std::vector<AnchorMatch> matches;
    std::vector<LineRange> ranges;
    // Numbers of the matches already shown in this session.
    std::vector<std::int64_t> in_context;
    // For each match, the index's decision of that number (when it has one).
    JsonArray decisions;
    LedgerSession session;
    // The file's new ledger entry; absent for a presence-only check.
    std::optional<JsonObject> ledger_entry;
    // "before_edit", "read" or "after_edit".
    std::string moment;
    // The open pull requests of others on the file must be said.
    bool presence = false;
};

// One item of the tool hook's answer.
struct WarningPart {
    // For the agent's context; may be empty.
    std::string context;
    // For the user's status line.
    std::string message;
    LedgerSession session;
    // What the item says, to be recorded once the answer is delivered.
    std::optional<LedgerWrite> ledger_write;
};

// The inputs both builders share; everything is copied into the check.
struct FileCheckBasis {
    const JsonArray& index_decisions;
    const LedgerSession& session;
    const SignIn& sign_in;
    std::string_view repository;
    std::string_view path;
    std::string_view moment;
    const std::vector<LineRange>& ranges;
    bool presence = false;
    const AnchorIndexEntry& index_entry;
    // Epoch seconds.
    double now = 0.0;
};

// The matches, in_context numbers and ledger entry are taken over.
FileCheck build_file_check(const FileCheckBasis& basis, std::vector<AnchorMatch> matches,
                           std::vector<std::int64_t> in_context, std::optional<JsonObject> ledger_entry);

// A check that only says the file's presence.
FileCheck build_presence_file_check(const FileCheckBasis& basis);

// For each match, a copy of the first index decision of its number; a match
// without one adds nothing.
JsonArray decisions_for_matches(const JsonArray& index_decisions, const std::vector<AnchorMatch>& matches);

// The piece of the answer for the service's warning of one check, and, for a
// check with a ledger entry, the `edit_warning` event. Never fails.
WarningPart edit_warnings_text(const SystemContext& context, const FileCheck& check, const JsonObject& warning,
                               std::string_view text, std::string_view tool_name, std::string_view session_id);

}  // namespace quorvanel
