#include "anchors/shell_targets.hpp"

#include <algorithm>

#include "base/core.hpp"
#include "base/locations.hpp"
#include "base/pypath.hpp"
#include "base/pystr.hpp"

namespace quorvanel {

namespace {

bool is_shell_whitespace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool is_shell_punctuation(char c) {
    return c == ';' || c == '&' || c == '|' || c == '<' || c == '>' || c == '(' || c == ')';
}

bool is_shell_quote(char c) { return c == '\'' || c == '"'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }


// A NAME=value word: a letter or "_", then letters, digits or "_", then "=".
bool is_assignment_word(std::string_view token) {
    if (token.empty() || !(is_ascii_letter(token[0]) || token[0] == '_')) return false;
    for (std::size_t i = 1; i < token.size(); ++i) {
        const char c = token[i];
        if (c == '=') return true;
        if (!(is_ascii_letter(c) || is_ascii_digit(c) || c == '_')) return false;
    }
    return false;
}

// "-i", "-ni", "-Ei", "-i.bak", "--in-place" and "--in-place=.bak" edit in
// place (GNU sed keeps a backup under the suffix, but still writes the file);
// "-E" and "-I" do not. Like getopt, any start of "in-place" names it: no
// other long option of sed begins with "i".
bool is_sed_in_place_option(std::string_view word) {
    if (word.starts_with("--")) {
        const std::string_view name = word.substr(2, word.find('=') - 2);
        return !name.empty() && std::string_view("in-place").starts_with(name);
    }
    if (word.size() < 2 || word[0] != '-') return false;
    for (std::size_t i = 1; i < word.size() && is_ascii_letter(word[i]); ++i) {
        if (word[i] == 'i') return true;
    }
    return false;
}

bool is_write_operator(std::string_view token) {
    return token == ">" || token == ">>" || token == ">|" || token == "&>" || token == "&>>";
}

bool is_skipped_operator(std::string_view token) {
    return token == "<" || token == "<<" || token == "<<<" || token == ">&" || token == "<&";
}

// True for a word whose beginning names another machine in plain text: what a
// variable, a pattern or a substitution after it comes to, the file is still
// there. A pattern in that beginning can only match names on that machine (a
// server named "?" stays a server); a variable, a substitution or a brace list
// there could name any place.
bool names_another_machine(std::string_view word) {
    const std::size_t head = network_head_size(word);
    return head > 0 && word.substr(0, head).find_first_of("\n$`{}") == std::string_view::npos;
}

// Descriptor numbers, overlong words, variables, globs, command substitution,
// brace lists and URLs are never file names the command writes or reads. The
// "?" of a long-path marker and the braces of a volume GUID are part of the
// name, though, and a word that begins on another machine stays there: a
// write there must not pass unseen.
bool is_candidate_word(std::string_view word) {
    if (std::all_of(word.begin(), word.end(), is_ascii_digit)) return false;
    if (word.size() > shell_word_char_limit && char_count(word) > shell_word_char_limit) return false;
    if (word.find("://") != std::string_view::npos) return false;
    if (names_another_machine(word)) return true;
    const std::string_view name = word.substr(device_marker_size(word));
    return name.find_first_of("\n$*?[{}`") == std::string_view::npos;
}

// Looks the path up only when it names no other machine: a command the user
// has not approved yet must not make the system connect to a host it names.
// A write there, or through a volume GUID, is recorded unseen, so that the
// checks know of a file they cannot judge.
void examine_word(std::string_view word, bool written, std::string_view folder, std::string_view home,
                  std::vector<FileTarget>& targets) {
    const std::optional<std::string> path = join_target_path(word, folder, home);
    if (!path) return;
    if (is_opaque_path(*path)) {
        if (written) record_file_target(targets, *path, true);
        return;
    }
    if (is_file(*path)) {
        record_file_target(targets, *path, written);
    } else if (written && is_dir(target_path_helper(*path))) {
        record_file_target(targets, *path, true);
    }
}

}  // namespace

std::optional<std::vector<std::string>> shell_tokens(std::string_view text) {
    enum class State { Between, Word, Punctuation, Single, Double, Escape };
    std::vector<std::string> tokens;
    std::string token;
    bool quoted = false;
    State state = State::Between;
    State escaped_from = State::Word;

    const auto emit = [&] {
        if (!token.empty() || quoted) tokens.push_back(token);
        token.clear();
        quoted = false;
    };
    const auto skip_comment = [&](std::size_t& i) {
        const std::size_t line_end = text.find('\n', i + 1);
        i = line_end == std::string_view::npos ? text.size() : line_end;
    };

    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        switch (state) {
            case State::Between:
                if (is_shell_whitespace(c)) {
                } else if (c == '#') {
                    skip_comment(i);
                } else if (c == '\\') {
                    escaped_from = State::Word;
                    state = State::Escape;
                } else if (is_shell_punctuation(c)) {
                    token.push_back(c);
                    state = State::Punctuation;
                } else if (is_shell_quote(c)) {
                    quoted = true;
                    state = c == '\'' ? State::Single : State::Double;
                } else {
                    token.push_back(c);
                    state = State::Word;
                }
                break;
            case State::Word:
            case State::Punctuation:
                if (is_shell_whitespace(c)) {
                    emit();
                    state = State::Between;
                } else if (c == '#') {
                    skip_comment(i);
                    emit();
                    state = State::Between;
                } else if (state == State::Punctuation) {
                    if (is_shell_punctuation(c)) {
                        token.push_back(c);
                    } else {
                        emit();
                        state = State::Between;
                        continue;  // read again as the start of the next token
                    }
                } else if (is_shell_quote(c)) {
                    quoted = true;
                    state = c == '\'' ? State::Single : State::Double;
                } else if (c == '\\') {
                    escaped_from = State::Word;
                    state = State::Escape;
                } else if (is_shell_punctuation(c)) {
                    emit();
                    state = State::Between;
                    continue;
                } else {
                    token.push_back(c);
                }
                break;
            case State::Single:
                if (c == '\'') {
                    state = State::Word;
                } else {
                    token.push_back(c);
                }
                break;
            case State::Double:
                if (c == '"') {
                    state = State::Word;
                } else if (c == '\\') {
                    escaped_from = State::Double;
                    state = State::Escape;
                } else {
                    token.push_back(c);
                }
                break;
            case State::Escape:
                if (escaped_from == State::Double && c != '\\' && c != '"') token.push_back('\\');
                token.push_back(c);
                state = escaped_from;
                break;
        }
        ++i;
    }
    if (state == State::Single || state == State::Double || state == State::Escape) return std::nullopt;
    if (state != State::Between) emit();
    return tokens;
}

