/*
 * Pins the command-line client's visible behavior by running argument vectors and comparing exact
 * stdout, stderr and exit codes. Each run goes through run, which builds a fresh FakeContext, so
 * no sign-in, state file or output carries from one case to the next. The tests cover several
 * areas: the parser's early answers (help, version, invalid choices), each command's argument
 * checks in the order the handlers make them, routing of every command word to its own handler,
 * and the options and positionals that parse_command_line yields. They also cover how
 * finish_command turns a CommandResult into a message and exit code, and that anchors sync reports
 * failures only to the event log.
 */
#include "cli/cli.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/cli_outcome.hpp"
#include "base/core.hpp"
#include "base/pyjson.hpp"
#include "base/state_files.hpp"
#include "base/version.hpp"
#include "service/origins.hpp"
#include "support/fake_context.hpp"
#include "support/temp_dir.hpp"

namespace quorvanel {
namespace {

using testing::FakeContext;

// The first line of every parser error on stderr; usage_error puts it in front of each message, so
// every expected error text below starts with this exact line.
const std::string kUsage =
    "usage: quorvanel [--version] "
    "{ask,init,login,status,uninstall,capture,record,deploy,hook,anchors,watch,digest,update} ...\n";

// Builds the whole stderr of a usage failure, which the cases pair with exit code 2. For
// "unrecognized arguments: x" it yields the usage line, then "quorvanel: error: unrecognized
// arguments: x", each ending in a line feed.
std::string usage_error(const std::string& message) { return kUsage + "quorvanel: error: " + message + "\n"; }

// The help text as users see it, byte for byte.
const std::string kHelp =
    "usage: quorvanel [--version] "
    "{ask,init,login,status,uninstall,capture,record,deploy,hook,anchors,watch,digest,update,pause,resume} ...\n"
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
    "  record      extract the decisions in a pasted text (a Slack thread, notes) and record them: --title, "
    "stdin or --file\n"
    "  deploy      deploy ENVIRONMENT [--ref REF] [--tool NAME]: record what went live from this machine\n"
    "  hook        run by the agents' hooks\n"
    "  anchors     edit-time warnings: which decisions are anchored to a file\n"
    "  watch       capture turns the hooks missed and hand off quiet sessions (launchd or systemd runs it every "
    "minute)\n"
    "  digest      summarize due projects into status and topics with your Claude Code or Codex (the watcher runs "
    "it)\n"
    "  update      check the signed release now and install it (--rollback: put the previous version back)\n"
    "  pause       pause codex [--hours N]: stop extracting with your Codex (hooks keep warning)\n"
    "  resume      resume codex: extract with your Codex again\n";

// The text a command word would print if its handler were absent; EveryCommandWordRoutes asserts
// that routed commands print anything but this.
std::string unavailable(const std::string& command) {
    return "quorvanel: " + command + " is not available in this build yet.\n";
}

using Outcome = testing::CliOutcome;

// A new FakeContext per call keeps cases independent. The context lives only for this call, so
// tests that need its state folder or log afterwards build their own, as
// AnchorsSyncOnlyLogsItsFailures does.
Outcome run(const std::vector<std::string>& arguments) {
    FakeContext fake;
    return testing::run_cli_in(fake, arguments);
}

TEST(RunCli, HelpTextByteForByte) {
    EXPECT_EQ(kHelp.size(), 1456u);  // 1,455 bytes and the line feed print_line adds
    // The help flag gives the same global text whether it comes first or after a command word such
    // as status or hook, always on stdout with exit 0.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--help"}, {"-h"}, {"status", "-h"}, {"hook", "--help"}}) {
        Outcome outcome = run(arguments);
        EXPECT_EQ(outcome.out, kHelp) << arguments.back();
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(outcome.code, 0);
    }
}

// Each case fixes the whole outcome of one argument vector. A vector with two faults shows which
// check runs first: capture reports --project with --task before a bad --agent, and a bad --agent
// before a bad --block.
TEST(RunCli, ArgumentVectors) {
    struct Case {
        std::vector<std::string> arguments;
        std::string out;
        std::string err;
        int code;
    };
    // The version answer goes to stdout. As the cases show, --version ahead of a command word wins
    // and the rest is ignored, while after a command word it is an unrecognized argument.
    const std::string version = "quorvanel-client " + std::string(client_version) + "\n";
    // Any agent and event pair the hook handler does not take gets this same text: "claude_code",
    // "Stop", a missing event or an extra positional. The cases show claude-code with pre-tool
    // refused while codex with pre-tool exits 0 in silence.
    const std::string hook_usage =
        usage_error("usage: quorvanel hook {claude-code,codex} {stop,prompt,tool,pre-tool,session-start}");
    // Deploy needs exactly one environment word that is not blank after trimming and does not
    // begin with a dash, even after "--". Each of those vectors yields this same usage error.
    const std::string deploy_usage = usage_error("usage: quorvanel deploy ENVIRONMENT [--ref REF] [--tool NAME]");
    // An unknown verb, or check with two paths, gives this text. Sync with an extra word still
    // exits 0 in silence, and check without a path gets its own message.
    const std::string anchors_usage = usage_error("usage: quorvanel anchors {check,sync} [path]");
    // The record title is checked after trimming white space, so a title made only of spaces or an
    // em space gets this message. For "--title=" followed by x, the empty title is reported before
    // the stray x, while a nonempty title followed by x reports x.
    const std::string title_required =
        usage_error("argument --title: required (what the text is, like \"Slack #ops 2026-10-05\")");
    // Worked cases: "status --bogus -h" reports the bogus option while "status -h --bogus" prints
    // help, so the earlier word decides; "--versio" and "--sess" show prefixes are never expanded;
    // for --hours, "1e-999" underflows to zero and is refused like "0", while "1e999" and
    // "Infinity" become inf and are accepted; "1e-9" prints in fixed notation as 0.000000001 and
    // "2.0" as 2; for --block, "007" is accepted, and of the two long numbers the larger is
    // refused as an int while the other, with a leading plus, parses, so the stray x is reported.
    const Case cases[] = {
        // Early answers, before a command is chosen.
        {{}, "", usage_error("the following arguments are required: command"), 2},
        {{"--version"}, version, "", 0},
        {{"--version", "status", "--bogus"}, version, "", 0},
        {{""}, "", usage_error("argument command: invalid choice: ''"), 2},
        {{"Status"}, "", usage_error("argument command: invalid choice: 'Status'"), 2},
        {{"--versio"}, "", usage_error("argument command: invalid choice: '--versio'"), 2},
        // The setup window is the Windows entry's; the command line has no such command.
        {{"--setup"}, "", usage_error("argument command: invalid choice: '--setup'"), 2},
        // The parser's own rules.
        {{"status", "--version"}, "", usage_error("unrecognized arguments: --version"), 2},
        {{"status", "--", "-h"}, kHelp, "", 0},
        {{"status", "--", "--help"}, "", usage_error("unrecognized arguments: --help"), 2},
        {{"status", "--", "--"}, "", usage_error("unrecognized arguments: --"), 2},
        {{"status", "--bogus", "-h"}, "", usage_error("unrecognized arguments: --bogus"), 2},
        {{"status", "-h", "--bogus"}, kHelp, "", 0},
        {{"status", "--sess", "x"}, "", usage_error("unrecognized arguments: --sess"), 2},
        {{"status", "--session=x=y", "--bogus=1"}, "", usage_error("unrecognized arguments: --bogus=1"), 2},
        {{"status", "a", "b"}, "", usage_error("unrecognized arguments: a b"), 2},
        {{"status", "-x", "-", "-5"}, "", usage_error("unrecognized arguments: -x - -5"), 2},
        {{"init", "--url"}, "", usage_error("argument --url: expected one argument"), 2},
        // "-h" is the server's address here; the origin rule refuses it.
        {{"init", "--url", "-h"}, "Quorvanel \u00b7 \n\n1. Sign in from your browser\n",
         "quorvanel: Could not reach : no scripted answer\n", 2},
        {{"record", "--title", "--task", "5"}, "", usage_error("unrecognized arguments: 5"), 2},
        {{"capture", "--auto=yes", "--agent", "codex"}, "",
         "quorvanel: This Windows client supports Claude Code. Codex capture is not supported on Windows yet.\n", 2},
        {{"hook", "codex", "stop", "--x"}, "", usage_error("unrecognized arguments: --x"), 2},
        {{"uninstall", "--yes"}, "", usage_error("unrecognized arguments: --yes"), 2},
        // ask
        // The fake's folder has no Git remote.
        {{"ask", "why?"}, "", "quorvanel: Run quorvanel ask from a repository connected to Quorvanel.\n", 2},
        {{"ask", "a", "b"}, "", usage_error("usage: quorvanel ask [\"question\"] (or pass the question on stdin)"), 2},
        // hook
        {{"hook", "claude-code", "pre-tool"}, "", hook_usage, 2},
        {{"hook", "claude_code", "stop"}, "", hook_usage, 2},
        {{"hook", "codex", "Stop"}, "", hook_usage, 2},
        {{"hook", "codex"}, "", hook_usage, 2},
        {{"hook", "codex", "stop", "x"}, "", hook_usage, 2},
        {{"hook", "codex", "pre-tool"}, "", "", 0},
        // pause and resume
        {{"pause"}, "", usage_error("usage: quorvanel pause codex [--hours N]"), 2},
        {{"resume", "claude-code"}, "", usage_error("usage: quorvanel resume codex"), 2},
        {{"resume", "codex", "codex"}, "", usage_error("usage: quorvanel resume codex"), 2},
        {{"resume", "codex", "--hours", "1"}, "", usage_error("unrecognized arguments: --hours"), 2},
        {{"pause", "codex", "--hours", "0"}, "", usage_error("argument --hours: invalid value: '0'"), 2},
        {{"pause", "codex", "--hours", "-1"}, "", usage_error("argument --hours: invalid value: '-1'"), 2},
        {{"pause", "codex", "--hours", "nan"}, "", usage_error("argument --hours: invalid value: 'nan'"), 2},
        {{"pause", "codex", "--hours", "-0.0"}, "", usage_error("argument --hours: invalid value: '-0.0'"), 2},
        {{"pause", "codex", "--hours", " 1"}, "", usage_error("argument --hours: invalid value: ' 1'"), 2},
        {{"pause", "codex", "--hours", "1e-999"}, "", usage_error("argument --hours: invalid value: '1e-999'"), 2},
        {{"pause", "codex", "--hours", "2h"}, "", usage_error("argument --hours: invalid value: '2h'"), 2},
        {{"pause", "codex", "--hours", "."}, "", usage_error("argument --hours: invalid value: '.'"), 2},
        {{"pause", "codex", "--hours", "1e"}, "", usage_error("argument --hours: invalid value: '1e'"), 2},
        {{"pause", "codex", "--hours", "0x10"}, "", usage_error("argument --hours: invalid value: '0x10'"), 2},
        {{"pause", "codex", "--hours", "-inf"}, "", usage_error("argument --hours: invalid value: '-inf'"), 2},
        {{"pause", "codex", "--hours", "Infinity"}, "Extraction with Codex paused for inf h. Codex sessions are kept and captured once it resumes; warnings, notes and #handle context go on.\n", "", 0},
        {{"pause", "codex", "--hours", "+1.5E3"}, "Extraction with Codex paused for 1500 h. Codex sessions are kept and captured once it resumes; warnings, notes and #handle context go on.\n", "", 0},
        {{"pause", "codex", "--hours", ".5"}, "Extraction with Codex paused for 0.5 h. Codex sessions are kept and captured once it resumes; warnings, notes and #handle context go on.\n", "", 0},
        {{"pause", "codex", "--hours", "1e999"}, "Extraction with Codex paused for inf h. Codex sessions are kept and captured once it resumes; warnings, notes and #handle context go on.\n", "", 0},
        {{"pause", "codex", "--hours", "1e-9"}, "Extraction with Codex paused for 0.000000001 h. Codex sessions are kept and captured once it resumes; warnings, notes and #handle context go on.\n", "", 0},
        {{"pause", "codex", "--hours", "2.0"}, "Extraction with Codex paused for 2 h. Codex sessions are kept and captured once it resumes; warnings, notes and #handle context go on.\n", "", 0},
        {{"pause", "codex"}, "Extraction with Codex paused until: quorvanel resume codex. Codex sessions are kept and captured once it resumes; warnings, notes and #handle context go on.\n", "", 0},
        {{"resume", "codex"},
         "Extraction with Codex resumed: the watcher captures the pending Codex turns within a few minutes.\n", "", 0},
        // deploy
        {{"deploy", "-x"}, "", deploy_usage, 2},
        {{"deploy", "--", "-x"}, "", deploy_usage, 2},
        {{"deploy", " \t"}, "", deploy_usage, 2},
        {{"deploy"}, "", deploy_usage, 2},
        {{"deploy", "prod", "staging"}, "", deploy_usage, 2},
        // The parser takes "-main" as the value; the handler then refuses
        // the machine first, for it has no sign-in.
        {{"deploy", "prod", "--ref", "-main"}, "", "quorvanel: This machine is not signed in to Quorvanel. Run: quorvanel init\n", 2},
        // anchors
        {{"anchors"}, "", anchors_usage, 2},
        {{"anchors", "list"}, "", anchors_usage, 2},
        {{"anchors", "check", "a", "b"}, "", anchors_usage, 2},
        {{"anchors", "sync", "extra"}, "", "", 0},
        {{"anchors", "check"}, "", "quorvanel: Pass a file: quorvanel anchors check PATH\n", 2},
        {{"anchors", "check", "src/a.cpp"}, "", "quorvanel: This machine is not signed in to Quorvanel. Run: quorvanel init\n", 2},
        // capture and record, in the order of their checks
        {{"capture", "x", "--task", "1", "--project", "p", "--agent", "bad"}, "",
         usage_error("argument --project: not allowed with argument --task"), 2},
        {{"capture", "x", "--agent", "claude", "--block", "z"}, "",
         usage_error("argument --agent: invalid choice: 'claude'"), 2},
        {{"capture", "x", "--block", "12x"}, "", usage_error("argument --block: invalid int value: '12x'"), 2},
        {{"capture", "--block", "-1"}, "", usage_error("argument --block: invalid int value: '-1'"), 2},
        {{"capture", "--block", "+"}, "", usage_error("argument --block: invalid int value: '+'"), 2},
        {{"capture", "--block", ""}, "", usage_error("argument --block: invalid int value: ''"), 2},
        {{"capture", "--block", "18446744073709551616"}, "",
         usage_error("argument --block: invalid int value: '18446744073709551616'"), 2},
        {{"capture", "x", "--block", "+18446744073709551615"}, "", usage_error("unrecognized arguments: x"), 2},
        {{"capture", "--agent", "claude_code", "--block", "007"}, "",
         "quorvanel: This machine is not signed in to Quorvanel. Run: quorvanel init\n", 2},
        {{"record", "--task", "1", "--project", "p"}, "",
         usage_error("argument --project: not allowed with argument --task"), 2},
        {{"record", "--title", "t", "--agent", "Codex"}, "", usage_error("argument --agent: invalid choice: 'Codex'"),
         2},
        {{"record"}, "", title_required, 2},
        {{"record", "--title", " \xe2\x80\x83"}, "", title_required, 2},  // an em space is white space too
        {{"record", "--title=", "x"}, "", title_required, 2},
        {{"record", "--title", "Slack", "x"}, "", usage_error("unrecognized arguments: x"), 2},
        {{"record", "--title", "Slack", "--agent", "codex", "--block", "1"}, "",
         usage_error("unrecognized arguments: --block"), 2},
        {{"record", "--title", "Slack #ops"}, "",
         "quorvanel: Nothing to record: pass the text on stdin or with --file PATH.\n", 2},
    };
    for (const Case& c : cases) {
        std::string shown;
        // Shows the vector as bracketed words, so empty or blank arguments stay visible in a
        // failure message.
        for (const auto& argument : c.arguments) shown += "[" + argument + "]";
        Outcome outcome = run(c.arguments);
        // Out, err and code are compared separately, so a failure tells which stream or the exit
        // code differs.
        EXPECT_EQ(outcome.out, c.out) << shown;
        EXPECT_EQ(outcome.err, c.err) << shown;
        EXPECT_EQ(outcome.code, c.code) << shown;
    }
}

// With no sign-in in the fake, most handlers stop at their first check; these assertions pin that
// first answer for each command word.
TEST(RunCli, EveryCommandWordRoutes) {
    // init has its engine: it names the service's own server, then its
    // sign-in fails in the fake (nothing answers).
    Outcome init = run({"init", "--no-browser"});
    // No --url was given, so the header names public_app_origin(); the sign-in step then fails,
    // which makes the exit code 2.
    EXPECT_EQ(init.out, "Quorvanel \u00b7 " + std::string(public_app_origin()) + "\n\n1. Sign in from your browser\n");
    EXPECT_NE(init.err, unavailable("init"));
    EXPECT_EQ(init.code, 2);

    // status has its engine: without a sign-in it reports the client, then
    // says so.
    Outcome status = run({"status"});
    // rfind at position 0 is a starts-with test: the status output must begin with the client
    // line.
    EXPECT_EQ(status.out.rfind("Quorvanel client ", 0), 0u) << status.out;
    EXPECT_NE(status.out.find("): never replaced\n"), std::string::npos) << status.out;
    EXPECT_EQ(status.err, "quorvanel: This machine is not signed in to Quorvanel. Run: quorvanel init\n");
    EXPECT_EQ(status.code, 2);
    // watch has its engine: without a sign-in one cycle ends quietly.
    Outcome watch = run({"watch", "--once"});
    EXPECT_EQ(watch.out, "");
    EXPECT_EQ(watch.err, "");
    EXPECT_EQ(watch.code, 0);

    // deploy has its engine: without a sign-in it says so.
    Outcome deploy = run({"deploy", "prod"});
    EXPECT_EQ(deploy.out, "");
    EXPECT_EQ(deploy.err, "quorvanel: This machine is not signed in to Quorvanel. Run: quorvanel init\n");
    EXPECT_EQ(deploy.code, 2);

    // The update commands answer for themselves: a build-folder copy is never replaced.
    Outcome rollback = run({"update", "--rollback"});
    EXPECT_EQ(rollback.out, "");
    EXPECT_EQ(rollback.err,
              "quorvanel: quorvanel was not installed by install.ps1, so it is never replaced; nothing to roll back.\n");
    EXPECT_EQ(rollback.code, 2);
    // post-update and apply-update are absent from the help's command list but still reach their
    // handlers. post-update reports the version it came from and the current client_version.
    Outcome post_update = run({"post-update", "--from", "1"});
    EXPECT_EQ(post_update.out, "post-update 1 \xE2\x86\x92 " + std::string(client_version) + ": ok\n");
    EXPECT_EQ(post_update.code, 0);
    Outcome helper = run({"apply-update", "--rollback"});
    EXPECT_EQ(helper.err,
              "quorvanel: The update helper must run from a staged release in the current user's install directory.\n");
    EXPECT_EQ(helper.code, 2);

    // Every command whose engine is in reaches its own handler.
    const std::vector<std::vector<std::string>> wired = {
        {"ask", "q"},         {"capture"},      {"record", "--title", "t"}, {"anchors", "check", "a"},
        {"update", "--rollback"}, {"post-update", "--from", "1"}, {"apply-update", "--rollback"},
    };
    // Only the absence of the unavailable text is checked for each wired vector, so any error a
    // handler gives in the fake passes.
    for (const auto& line : wired) EXPECT_NE(run(line).err, unavailable(line[0])) << line[0];

    // Engines in this build answer for themselves: digest on a machine
    // without a sign-in.
    Outcome digest = run({"digest", "--model", "opus", "--from-watcher"});
    EXPECT_EQ(digest.out, "");
    EXPECT_EQ(digest.err, "quorvanel: This machine is not signed in to Quorvanel. Run: quorvanel init\n");
    EXPECT_EQ(digest.code, 2);
}

// Calls parse_command_line directly. The first argument becomes the command and is not among the
// positionals, flags keep every occurrence in order, and options keep only the last value given.
TEST(ParseCommandLine, ValuesFlagsAndPositionals) {
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> positionals;
        std::vector<std::string> flags;
        // The map type, transparent comparator included, must be the same as the one in the parsed
        // arguments for the == inside EXPECT_EQ to compile.
        std::map<std::string, std::string, std::less<>> options;
    };
    // Worked rows: "--url=a=b" splits at the first equals sign, giving a=b; "--no-browser=no" is
    // recorded as the flag alone; an option takes the next word verbatim even when it is "-h",
    // "--" or "--task"; after "--" every word, "--cwd" included, is a positional; a lone "-" is a
    // positional while a later --cwd is still read as an option.
    const Case cases[] = {
        {{"status", "--cwd", "a", "--cwd", "b"}, {}, {}, {{"--cwd", "b"}}},
        {{"init", "--url="}, {}, {}, {{"--url", ""}}},
        {{"init", "--url", "-h"}, {}, {}, {{"--url", "-h"}}},
        {{"init", "--url", "--"}, {}, {}, {{"--url", "--"}}},
        {{"init", "--url=a=b", "--no-browser=no", "--no-hooks", "--no-browser"},
         {},
         {"--no-browser", "--no-hooks", "--no-browser"},
         {{"--url", "a=b"}}},
        {{"record", "--title", "--task", "--file", "-"}, {}, {}, {{"--title", "--task"}, {"--file", "-"}}},
        {{"anchors", "check", "--", "--cwd"}, {"check", "--cwd"}, {}, {}},
        {{"anchors", "check", "-", "--cwd", "x"}, {"check", "-"}, {}, {{"--cwd", "x"}}},
        {{"hook", "codex", "--", "pre-tool"}, {"codex", "pre-tool"}, {}, {}},
    };
    for (const Case& c : cases) {
        CommandLine line = parse_command_line(c.arguments);
        // Ends the test on a vector that is not parsed as a run, printing the parser's message.
        ASSERT_EQ(line.kind, CommandLine::Kind::Run) << c.arguments[1] << " " << line.message;
        EXPECT_EQ(line.args.command, c.arguments[0]);
        EXPECT_EQ(line.args.positionals, c.positionals) << c.arguments[1];
        EXPECT_EQ(line.args.flags, c.flags) << c.arguments[1];
        EXPECT_EQ(line.args.options, c.options) << c.arguments[1];
    }
}

