// A small Claude Code session and the extractor's answer for it, for tests
// that run a real capture with the test helper serving as `claude`.
#pragma once

#include <string>

namespace quorvanel::testing {

// Four turns of a Claude Code transcript (JSON lines) for the session, with
// the given working folder, that settle the ledger's database.
std::string claude_session_text(const std::string& session, const std::string& cwd);

// What `claude -p` answers for that session: one decision, Postgres over MySQL.
std::string claude_extractor_result();

}  // namespace quorvanel::testing
