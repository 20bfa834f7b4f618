#!/usr/bin/env python3
"""A Claude Code session end to end with the real Claude Code command line.

The pinned npm package of Claude Code is installed once into a cache outside
the checkout (see e2e_support.cache_folder). Claude Code then runs offline:
ANTHROPIC_BASE_URL names the stand-in service, whose /v1/messages is the
stand-in model (endpoints_messages.py). The client under test is the built
executable; the scratch machine is set up with the client's own
`quorvanel init --url <stand-in> --no-browser --no-watcher`: it signs in
through the stand-in's device sign-in (approved as a person would in the
browser) and installs its hooks into a scratch HOME's Claude Code settings.

  1. session one: `claude -p <a prompt stating a decision>` in a scratch Git
     repository whose remote the stand-in lists; the model writes a file and
     answers; the session-start, prompt and stop hooks run, and the prompt
     hook's context reaches the model;
  2. the stop hook's background capture runs the real `claude -p
     --json-schema` against the stand-in model and delivers the decision to
     the stand-in service;
  3. session two: a new `claude -p` in the same folder; its session-start
     hook puts the recorded decision into the first model request;
  4. session three: the model writes a file the stand-in's anchor index ties
     to a decision; the tool hook's PostToolUse answer reaches the model's
     next request.

Run under scripts/with-standin (it provides QV_STANDIN_URL):
  real_claude_e2e.py --client <quorvanel> [--xml <report>]

Prints "real Claude Code end to end: passed", or "...: skipped: <reason>"
when npm cannot reach its registry and the package is not cached yet (exit
0 both), or "...: failed: <reason>" with the model's and the service's
recorded requests and the client's logs (exit 1).
"""

import argparse
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from e2e_support import Failure, Skip, control, expect, npm_program, recorded, run_init, standin_url, write_report

CLAUDE_PACKAGE = "@anthropic-ai/claude-code"
CLAUDE_VERSION = "2.1.346"
CLAUDE_BINARY = "node_modules/@anthropic-ai/claude-code-linux-x64/claude"

PROJECT = "Payments"
REMOTE = "https://github.com/Acme/Payments.git"
USER = "dana@acme.example"
WORKSPACE = "acme"

DECISION_SENTENCE = "We keep the SQLite cache for offline reads."
QUESTION = "Which store backs the offline cache?"
CHOICE = "SQLite"
FIRST_PROMPT = DECISION_SENTENCE + " Write that down in docs/cache.md."
WRITTEN_FILE = os.path.join("docs", "cache.md")
WRITTEN_TEXT = "# Cache\n\nSQLite backs the offline cache.\n"
FIRST_ANSWER = "I wrote docs/cache.md."
SECOND_PROMPT = "What backs the offline cache?"
SECOND_ANSWER = "SQLite, as recorded."

MODEL_PATH = "/v1/messages"
# How long the background capture may take before the run gives up.
CAPTURE_DEADLINE_SECONDS = 300
AGENT_TIMEOUT_SECONDS = 300


def claude_program():
    return npm_program(CLAUDE_PACKAGE, CLAUDE_VERSION, "claude-code-" + CLAUDE_VERSION, CLAUDE_BINARY)


# ---- Set-up ------------------------------------------------------------------------

