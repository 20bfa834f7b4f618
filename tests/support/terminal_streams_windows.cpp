#include "support/terminal_streams.hpp"

namespace quorvanel::testing {

// Windows has no pseudo-terminal of this kind: ready() stays false and the
// tests that need one skip.
TerminalStreams::TerminalStreams(bool, bool) {}
TerminalStreams::~TerminalStreams() = default;
void TerminalStreams::type(const std::string&) {}
void TerminalStreams::pipe_input(const std::string&) {}

}  // namespace quorvanel::testing