// finish_command maps a result to the process exit code. A success value passes through unchanged
// with nothing on stderr; the client, timeout and sign-in kinds print the message after the
// program prefix and give 2; the generic Error kind adds "unexpected error:" and gives 1.
TEST(FinishCommand, ExitCodesAndMessagesByKind) {
    struct Case {
        CommandResult result;
        std::string err;
        int code;
    };
    const Case cases[] = {
        {CommandResult(0), "", 0},
        {CommandResult(3), "", 3},
        {command_error(CommandErrorKind::ClientError, "No task #4 in this workspace."),
         "quorvanel: No task #4 in this workspace.\n", 2},
        {command_error(CommandErrorKind::TimedOut, "Timed out."), "quorvanel: Timed out.\n", 2},
        {command_error(CommandErrorKind::NotSignedIn, "Run: quorvanel init"), "quorvanel: Run: quorvanel init\n", 2},
        {command_error(CommandErrorKind::Error, "Could not safely write local state."),
         "quorvanel: unexpected error: Could not safely write local state.\n", 1},
    };
    for (const Case& c : cases) {
        // A fresh writer per case, so its text holds only this case's message.
        StringWriter errors;
        EXPECT_EQ(finish_command(c.result, errors), c.code) << c.err;
        EXPECT_EQ(errors.text(), c.err);
    }
}