class Scratch:
    """A home with Claude Code's settings, the client's state and a repository."""

    def __init__(self, claude, client):
        self.root = tempfile.mkdtemp(prefix="qv-claude-e2e-")
        self.home = os.path.join(self.root, "home")
        self.repo = os.path.join(self.root, "repo")
        self.state = os.path.join(self.root, "state")
        config = os.path.join(self.root, "config", "config.json")
        for folder in (self.home, self.repo, self.state, os.path.dirname(config)):
            os.makedirs(folder)
        git = ["git", "-C", self.repo, "-c", "user.name=E2E", "-c", "user.email=e2e@example.invalid"]
        subprocess.run(["git", "init", "-q", "-b", "main", self.repo], check=True)
        subprocess.run(git[:3] + ["remote", "add", "origin", REMOTE], check=True)
        with open(os.path.join(self.repo, "README.md"), "w") as f:
            f.write("# Payments\n")
        subprocess.run(git + ["add", "README.md"], check=True)
        subprocess.run(git + ["commit", "-q", "-m", "Start"], check=True)

        # The token the device sign-in will hand out: the service lists the
        # repository for it before init asks.
        token = "e2e-token-%d" % os.getpid()
        self.token = token
        control("repository", {"token": token, "remote": "*", "state": "listed", "project": PROJECT})
        # Claude Code is installed here: its configuration folder exists.
        os.makedirs(os.path.join(self.home, ".claude"))
        self.environment = {
            "PATH": "/usr/local/bin:/usr/bin:/bin",
            "HOME": self.home,
            "LANG": "C.UTF-8",
            "QUORVANEL_URL": standin_url(),
            "QUORVANEL_CONFIG": config,
            "QUORVANEL_STATE": os.path.join(self.state, "cursors.json"),
            "QUORVANEL_CLAUDE": claude,
            "ANTHROPIC_BASE_URL": standin_url(),
            "ANTHROPIC_API_KEY": "standin-dummy-key",
            "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1",
        }
        code, output, errors = run_init([client, "init", "--url", standin_url(), "--no-browser", "--no-watcher"],
                                        self.environment, self.repo, token,
                                        {"user": {"email": USER}, "workspace": {"slug": WORKSPACE, "name": "Acme"},
                                         "device": {"name": "e2e-laptop"}})
        print(output, end="")
        expect(code == 0, "quorvanel init exited %d: %s" % (code, errors))
        for line in ("   \u2713 approved as %s, workspace \u201cAcme\u201d, device \u201ce2e-laptop\u201d" % USER,
                     "   \u2713 captured: listed in the Repositories of project \u201c%s\u201d" % PROJECT,
                     "Installed. Finish a turn with a settled choice, then verify capture and an MCP context read "
                     "in each agent."):
            expect(line in output.splitlines(), "quorvanel init did not print %r" % line)
        self.settings = os.path.join(self.home, ".claude", "settings.json")
        with open(self.settings, encoding="utf-8") as f:
            events = sorted(json.load(f).get("hooks", {}))
        expect(events == ["PostToolUse", "SessionStart", "Stop", "UserPromptSubmit"],
               "the settings hold hooks for %r" % events)

    def claude(self, claude, prompt):
        return subprocess.run([claude, "-p", prompt, "--permission-mode", "acceptEdits"], cwd=self.repo,
                              env=self.environment, capture_output=True, text=True,
                              timeout=AGENT_TIMEOUT_SECONDS, stdin=subprocess.DEVNULL)

    def logs(self):
        """Every log file the client wrote, with its path."""
        texts = []
        for path in sorted(glob.glob(os.path.join(self.root, "**", "*.log"), recursive=True)):
            with open(path, encoding="utf-8", errors="replace") as f:
                texts.append("---- %s\n%s" % (os.path.relpath(path, self.root), f.read()))
        return "\n".join(texts)

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


# ---- What the model was sent ---------------------------------------------------------

def model_requests():
    out = []
    for request in recorded(MODEL_PATH):
        try:
            out.append(json.loads(request.get("body") or "null"))
        except ValueError:
            out.append(None)
    return out


def offered(body):
    tools = body.get("tools") if isinstance(body, dict) else None
    return [t.get("name") for t in tools or [] if isinstance(t, dict)]


def text_of(body):
    return json.dumps(body, ensure_ascii=False)


def turn_requests(bodies):
    """The agent's own turn requests (they offer the Write tool)."""
    return [b for b in bodies if "Write" in offered(b)]


def expect_agent_answer(result, answer, what):
    expect(result.returncode == 0, "%s: claude exited %d\nstdout: %s\nstderr: %s"
           % (what, result.returncode, result.stdout, result.stderr))
    expect(answer in result.stdout, "%s: claude printed %r, not the model's answer %r"
           % (what, result.stdout, answer))


def wait_for_capture(count=1):
    deadline = time.monotonic() + CAPTURE_DEADLINE_SECONDS
    while True:
        captures = control("captures", {})["captures"]
        recorded_ones = [c for c in captures if c["status"] == "recorded"]
        if len(recorded_ones) >= count:
            return recorded_ones
        failed = [c for c in captures if c["status"] == "failed"]
        expect(not failed, "the capture was delivered as failed: %r" % failed)
        expect(time.monotonic() < deadline,
               "no capture reached the service within %d s" % CAPTURE_DEADLINE_SECONDS)
        time.sleep(0.5)


