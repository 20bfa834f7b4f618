// qv_test_helper: a small program that tests start as a child process.
//
// Under its own name it runs the actions given as its arguments, in order:
//   echo                 copy standard input to standard output
//   count-input          read standard input to its end, print the byte count
//   input-to-file FILE   copy standard input to FILE
//   ignore-input         leave standard input unread (a no-op made explicit)
//   close-input          close standard input (a writer then meets a broken pipe)
//   stdout TEXT          write TEXT to standard output (stderr TEXT likewise)
//   stdout-bytes N       write N bytes of the pattern "abc...z" repeated
//   stderr-bytes N       the same on standard error
//   stdout-file FILE     copy FILE to standard output
//   print-env NAME       print the variable's value and "\n" (nothing if unset)
//   sleep-ms N           sleep N milliseconds
//   exit N               exit at once with code N (the default end is 0)
//   record FILE          append a run record (helper_protocol.hpp) to FILE
//   grandchild MS        start a copy that sleeps MS milliseconds holding our
//                        standard streams, and print its process id
//   alive PID            print "alive" or "dead" for a process id
//   kill PID             end a process (tests clean up kept descendants)
//   pid                  print our own process id
//   open-fds             print how many descriptors above 2 are open
//                        (POSIX; prints -1 where it cannot tell)
//   input-kind           print what standard input is: "null" (the null
//                        device), "closed", "other" (POSIX; "unknown" elsewhere)
//
// Copied under another name (git, claude, codex, mise, ...) it reads the
// scenario file named by QV_HELPER_SCENARIO and runs the actions of the
// first case that matches its program name and arguments:
//   # comment
//   case git rev-parse --abbrev-ref HEAD
//     stdout "feature/x\n"
//     exit 0
//   case git *
//     stderr "fatal: not a git repository\n"
//     exit 128
// A case line holds the program name (or * for any) and the argument
// pattern: a bare ? matches any one argument, a bare * as the last token any
// rest. Tokens are split at white space; double quotes keep spaces and take
// the escapes \n \r \t \" \\ \xHH. A first argument "--qv-helper" forces the
// argument mode under any name (the helper uses it to start copies of itself).
// No matching case: a message on standard error and exit code 97; no
// scenario file: exit code 98; bad actions: exit code 99.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "helper_platform.hpp"
#include "helper_protocol.hpp"

