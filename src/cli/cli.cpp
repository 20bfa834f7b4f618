/*
 * Turns the command-line words into one of four outcomes: the version, help, a usage error or a
 * command to run, and then acts on it. parse_command_line looks up the first word in
 * command_table. parse_arguments splits the remaining words into flags, valued options and
 * positionals using that command's option table, and check_arguments applies the per-command rules
 * the table cannot express. run_cli prints the version or help to standard output, and writes
 * usage errors with exit code 2. Otherwise it calls the handler and lets finish_command turn the
 * handler's error kind into exit code 1 or 2.
 */
#include "cli/cli.hpp"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

#include "anchors/anchors_check.hpp"
#include "anchors/anchors_sync.hpp"
#include "base/logging.hpp"
#include "base/pystr.hpp"
#include "base/system.hpp"
#include "base/version.hpp"
#include "capture/record_command.hpp"
#include "cli/ask.hpp"
#include "cli/capture_command.hpp"
#include "cli/deploy.hpp"
#include "cli/hook_entry.hpp"
#include "cli/login_command.hpp"
#include "cli/onboarding.hpp"
#include "cli/pause_command.hpp"
#include "cli/status_command.hpp"
#include "cli/uninstall_command.hpp"
#include "handoffs/digest_command.hpp"
#include "watcher/apply_update.hpp"
#include "watcher/update_command.hpp"
#include "watcher/watch_command.hpp"