def run_sessions(scratch, claude):
    # Session one: the prompt states a decision; the model writes a file and answers.
    write = {"tool": "Write", "input": {"file_path": os.path.join(scratch.repo, WRITTEN_FILE),
                                        "content": WRITTEN_TEXT}}
    control("messages", {"steps": [write, {"text": FIRST_ANSWER}],
                         "decision": {"sentence": DECISION_SENTENCE, "question": QUESTION, "choice": CHOICE}})
    expect_agent_answer(scratch.claude(claude, FIRST_PROMPT), FIRST_ANSWER, "session one")
    with open(os.path.join(scratch.repo, WRITTEN_FILE), encoding="utf-8") as f:
        expect(f.read() == WRITTEN_TEXT, "the Write tool did not write the scripted text")

    turns = turn_requests(model_requests())
    expect(len(turns) == 2, "session one asked the model %d times for its turn, not twice" % len(turns))
    expect(DECISION_SENTENCE in text_of(turns[0]), "the prompt did not reach the model")
    # The prompt hook's context is in the request that carries the prompt:
    # the consultation line comes only with the session context the prompt
    # hook asks for (the session-start hook's own context has none).
    expect("Call context_for for " in text_of(turns[0]),
           "the prompt hook's context is not in the model's request")
    expect("tool_result" in text_of(turns[1]), "the Write tool's result did not reach the model")

    # The stop hook's background capture: the real `claude -p --json-schema`.
    captures = wait_for_capture()
    expect(len(captures) == 1, "the service recorded %r" % captures)
    extraction = [b for b in model_requests() if "StructuredOutput" in offered(b)]
    expect(len(extraction) >= 1, "the capture never asked the model for structured output")
    expect(DECISION_SENTENCE in text_of(extraction[0]), "the extraction input lacks the session's prompt")
    posted = [json.loads(r["body"]) for r in recorded("/api/v1/captures")]
    decisions = [d for body in posted for d in body["capture"].get("decisions", [])]
    expect([(d.get("question"), d.get("choice")) for d in decisions] == [(QUESTION, CHOICE)],
           "the service was sent the decisions %r" % decisions)
    # The quote was found in the session file Claude Code wrote.
    expect(decisions[0].get("evidence_status") == "verified",
           "the decision's evidence is %r" % decisions[0].get("evidence_status"))

    # Session two: its start hook injects the recorded decision.
    before = len(model_requests())
    control("messages", {"steps": [{"text": SECOND_ANSWER}]})
    expect_agent_answer(scratch.claude(claude, SECOND_PROMPT), SECOND_ANSWER, "session two")
    second = turn_requests(model_requests()[before:])
    expect(second, "session two never asked the model for its turn")
    # The session-start hook's notes, not the prompt hook's context, which
    # lists the same decisions under another heading.
    first_of_second = text_of(second[0])
    expect("Recorded decisions for " in first_of_second and "%s — %s" % (QUESTION, CHOICE) in first_of_second,
           "the recorded decision is not in session two's first model request")
    # Session two's own capture finishes while the service is still there.
    wait_for_capture(count=2)


# An anchored write: the index the stand-in serves ties decision 12 to
# src/app.py; the model writes that file, and our PostToolUse answer (the
# stand-in's warning text) must reach the model's next request.
ANCHORED_IDENTITY = "github.com/acme/payments"
ANCHORED_FILE = "src/app.py"
ANCHORED_TEXT = "CACHE = 'sqlite'\n"
ANCHORED_PROMPT = "Point src/app.py at the SQLite cache."
ANCHORED_ANSWER = "src/app.py now uses the SQLite cache."
ANCHORED_WARNING = "Quorvanel \u00b7 src/app.py: D-12"