namespace quorvanel::test_helper {

namespace {

constexpr int kNoCase = 97;
constexpr int kNoScenario = 98;
constexpr int kBadAction = 99;

struct Token {
    std::string text;
    bool quoted = false;
};

void say(Stream stream, const std::string& text) { write_stream(stream, text.data(), text.size()); }

[[noreturn]] void fail(int code, const std::string& message) {
    say(Stream::Err, "qv_test_helper: " + message + "\n");
    std::exit(code);
}

std::uint64_t number(const std::string& text) {
    char* end = nullptr;
    unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0') fail(kBadAction, "not a number: " + text);
    return value;
}

// File names are UTF-8 on every platform.
std::filesystem::path file_path(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string read_file(const std::string& path) {
    std::ifstream in(file_path(path), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_pattern(Stream stream, std::uint64_t count) {
    static char chunk[65536];
    for (std::size_t i = 0; i < sizeof chunk; ++i) chunk[i] = static_cast<char>('a' + i % 26);
    // Every chunk starts the pattern at a multiple of 26, so the bytes form
    // one unbroken "abc...z" sequence.
    const std::size_t step = sizeof chunk - sizeof chunk % 26;
    while (count > 0) {
        std::size_t n = count < step ? static_cast<std::size_t>(count) : step;
        if (!write_stream(stream, chunk, n)) return;
        count -= n;
    }
}

std::string read_all_input() {
    std::string data;
    char buffer[65536];
    for (;;) {
        long n = read_input(buffer, sizeof buffer);
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
}

int operand_count(const std::string& action) {
    static const std::pair<const char*, int> table[] = {
        {"echo", 0},         {"count-input", 0}, {"input-to-file", 1}, {"ignore-input", 0},
        {"stdout", 1},       {"stderr", 1},      {"stdout-bytes", 1},  {"stderr-bytes", 1},
        {"stdout-file", 1},  {"print-env", 1},   {"sleep-ms", 1},      {"exit", 1},
        {"record", 1},       {"grandchild", 1},  {"alive", 1},         {"pid", 0},
        {"kill", 1},         {"open-fds", 0},   {"close-input", 0},
        {"input-kind", 0},
    };
    for (const auto& [name, count] : table) {
        if (action == name) return count;
    }
    return -1;
}

void record_run(const std::string& file, const std::vector<std::string>& argv) {
    RunRecord record;
    record.pid = own_process_id();
    record.argv = argv;
    record.cwd = current_folder();
    record.env = environment_entries();
    // A record that cannot be written must not pass for a run that never
    // happened: a busy machine gets a few tries, then the run fails loudly.
    const std::string text = format_record(record);
    for (int attempt = 0; !append_to_file(file, text); ++attempt) {
        if (attempt == 50) fail(kBadAction, "cannot append the run's record to " + file);
        sleep_ms(100);
    }
}

// Runs the actions; gives the exit code.
int run_actions(const std::vector<std::string>& actions, const std::vector<std::string>& argv) {
    std::size_t i = 0;
    while (i < actions.size()) {
        const std::string& action = actions[i];
        int operands = operand_count(action);
        if (operands < 0) fail(kBadAction, "unknown action: " + action);
        if (i + static_cast<std::size_t>(operands) >= actions.size()) {
            fail(kBadAction, "missing operand of " + action);
        }
        const std::string operand = operands > 0 ? actions[i + 1] : std::string();
        i += 1 + operands;

        if (action == "echo") {
            char buffer[65536];
            for (;;) {
                long n = read_input(buffer, sizeof buffer);
                if (n <= 0) break;
                if (!write_stream(Stream::Out, buffer, static_cast<std::size_t>(n))) break;
            }
        } else if (action == "count-input") {
            say(Stream::Out, std::to_string(read_all_input().size()) + "\n");
        } else if (action == "input-to-file") {
            std::string data = read_all_input();
            std::ofstream out(file_path(operand), std::ios::binary | std::ios::trunc);
            out << data;
        } else if (action == "ignore-input") {
        } else if (action == "close-input") {
            close_input();
        } else if (action == "stdout") {
            say(Stream::Out, operand);
        } else if (action == "stderr") {
            say(Stream::Err, operand);
        } else if (action == "stdout-bytes") {
            write_pattern(Stream::Out, number(operand));
        } else if (action == "stderr-bytes") {
            write_pattern(Stream::Err, number(operand));
        } else if (action == "stdout-file") {
            say(Stream::Out, read_file(operand));
        } else if (action == "print-env") {
            bool found = false;
            std::string value = environment_value(operand, found);
            if (found) say(Stream::Out, value + "\n");
        } else if (action == "sleep-ms") {
            sleep_ms(number(operand));
        } else if (action == "exit") {
            return static_cast<int>(number(operand));
        } else if (action == "record") {
            record_run(operand, argv);
        } else if (action == "grandchild") {
            std::uint64_t pid = start_copy({"sleep-ms", operand});
            if (pid == 0) fail(kBadAction, "cannot start a copy of the helper");
            say(Stream::Out, std::to_string(pid) + "\n");
        } else if (action == "alive") {
            say(Stream::Out, process_alive(number(operand)) ? "alive\n" : "dead\n");
        } else if (action == "kill") {
            kill_process(number(operand));
        } else if (action == "open-fds") {
            say(Stream::Out, std::to_string(count_open_descriptors()) + "\n");
        } else if (action == "input-kind") {
            say(Stream::Out, input_kind() + "\n");
        } else if (action == "pid") {
            say(Stream::Out, std::to_string(own_process_id()) + "\n");
        }
    }
    return 0;
}

// ---- scenarios ----

std::vector<Token> tokenize(const std::string& line) {
    std::vector<Token> tokens;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        if (i >= line.size() || line[i] == '#') break;
        Token token;
        if (line[i] == '"') {
            token.quoted = true;
            ++i;
            while (i < line.size() && line[i] != '"') {
                char c = line[i++];
                if (c != '\\' || i >= line.size()) {
                    token.text += c;
                    continue;
                }
                char e = line[i++];
                switch (e) {
                    case 'n': token.text += '\n'; break;
                    case 'r': token.text += '\r'; break;
                    case 't': token.text += '\t'; break;
                    case 'x':
                        if (i + 1 < line.size() && hex_digit(line[i]) >= 0 && hex_digit(line[i + 1]) >= 0) {
                            token.text += static_cast<char>(hex_digit(line[i]) * 16 + hex_digit(line[i + 1]));
                            i += 2;
                        } else {
                            token.text += "\\x";
                        }
                        break;
                    default: token.text += e; break;
                }
            }
            ++i;  // closing quote
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
                token.text += line[i++];
            }
        }
        tokens.push_back(std::move(token));
    }
    return tokens;
}

bool case_matches(const std::vector<Token>& pattern, const std::string& name,
                  const std::vector<std::string>& args) {
    // pattern[0] is "case", pattern[1] the program name.
    if (pattern.size() < 2) return false;
    const Token& program = pattern[1];
    if (!(program.text == "*" && !program.quoted) && program.text != name) return false;
    std::size_t p = 2;
    std::size_t a = 0;
    for (; p < pattern.size(); ++p, ++a) {
        const Token& token = pattern[p];
        if (!token.quoted && token.text == "*" && p + 1 == pattern.size()) return true;
        if (a >= args.size()) return false;
        if (!token.quoted && token.text == "?") continue;
        if (token.text != args[a]) return false;
    }
    return a == args.size();
}

std::string program_name(const std::string& argv0) {
    std::size_t slash = argv0.find_last_of("/\\");
    std::string name = slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
    if (name.size() > 4) {
        std::string tail = name.substr(name.size() - 4);
        for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (tail == ".exe") name.resize(name.size() - 4);
    }
    return name;
}

int run_scenario(const std::string& name, const std::vector<std::string>& argv) {
    bool found = false;
    std::string file = environment_value("QV_HELPER_SCENARIO", found);
    if (!found || file.empty()) fail(kNoScenario, "QV_HELPER_SCENARIO is not set");
    std::ifstream in(file_path(file), std::ios::binary);
    if (!in) fail(kNoScenario, "cannot read the scenario " + file);

    std::vector<std::string> args(argv.begin() + 1, argv.end());
    bool matched = false;
    std::vector<std::string> actions;
    std::string line;
    while (std::getline(in, line)) {
        std::vector<Token> tokens = tokenize(line);
        if (tokens.empty()) continue;
        if (!tokens[0].quoted && tokens[0].text == "case") {
            if (matched) break;
            matched = case_matches(tokens, name, args);
            continue;
        }
        if (matched) {
            for (auto& token : tokens) actions.push_back(std::move(token.text));
        }
    }
    if (!matched) {
        std::string shown = name;
        for (const auto& arg : args) shown += " " + arg;
        fail(kNoCase, "no scenario case for: " + shown);
    }
    return run_actions(actions, argv);
}

}  // namespace

int helper_main(const std::vector<std::string>& argv) {
    if (argv.empty()) return kBadAction;
    if (argv.size() > 1 && argv[1] == "--qv-helper") {
        std::vector<std::string> actions(argv.begin() + 2, argv.end());
        return run_actions(actions, argv);
    }
    std::string name = program_name(argv[0]);
    if (name != "qv_test_helper") return run_scenario(name, argv);
    std::vector<std::string> actions(argv.begin() + 1, argv.end());
    return run_actions(actions, argv);
}

}  // namespace quorvanel::test_helper
