// The files a shell command touches, read from the command text alone: which
// files it writes (redirections, `tee`, in-place `sed`) and which existing
// files it merely names. Nothing is run; the only side effects are existence
// checks on the file system, and a command that cannot be split into words
// touches no files.
//
// This is a heuristic for the tool hook, not a shell: copies, moves and
// interpreter one-liners (`cp a b`, `python -c ...`) never count as writes,
// and a quoted ";" separates like a bare one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "anchors/file_checks.hpp"

namespace quorvanel {

struct SystemContext;

// Only this many characters of a command are read.
inline constexpr std::size_t shell_command_char_limit = 20000;
// Only this many tokens (separators included) are examined.
inline constexpr std::size_t shell_token_budget = 400;
// Longer words are never joined or looked up.
inline constexpr std::size_t shell_word_char_limit = 400;

// The command's tokens as Python's shlex gives them in POSIX mode with
// punctuation characters and whitespace splitting on; none for an unclosed
// quote or an escape at the very end.
std::optional<std::vector<std::string>> shell_tokens(std::string_view text);

// True for a token made only of ";", "&", "|", "(" and ")".
bool is_shell_separator(std::string_view token);

// The files the command touches, unique by path, in the order first seen.
// `folder` is where the command runs; "~" stands for the context's home
// folder. Nothing on another machine is looked up: a write there is recorded
// as it reads, anything else there is left out.
std::vector<FileTarget> bash_write_targets(const SystemContext& context, std::string_view command,
                                           std::string_view folder);

// Records the targets of one simple command into `targets` and gives the
// folder the following commands run in, changed only by a `cd`: into an
// existing local folder, or into any place on another machine or named by
// its volume's GUID, which is taken without a look-up.
std::string shell_write_targets(const std::vector<std::string>& tokens, std::string_view folder,
                                std::string_view home, std::vector<FileTarget>& targets);

// The tokens without the NAME=value words.
std::vector<std::string> skip_assignment_words(const std::vector<std::string>& tokens);

// The word with "~" expanded, joined to the folder and normalised; none when
// that is not an absolute path (the folder is always one).
std::optional<std::string> join_target_path(std::string_view word, std::string_view folder, std::string_view home);

// The folder part of a candidate path.
std::string target_path_helper(std::string_view path);

// Adds the path, or, when it is listed already, marks it written when this
// record writes it; the list keeps its order.
void record_file_target(std::vector<FileTarget>& targets, std::string_view path, bool written);

}  // namespace quorvanel
