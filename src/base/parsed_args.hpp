// The parsed command line handed to every command handler.
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/command_error.hpp"
#include "base/result.hpp"

namespace quorvanel {

// What a command handler gives back: the process exit code, or an error that
// run_cli prints and turns into the exit code.
using CommandResult = Expected<int, CommandError>;

struct ParsedArgs {
    // The command word ("capture", "hook", ...).
    std::string command;
    // Positional arguments in the order given.
    std::vector<std::string> positionals;
    // Names of the flags given, in order, repeats kept.
    std::vector<std::string> flags;
    // Value options by name; a repeated option keeps its last value.
    std::map<std::string, std::string, std::less<>> options;

    // The value text of a value option, or none when it was not given.
    std::optional<std::string> option(std::string_view name) const {
        auto it = options.find(name);
        if (it == options.end()) return std::nullopt;
        return it->second;
    }
    // Whether the flag was given (exact name).
    bool has_flag(std::string_view name) const {
        return std::find(flags.begin(), flags.end(), name) != flags.end();
    }
};

// Whether a flags list holds "--no-browser".
inline bool has_no_browser_flag(const std::vector<std::string>& flags) {
    return std::find(flags.begin(), flags.end(), std::string_view("--no-browser")) != flags.end();
}

// The two agents the command line names.
enum class AgentName { ClaudeCode, Codex };

// "claude-code" or "claude_code" give Claude Code, "codex" gives Codex;
// anything else (compared exactly) gives none.
inline std::optional<AgentName> parse_agent_name(std::string_view text) {
    if (text == "claude-code" || text == "claude_code") return AgentName::ClaudeCode;
    if (text == "codex") return AgentName::Codex;
    return std::nullopt;
}

}  // namespace quorvanel