// The background job prints nothing and exits 0; its failures go only to
// the event log, by their kind word, and a fault inside it as "panic".
TEST(RunCli, AnchorsSyncOnlyLogsItsFailures) {
    // Keeps only the anchors_sync_error lines from the client log in the fake's state folder;
    // other events the run writes are ignored.
    const auto sync_errors = [](const FakeContext& fake) {
        std::vector<std::string> found;
        for (const std::string& line : testing::client_log_events(fake.state_dir())) {
            if (line.find("anchors_sync_error") != std::string::npos) found.push_back(line);
        }
        return found;
    };
    {
        FakeContext fake;
        StringWriter errors;
        // With no sign-in, the failure becomes one log line with the NotSignedIn kind, while
        // stdout, stderr and the exit code stay silent.
        EXPECT_EQ(run_cli(*fake, {"anchors", "sync", "--remote", "github.com/acme/shop"}, errors), 0);
        EXPECT_EQ(fake.output(), "");
        EXPECT_EQ(errors.text(), "");
        const auto lines = sync_errors(fake);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("anchors_sync_error error=NotSignedIn"), std::string::npos) << lines[0];
    }
    {
        FakeContext fake;
        // The two environment variables give a sign-in without any config file.
        env_set(*fake, "QUORVANEL_URL", "https://q.example");
        env_set(*fake, "QUORVANEL_TOKEN", "t");
        // Seeds edit_checks.json with counters for the remote; the setup fails if the atomic write
        // returns false.
        ASSERT_TRUE(write_json_file_atomic(fake.state_path("edit_checks.json"),
                                           *json_loads(R"({"github.com/acme/shop": {"counters": {"a": 1}}})")));
        // The request handler throws. run_cli still returns 0, and the exception is logged with
        // the kind word panic instead of reaching the caller.
        fake.set_request_handler([](const auto&) -> ApiResult { throw std::runtime_error("boom"); });
        StringWriter errors;
        EXPECT_EQ(run_cli(*fake, {"anchors", "sync"}, errors), 0);
        EXPECT_EQ(fake.output(), "");
        EXPECT_EQ(errors.text(), "");
        const auto lines = sync_errors(fake);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("anchors_sync_error error=panic"), std::string::npos) << lines[0];
    }
}

}  // namespace
}  // namespace quorvanel