namespace quorvanel {

namespace {

// ---- Option tables ------------------------------------------------------------

struct OptionRow {
    // takes_value means the option needs a value, given after "=" or as the next word. Without it,
    // the option is a flag and only its name is recorded.
    std::string_view name;
    bool takes_value;
};

constexpr OptionRow init_options[] = {
    {"--url", true}, {"--no-browser", false}, {"--no-hooks", false}, {"--no-watcher", false}};
constexpr OptionRow login_options[] = {{"--url", true}, {"--no-browser", false}};
constexpr OptionRow status_options[] = {{"--session", true}, {"--cwd", true}};
constexpr OptionRow capture_options[] = {
    {"--task", true},      {"--project", true},   {"--workspace", true}, {"--agent", true},
    {"--session", true},   {"--cwd", true},       {"--auto", false},     {"--from-hook", false},
    {"--all", false},      {"--block", true},     {"--model", true},     {"--effort", true},
    {"--wait-idle", false}, {"--dry-run", false}, {"--print-delta", false}};
constexpr OptionRow record_options[] = {{"--title", true},     {"--task", true},  {"--project", true},
                                        {"--workspace", true}, {"--agent", true}, {"--file", true},
                                        {"--model", true},     {"--effort", true}};
constexpr OptionRow deploy_options[] = {{"--ref", true}, {"--tool", true}};
constexpr OptionRow anchors_options[] = {
    {"--remote", true}, {"--cwd", true}, {"--transcript", true}, {"--session-id", true}};
constexpr OptionRow watch_options[] = {{"--once", false}, {"--environment-file", true}};
constexpr OptionRow digest_options[] = {
    {"--workspace", true}, {"--model", true}, {"--effort", true}, {"--from-watcher", false}};
constexpr OptionRow update_options[] = {{"--rollback", false}};
constexpr OptionRow pause_options[] = {{"--hours", true}};
constexpr OptionRow post_update_options[] = {{"--from", true}, {"--expect", true}};
constexpr OptionRow apply_update_options[] = {
    {"--from", true}, {"--parent", true}, {"--expect", true}, {"--rollback", false}};

// ---- Dispatch -----------------------------------------------------------------

using CommandHandler = CommandResult (*)(SystemContext& context, const ParsedArgs& args);

CommandResult run_hook_command(SystemContext& context, const ParsedArgs& args) {
    // check_arguments has already required exactly two positionals, the agent and the event, so
    // both at() calls find them.
    return run_hook_entry(context, args.positionals.at(0), args.positionals.at(1), hook_handlers());
}

CommandResult run_update_front(SystemContext& context, const ParsedArgs& args) {
    return run_update_command(context, args.flags);
}

// A background job: it prints nothing and ends with 0 whatever happens, so
// its failures reach only the event log (the path positional is not used).
CommandResult run_anchors_sync_front(SystemContext& context, const ParsedArgs& args) {
    // A failed result is logged under its reported kind name, and any exception is caught and
    // logged as "panic"; neither reaches the caller.
    try {
        const AnchorsSyncOptions options{args.option("--remote"), args.option("--cwd"), args.option("--transcript"),
                                         args.option("--session-id")};
        if (auto synced = run_anchors_sync(context, options); !synced) {
            log_event(context, "anchors_sync_error",
                      {{"error", std::string(reported_kind_name(synced.error().kind))}});
        }
    } catch (...) {
        log_event(context, "anchors_sync_error", {{"error", "panic"}});
    }
    return 0;
}

// The positionals were checked before: "check" or "sync", then at most a path.
CommandResult run_anchors_command(SystemContext& context, const ParsedArgs& args) {
    // The sync route ignores the optional path positional.
    if (args.positionals.at(0) == "sync") return run_anchors_sync_front(context, args);
    // check needs the second positional, which check_arguments allows but does not require.
    if (args.positionals.size() < 2) return client_error("Pass a file: quorvanel anchors check PATH");
    return run_anchors_check(context, args.positionals[1]);
}

struct CommandEntry {
    // find_command matches this name exactly and with case.
    std::string_view name;
    // A command without a table accepts no option at all.
    std::optional<std::span<const OptionRow>> options;
    CommandHandler handler;
};

// Every command word, its option table and its handler.
const CommandEntry command_table[] = {
    {"ask", std::nullopt, run_ask_command},
    {"init", init_options, run_init_command},
    {"login", login_options, run_login_command},
    {"status", status_options, run_status_command},
    {"uninstall", std::nullopt, run_uninstall_command},
    {"capture", capture_options, run_capture_command},
    {"record", record_options, run_record_command},
    {"deploy", deploy_options, run_deploy_command},
    {"hook", std::nullopt, run_hook_command},
    {"anchors", anchors_options, run_anchors_command},
    {"watch", watch_options, run_watch_command},
    {"digest", digest_options, run_digest_command},
    {"update", update_options, run_update_front},
    {"pause", pause_options, run_pause_command},
    {"resume", std::nullopt, run_resume_command},
    {"post-update", post_update_options, run_post_update_command},
    {"apply-update", apply_update_options, run_apply_update_command},
};

const CommandEntry* find_command(std::string_view name) {
    // The search is linear and returns the first entry with the name, so a duplicated word would
    // hide the later entry.
    for (const CommandEntry& entry : command_table) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

// ---- Texts --------------------------------------------------------------------

constexpr std::string_view usage_line =
    "usage: quorvanel [--version] "
    "{ask,init,login,status,uninstall,capture,record,deploy,hook,anchors,watch,digest,update} ...";

// Printed to standard output for -h or --help as the first word, or for -h anywhere after the
// command word.
constexpr std::string_view help_text =
    "usage: quorvanel [--version] {ask,init,login,status,uninstall,capture,record,deploy,hook,anchors,watch,digest,update,pause,resume} ...\n"
    "\n"
    "Quorvanel local client\n"
    "\n"
    "commands:\n"
    "  ask         answer a project question only after a verified Quorvanel read (one argument or stdin)\n"
    "  init        sign in, check this repository, install the agent hooks and the watcher\n"
    "  login       sign in to a workspace from the browser (adds or renews its sign-in)\n"
    "  status      what is set up, and how far this repository's latest session is captured\n"
    "  uninstall   remove the agent hooks and the watcher\n"
    "  capture     extract decisions from the next block of a session\n"
    "  record      extract the decisions in a pasted text (a Slack thread, notes) and record them: --title, stdin or --file\n"
    "  deploy      deploy ENVIRONMENT [--ref REF] [--tool NAME]: record what went live from this machine\n"
    "  hook        run by the agents' hooks\n"
    "  anchors     edit-time warnings: which decisions are anchored to a file\n"
    "  watch       capture turns the hooks missed and hand off quiet sessions (launchd or systemd runs it every minute)\n"
    "  digest      summarize due projects into status and topics with your Claude Code or Codex (the watcher runs it)\n"
    "  update      check the signed release now and install it (--rollback: put the previous version back)\n"
    "  pause       pause codex [--hours N]: stop extracting with your Codex (hooks keep warning)\n"
    "  resume      resume codex: extract with your Codex again";

// ---- Parsing ------------------------------------------------------------------

const OptionRow* find_option(std::span<const OptionRow> table, std::string_view name) {
    // Names are compared whole, so an abbreviation such as "--proj" is an unrecognized argument.
    for (const OptionRow& row : table) {
        if (row.name == name) return &row;
    }
    return nullptr;
}

CommandLine usage(std::string message) {
    CommandLine line;
    line.kind = CommandLine::Kind::Usage;
    line.message = std::move(message);
    return line;
}

CommandLine kind_only(CommandLine::Kind kind) {
    CommandLine line;
    line.kind = kind;
    return line;
}

CommandLine parse_arguments(const CommandEntry& command, std::span<const std::string> arguments) {
    CommandLine line;
    line.kind = CommandLine::Kind::Run;
    ParsedArgs& parsed = line.args;
    parsed.command = std::string(command.name);
    bool only_positionals = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // -h is tested before "--", so it asks for help even after "--". --help asks for help only
        // before "--".
        if (argument == "-h") return kind_only(CommandLine::Kind::Help);
        if (!only_positionals && argument == "--") {
            only_positionals = true;
            continue;
        }
        if (!only_positionals && argument == "--help") return kind_only(CommandLine::Kind::Help);
        // After "--", and for any word of two characters or fewer or not starting with "--", the
        // word is a positional. So "-x", "-" and "5" are positionals, and check_arguments later
        // decides whether they are allowed.
        if (only_positionals || argument.size() <= 2 || !argument.starts_with("--")) {
            parsed.positionals.push_back(argument);
            continue;
        }
        // The name ends at the first "=", so "--task=a=b" gives the name "--task" and the value
        // "a=b".
        const auto equals = argument.find('=');
        const std::string_view name = std::string_view(argument).substr(0, equals);
        // A command without a table refuses every option word.
        const OptionRow* row = command.options ? find_option(*command.options, name) : nullptr;
        if (row == nullptr) return usage("unrecognized arguments: " + argument);
        // A flag written as "--auto=yes" is recorded under its name, and the text after "=" is
        // dropped.
        if (!row->takes_value) {
            parsed.flags.emplace_back(name);
            continue;
        }
        std::string value;
        if (equals != std::string::npos) {
            value = argument.substr(equals + 1);
        } else if (i + 1 < arguments.size()) {
            // The next word is taken as the value whatever it looks like, so "--task --auto" sets
            // --task to "--auto".
            value = arguments[++i];
        } else {
            return usage("argument " + std::string(name) + ": expected one argument");
        }
        // A repeated option keeps its last value, while flags are appended each time they appear.
        parsed.options.insert_or_assign(std::string(name), std::move(value));
    }
    return line;
}

// ---- Checks -------------------------------------------------------------------


// Digits only, one leading "+" allowed, within 64 bits.
bool is_unsigned_integer_text(std::string_view text) {
    // Example: "+42" and "0" pass, while "", "+", "-1" and "4 2" fail. The overflow test keeps
    // value * 10 + digit in range, so "18446744073709551615" passes and "18446744073709551616"
    // fails.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return false;
    std::uint64_t value = 0;
    for (char c : text) {
        if (!is_ascii_digit(c)) return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

// A floating-point number: optional sign, then digits with an optional
// fraction and exponent, or inf, infinity or nan in any letter case; no
// blanks anywhere. Values beyond the range read as infinite.
std::optional<double> parse_float_text(std::string_view text) {
    // Examples: "1.5", ".5", "5.", "-2e3", "+INF" and "NaN" parse; ".", "e5", "1e" and " 1" do
    // not. "1e999" gives infinity, and "-nan" gives a NaN without the sign.
    std::string_view rest = text;
    bool negative = false;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    const std::string word = ascii_lower(rest);
    if (word == "inf" || word == "infinity") {
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (word == "nan") return std::numeric_limits<double>::quiet_NaN();
    std::size_t i = 0, digits = 0;
    while (i < rest.size() && is_ascii_digit(rest[i])) ++i, ++digits;
    if (i < rest.size() && rest[i] == '.') {
        ++i;
        while (i < rest.size() && is_ascii_digit(rest[i])) ++i, ++digits;
    }
    // digits counts the digits both before and after the point, so "." alone fails while ".5" and
    // "5." pass.
    if (digits == 0) return std::nullopt;
    if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
        ++i;
        if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
        std::size_t exponent_digits = 0;
        while (i < rest.size() && is_ascii_digit(rest[i])) ++i, ++exponent_digits;
        if (exponent_digits == 0) return std::nullopt;
    }
    if (i != rest.size()) return std::nullopt;
    // The text is plain decimal by now, which strtod reads alike everywhere
    // (the program never changes its locale); overflow gives infinity.
    const std::string copy(rest);
    const double value = std::strtod(copy.c_str(), nullptr);
    return negative ? -value : value;
}


bool is_hook_event(std::string_view agent, std::string_view event) {
    // These four events are accepted for either agent; "pre-tool" is accepted only with codex.
    if (event == "stop" || event == "prompt" || event == "tool" || event == "session-start") return true;
    return event == "pre-tool" && agent == "codex";
}

// The usage message of the first check the arguments fail, or none.
std::optional<std::string> check_arguments(const ParsedArgs& args) {
    // The rules run in order and the first failure's message is returned. ask allows at most one
    // positional. hook, pause, resume, deploy and anchors each check their own positionals and
    // return. capture and record fall through to the final test, which refuses any positional.
    const std::string_view command = args.command;
    const auto& positionals = args.positionals;
    if (command == "ask") {
        if (positionals.size() > 1) return "usage: quorvanel ask [\"question\"] (or pass the question on stdin)";
        return std::nullopt;
    }
    if (command == "hook") {
        if (positionals.size() != 2 || (positionals[0] != "claude-code" && positionals[0] != "codex") ||
            !is_hook_event(positionals[0], positionals[1])) {
            return "usage: quorvanel hook {claude-code,codex} {stop,prompt,tool,pre-tool,session-start}";
        }
        return std::nullopt;
    }
    if (command == "pause" || command == "resume") {
        if (positionals.size() != 1 || positionals[0] != "codex") {
            return "usage: quorvanel " + std::string(command) + " codex" + (command == "pause" ? " [--hours N]" : "");
        }
        if (auto hours = args.option("--hours")) {
            auto value = parse_float_text(*hours);
            // The test is written as !(value > 0) so that NaN also fails. "nan", "0" and "-1" are
            // refused, while "inf" is accepted.
            if (!value || !(*value > 0)) return "argument --hours: invalid value: '" + *hours + "'";
        }
        return std::nullopt;
    }
    if (command == "deploy") {
        // The environment word must hold something besides whitespace and must not start with "-".
        if (positionals.size() != 1 || trim_unicode_whitespace(positionals[0]).empty() ||
            positionals[0].starts_with('-')) {
            return "usage: quorvanel deploy ENVIRONMENT [--ref REF] [--tool NAME]";
        }
        return std::nullopt;
    }
    if (command == "anchors") {
        if (positionals.empty() || positionals.size() > 2 || (positionals[0] != "check" && positionals[0] != "sync")) {
            return "usage: quorvanel anchors {check,sync} [path]";
        }
        return std::nullopt;
    }
    if (command == "capture" || command == "record") {
        if (args.option("--task") && args.option("--project")) {
            return "argument --project: not allowed with argument --task";
        }
        // An --agent value that parse_agent_name does not accept is refused as an invalid choice.
        if (auto agent = args.option("--agent"); agent && !parse_agent_name(*agent)) {
            return "argument --agent: invalid choice: '" + *agent + "'";
        }
    }
    if (command == "record") {
        auto title = args.option("--title");
        // record requires --title, and the title must hold something besides whitespace.
        if (!title || trim_unicode_whitespace(*title).empty()) {
            return "argument --title: required (what the text is, like \"Slack #ops 2026-10-05\")";
        }
    }
    if (command == "capture") {
        // --block must pass is_unsigned_integer_text: digits only, at most one leading "+", within
        // 64 bits.
        if (auto block = args.option("--block"); block && !is_unsigned_integer_text(*block)) {
            return "argument --block: invalid int value: '" + *block + "'";
        }
    }
    // The positionals are joined with single spaces into one message, for example "unrecognized
    // arguments: a b".
    if (!positionals.empty()) return "unrecognized arguments: " + py_join(" ", positionals);
    return std::nullopt;
}

// ---- Output -------------------------------------------------------------------

int usage_error(OutputWriter& errors, std::string_view message) {
    // The short usage line comes first, then the message. The results of write and flush are
    // ignored, and the exit code is always 2.
    std::string text(usage_line);
    text.append("\nquorvanel: error: ").append(message).append("\n");
    (void)errors.write(text);
    (void)errors.flush();
    return 2;
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& arguments) {
    // With no words at all, the command word itself is reported as missing.
    if (arguments.empty()) return usage("the following arguments are required: command");
    const std::string& first = arguments.front();
    // --version, -h and --help are read here only as the first word. After a command word,
    // --version is an unrecognized argument.
    if (first == "--version") return kind_only(CommandLine::Kind::Version);
    if (first == "-h" || first == "--help") return kind_only(CommandLine::Kind::Help);
    const CommandEntry* command = find_command(first);
    if (command == nullptr) return usage("argument command: invalid choice: '" + first + "'");
    CommandLine line = parse_arguments(*command, std::span<const std::string>(arguments).subspan(1));
    // A help or usage result from parse_arguments is returned as it is, and check_arguments is
    // skipped.
    if (line.kind != CommandLine::Kind::Run) return line;
    if (auto message = check_arguments(line.args)) return usage(std::move(*message));
    return line;
}

int finish_command(const CommandResult& result, OutputWriter& errors) {
    if (result) return *result;
    const CommandError& error = result.error();
    // The Error kind prints "unexpected error" and exits with 1. Every other kind prints its
    // message after "quorvanel: " and exits with 2.
    const bool unexpected_failure = error.kind == CommandErrorKind::Error;
    std::string text = unexpected_failure ? "quorvanel: unexpected error: " : "quorvanel: ";
    text.append(error.message).append("\n");
    (void)errors.write(text);
    (void)errors.flush();
    return unexpected_failure ? 1 : 2;
}

int run_cli(SystemContext& context, const std::vector<std::string>& arguments, OutputWriter& errors) {
    CommandLine line = parse_command_line(arguments);
    switch (line.kind) {
        case CommandLine::Kind::Version:
            print_line(context, client_version_line);
            return 0;
        case CommandLine::Kind::Help:
            print_line(context, help_text);
            return 0;
        case CommandLine::Kind::Usage:
            return usage_error(errors, line.message);
        case CommandLine::Kind::Run:
            break;
    }
    // Only Run lines reach this point, and parse_command_line builds one only after find_command
    // found the word, so this second lookup finds the same entry.
    return finish_command(find_command(line.args.command)->handler(context, line.args), errors);
}

int run_cli(SystemContext& context, const std::vector<std::string>& arguments) {
    // Writes usage errors and command errors to the platform's standard error writer.
    auto errors = system_platform::standard_error_writer();
    return run_cli(context, arguments, *errors);
}

}  // namespace quorvanel