def run_anchored_write(scratch, claude, client):
    control("anchors", {"token": scratch.token, "remote": ANCHORED_IDENTITY,
                        "captured": True,
                        "decisions": [{"number": 12, "paths": [ANCHORED_FILE], "area": "Storage",
                                       "question": QUESTION, "choice": CHOICE, "confirmed": True}]})
    # The index is stored as a user stores it.
    checked = subprocess.run([client, "anchors", "check", ANCHORED_FILE], cwd=scratch.repo, env=scratch.environment,
                             capture_output=True, text=True, timeout=60)
    expect(checked.returncode == 0, "anchors check failed: %s%s" % (checked.stdout, checked.stderr))

    before = len(model_requests())
    warned_before = len(recorded("/api/v1/edit_warnings"))
    write = {"tool": "Write", "input": {"file_path": os.path.join(scratch.repo, ANCHORED_FILE),
                                        "content": ANCHORED_TEXT}}
    control("messages", {"steps": [write, {"text": ANCHORED_ANSWER}]})
    expect_agent_answer(scratch.claude(claude, ANCHORED_PROMPT), ANCHORED_ANSWER, "the anchored write")

    asked = [json.loads(r["body"]) for r in recorded("/api/v1/edit_warnings")[warned_before:]]
    expect(len(asked) == 1, "the tool hook asked for warnings %d times, not once" % len(asked))
    expect(asked[0].get("tool") == "Write" and [f.get("path") for f in asked[0].get("files", [])] == [ANCHORED_FILE],
           "the warnings request was %r" % asked[0])
    turns = turn_requests(model_requests()[before:])
    expect(len(turns) == 2, "the anchored write asked the model %d times for its turn, not twice" % len(turns))
    expect(ANCHORED_WARNING not in text_of(turns[0]), "the warning reached the model before the write")
    expect(ANCHORED_WARNING in text_of(turns[1]),
           "our PostToolUse answer did not reach the model's request after the write")
    # This session's own capture finishes while the service is still there.
    wait_for_capture(count=3)


def keep_requests(path):
    """Every request the stand-in (model and service) was sent, kept beside
    the report for whoever reads a failure or checks what the agent sent."""
    with open(path, "w", encoding="utf-8") as f:
        json.dump(control("requests")["requests"], f, ensure_ascii=False, indent=1)


def evidence(scratch):
    """The recorded requests and logs shown with a failure."""
    parts = []
    for request in control("requests")["requests"]:
        body = request.get("body")
        parts.append("%s %s\n%s" % (request["method"], request["target"],
                                    body if body is not None else "(binary body)"))
    return ("==== recorded requests (model and service)\n" + "\n\n".join(parts)
            + "\n==== client logs\n" + (scratch.logs() if scratch else ""))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--client", required=True, help="the quorvanel executable under test")
    parser.add_argument("--xml", default="real_claude_e2e.xml", help="where the report goes")
    options = parser.parse_args()
    # The hook command runs in the repository, not here.
    options.client = os.path.abspath(options.client)

    # The client reads its configuration only from owner-only folders and files.
    os.umask(0o077)
    started = time.monotonic()
    name = "SessionCaptureAndNextSessionContext"
    suite = "RealClaudeCode"
    try:
        claude = claude_program()
    except Skip as reason:
        print("real Claude Code end to end: skipped: %s" % reason)
        write_report(options.xml, suite, [(name, "skipped", 0.0, str(reason))], time.monotonic() - started)
        return 0
    except (Failure, OSError, subprocess.SubprocessError) as error:
        print("real Claude Code end to end: failed: could not provide Claude Code: %s" % error)
        write_report(options.xml, suite, [(name, "failed", 0.0, str(error))], time.monotonic() - started)
        return 1
    print("real Claude Code end to end: Claude Code %s ready after %.1f s"
          % (CLAUDE_VERSION, time.monotonic() - started))

    scratch = None
    outcome, message = "failed", "the run stopped early"
    try:
        control("reset", {})
        scratch = Scratch(claude, options.client)
        run_sessions(scratch, claude)
        run_anchored_write(scratch, claude, options.client)
        outcome, message = "passed", ""
    except (Failure, OSError, subprocess.SubprocessError, ValueError, KeyError) as error:
        outcome, message = "failed", "%s: %s" % (type(error).__name__, error)
        try:
            print(evidence(scratch))
        except (OSError, ValueError) as shown:
            print("(the evidence could not be read: %s)" % shown)
    finally:
        try:
            keep_requests(os.path.splitext(options.xml)[0] + ".requests.json")
        except (OSError, ValueError) as error:
            print("(the recorded requests could not be kept: %s)" % error)
        if scratch is not None and outcome == "passed":
            scratch.remove()
        elif scratch is not None:
            print("the scratch folder is kept: %s" % scratch.root)
    total = time.monotonic() - started
    write_report(options.xml, suite, [(name, outcome, total, message)], total)
    print("real Claude Code end to end took %.1f s" % total)
    print("real Claude Code end to end: %s" % (outcome + (": " + message if message else "")))
    return 0 if outcome == "passed" else 1


if __name__ == "__main__":
    sys.exit(main())