bool is_shell_separator(std::string_view token) {
    return !token.empty() && token.find_first_not_of(";&|()") == std::string_view::npos;
}

std::vector<FileTarget> bash_write_targets(const SystemContext& context, std::string_view command,
                                           std::string_view folder) {
    std::vector<FileTarget> targets;
    const std::optional<std::vector<std::string>> tokens =
        shell_tokens(str_prefix_chars(command, shell_command_char_limit));
    if (!tokens) return targets;

    const std::string home = home_dir(context);
    std::string current(folder);
    std::vector<std::string> segment;
    const std::size_t count = std::min(tokens->size(), shell_token_budget);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string& token = (*tokens)[i];
        if (is_shell_separator(token)) {
            current = shell_write_targets(segment, current, home, targets);
            segment.clear();
        } else {
            segment.push_back(token);
        }
    }
    shell_write_targets(segment, current, home, targets);
    return targets;
}

std::string shell_write_targets(const std::vector<std::string>& tokens, std::string_view folder,
                                std::string_view home, std::vector<FileTarget>& targets) {
    if (tokens.empty()) return std::string(folder);
    std::vector<std::string> words = skip_assignment_words(tokens);
    if (words.empty()) words = tokens;

    if (words[0] == "cd") {
        for (std::size_t i = 1; i < words.size(); ++i) {
            if (!words[i].empty() && words[i][0] == '-') continue;
            const std::optional<std::string> target = join_target_path(words[i], folder, home);
            // A place that is never looked up (another machine, a volume
            // named by its GUID) is taken as it reads: the words after it
            // then name files there, which the checks know they cannot judge.
            if (target && (is_opaque_path(*target) || is_dir(*target))) return *target;
            break;
        }
        return std::string(folder);
    }

    const std::string command = split_basename(words[0]);
    const bool is_tee = command == "tee";
    bool in_place = false;
    if (command == "sed") {
        in_place = std::any_of(words.begin() + 1, words.end(),
                               [](const std::string& word) { return is_sed_in_place_option(word); });
    }

    bool write_position = is_tee;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& word = words[i];
        const bool writes_here = write_position;
        write_position = is_tee;
        if (word.empty() || is_skipped_operator(word) || word[0] == '-') continue;
        if (is_write_operator(word)) {
            write_position = true;
            continue;
        }
        if (!is_candidate_word(word)) continue;
        examine_word(word, writes_here || in_place, folder, home, targets);
    }
    return std::string(folder);
}

std::vector<std::string> skip_assignment_words(const std::vector<std::string>& tokens) {
    std::vector<std::string> words;
    for (const std::string& token : tokens) {
        if (!is_assignment_word(token)) words.push_back(token);
    }
    return words;
}

std::optional<std::string> join_target_path(std::string_view word, std::string_view folder, std::string_view home) {
    // Read before the join: without its marker, a long form of a share or a
    // volume would name a file under the folder.
    std::optional<std::string> place = long_path_place(word);
    std::string path = place ? normpath(*place) : normpath(path_join(folder, expand_user(word, home)));
    // Each of the two steps drops one extended-length prefix, so a word that
    // repeats it ("//?///?///?/x") can come out relative: it would then name
    // a file in whatever folder this process runs in. A long form's place is
    // held to the same rule, wherever it came from.
    if (!is_abs_path(path)) return std::nullopt;
    return path;
}

std::string target_path_helper(std::string_view path) { return path_split(path).head; }

void record_file_target(std::vector<FileTarget>& targets, std::string_view path, bool written) {
    for (FileTarget& held : targets) {
        if (held.path == path) {
            held.written = held.written || written;
            return;
        }
    }
    targets.push_back(FileTarget{std::string(path), written});
}

}  // namespace quorvanel
