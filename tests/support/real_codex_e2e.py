#!/usr/bin/env python3
"""End-to-end cases of `quorvanel ask` and of the client's Codex hooks with the
real Codex command line.

The pinned npm package of Codex is installed once into a cache outside the
checkout ($QV_E2E_CACHE, else $XDG_CACHE_HOME/quorvanel-e2e, else
~/.cache/quorvanel-e2e). Codex then runs offline: a scratch CODEX_HOME names
the stand-in service as its model provider (its /v1/responses answers from a
per-case script) and as the MCP server "quorvanel" (its /mcp answers the read
tools). The client under test is the built executable, run in a scratch Git
repository whose remote the stand-in lists under the project "Payments".

The hook cases run a plain `codex exec --json` session whose hooks.json
names the client's `hook codex <event>` commands, approved the way Codex
requires: the fingerprint Codex itself reports for each entry (its
app-server's hooks/list) is written into config.toml under hooks.state, as
the /hooks review does. Each hook command runs through this script's
--record-hook mode, which keeps the event Codex handed over, the client's
answer and its exit code, and passes answer and exit code on unchanged.

Run under scripts/with-standin (it provides QV_STANDIN_URL):
  real_codex_e2e.py --client <quorvanel executable> [--xml <report>]
As a hook command (what hooks.json names):
  real_codex_e2e.py --record-hook <folder> <program> [args...]

Writes a GoogleTest-style XML report (one case per scenario) and exits 0 when
every case passed, 1 otherwise. When npm cannot reach its registry and the
package is not cached yet, every case is reported skipped with the reason,
and the exit code is 0.
"""

import argparse
import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from e2e_support import Failure, Skip, control, expect, npm_program, recorded, standin_url, write_report

CODEX_PACKAGE = "@openai/codex"
CODEX_VERSION = "0.172.0"
CODEX_BINARY = "node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/codex"

WORKSPACE = "acme"
PROJECT = "Payments"
TOKEN = "e2e-ask-token"
REMOTE = "https://github.com/Acme/Payments.git"
ANSWER = "We keep the SQLite cache for offline reads (D-12)."
QUESTION = "Do we keep the SQLite cache?"

NO_FULL_READ = ("No full Quorvanel context read for this project preceded the answer. "
                "The response was withheld.")
READ_FAILED = "The Quorvanel context read failed. The response was withheld."
MCP_NOT_CONFIGURED = ("Codex's Quorvanel MCP must be enabled and point to this repository's server. "
                      "Run quorvanel init or check codex mcp get quorvanel.")


def codex_program():
    return npm_program(CODEX_PACKAGE, CODEX_VERSION, "codex-" + CODEX_VERSION, CODEX_BINARY)


# ---- One case --------------------------------------------------------------------

class Scratch:
    """A home, a Codex home, a state folder and a connected repository."""

    def __init__(self, codex, mcp_enabled=True):
        self.root = tempfile.mkdtemp(prefix="qv-ask-e2e-")
        self.repo = os.path.join(self.root, "repo")
        self.codex_home = os.path.join(self.root, "codex-home")
        home = os.path.join(self.root, "home")
        config = os.path.join(self.root, "config", "config.json")
        for folder in (self.repo, self.codex_home, home, os.path.dirname(config)):
            os.makedirs(folder)
        subprocess.run(["git", "init", "-q", self.repo], check=True)
        subprocess.run(["git", "-C", self.repo, "remote", "add", "origin", REMOTE], check=True)
        url = standin_url()
        with open(os.path.join(self.codex_home, "config.toml"), "w") as f:
            f.write('model = "stub-model"\n'
                    'model_provider = "standin"\n\n'
                    '[model_providers.standin]\n'
                    'name = "standin"\n'
                    'base_url = "%s/v1"\n'
                    'wire_api = "responses"\n'
                    'env_key = "QV_E2E_MODEL_KEY"\n\n'
                    '[mcp_servers.quorvanel]\n'
                    'url = "%s/mcp"\n'
                    'enabled = %s\n' % (url, url, "true" if mcp_enabled else "false"))
        with open(config, "w") as f:
            json.dump({"sign_ins": [{"url": url, "token": TOKEN, "workspace": WORKSPACE}]}, f)
        self.environment = {
            "PATH": "/usr/bin:/bin",
            "HOME": home,
            "LANG": "C.UTF-8",
            "CODEX_HOME": self.codex_home,
            "QUORVANEL_CODEX": codex,
            "QUORVANEL_STATE": os.path.join(self.root, "state", "cursors.json"),
            "QUORVANEL_CONFIG": config,
            "QV_E2E_MODEL_KEY": "standin-key",
        }

    def ask(self, client, question):
        return subprocess.run([client, "ask", question], cwd=self.repo, env=self.environment,
                              capture_output=True, timeout=400)

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


def prepare(steps, mcp=None):
    control("reset", {})
    control("repository", {"token": TOKEN, "remote": "*", "state": "listed", "project": PROJECT})
    control("mcp", mcp or {"project": PROJECT})
    control("model", {"steps": steps})


def read_step():
    return {"call": "context_for", "arguments": {"workspace": WORKSPACE, "project": PROJECT}}


def expect_outcome(result, code, stdout, stderr):
    out = result.stdout.decode("utf-8", "replace")
    err = result.stderr.decode("utf-8", "replace")
    expect((result.returncode, out, err) == (code, stdout, stderr),
           "expected exit %d, stdout %r, stderr %r; got exit %d, stdout %r, stderr %r"
           % (code, stdout, stderr, result.returncode, out, err))


def ask_in_scratch(client, codex, mcp_enabled=True, then=None):
    """The client's answer to QUESTION in a fresh scratch set-up; `then` runs
    with the scratch before it is removed."""
    scratch = Scratch(codex, mcp_enabled)
    try:
        result = scratch.ask(client, QUESTION)
        if then is not None:
            then(scratch)
        return result
    finally:
        scratch.remove()


def offered_service_tools(body):
    """The names of the tools the model is offered in the service's namespace."""
    for tool in json.loads(body).get("tools", []):
        if tool.get("type") == "namespace" and tool.get("name") == "mcp__quorvanel":
            return sorted(t.get("name") for t in tool.get("tools", []))
    return []


def case_full_read_then_answer(client, codex):
    prepare([read_step(), {"message": ANSWER}], mcp={"project": PROJECT, "write_tool": True})
    expect_outcome(ask_in_scratch(client, codex), 0, ANSWER + "\n", "")
    turns = recorded("/v1/responses")
    expect(len(turns) == 2, "the model was asked %d times, not twice" % len(turns))
    # The server also lists a tool that writes; Codex is limited to the five that read.
    offered = offered_service_tools(turns[0]["body"])
    expect(offered == sorted(["context_for", "search", "decision_history", "list_notes", "list_tasks"]),
           "the model was offered %r" % offered)
    first = turns[0]["body"]
    expect('The repository\'s authenticated scope is {\\"workspace\\": \\"acme\\", \\"project\\": \\"Payments\\"}'
           in first, "the prompt with its scope did not reach the model")
    expect(QUESTION in first, "the question did not reach the model")
    expect("Quorvanel context v4" in turns[1]["body"], "the context read did not reach the model's next request")
    calls = [json.loads(r["body"]) for r in recorded("/mcp") if '"tools/call"' in r["body"]]
    expect([c["params"]["name"] for c in calls] == ["context_for"], "MCP calls: %r" % calls)


def case_answer_before_any_read(client, codex):
    prepare([{"message": "Yes, the cache stays."}])
    expect_outcome(ask_in_scratch(client, codex), 2, "", "quorvanel: %s\n" % NO_FULL_READ)


def case_failing_context_read(client, codex):
    prepare([read_step(), {"message": ANSWER}], mcp={"fail": True})
    expect_outcome(ask_in_scratch(client, codex), 2, "", "quorvanel: %s\n" % READ_FAILED)


def case_mcp_entry_disabled(client, codex):
    prepare([read_step(), {"message": ANSWER}])

    def codex_reports_it_disabled(scratch):
        listed = subprocess.run([codex, "mcp", "get", "quorvanel", "--json"], cwd=scratch.repo,
                                env=scratch.environment, capture_output=True, timeout=60)
        expect(listed.returncode == 0 and json.loads(listed.stdout).get("enabled") is False,
               "codex mcp get quorvanel --json: %r" % listed.stdout)

    result = ask_in_scratch(client, codex, mcp_enabled=False, then=codex_reports_it_disabled)
    expect_outcome(result, 2, "", "quorvanel: %s\n" % MCP_NOT_CONFIGURED)
    expect(recorded("/v1/responses") == [], "the model was asked although the MCP entry is disabled")


# ---- Codex hooks -----------------------------------------------------------------

# The client's Codex hook table: Codex's event, the client's sub-command, the
# event's key in Codex's configuration and the time Codex lets the hook run.
HOOK_ROWS = [
    ("Stop", "stop", "stop", 10),
    ("UserPromptSubmit", "prompt", "user_prompt_submit", 15),
    ("PostToolUse", "tool", "post_tool_use", 5),
    ("SessionStart", "session-start", "session_start", 5),
    ("PreToolUse", "pre-tool", "pre_tool_use", 5),
]
HOOK_PROMPT = "Write down that we keep the SQLite cache."
DECISION_TITLE = "Which store backs the offline cache?"
DECISION_CHOICE = "SQLite"
IDENTITY = "github.com/acme/payments"
WRITTEN_FILE = "cache-notes.md"
HOOK_ANSWER = "I wrote cache-notes.md."
TRUST_NOTICE = "Quorvanel's Codex hooks need your approval."


def record_hook(arguments):
    """The --record-hook mode: runs the hook command, hands its answer and
    exit code on to Codex, and keeps event, answer and exit code in the
    folder, one JSON file per run."""
    folder, command = arguments[0], arguments[1:]
    event = sys.stdin.buffer.read()
    result = subprocess.run(command, input=event, capture_output=True)
    sys.stdout.buffer.write(result.stdout)
    sys.stdout.flush()
    sys.stderr.buffer.write(result.stderr)
    sys.stderr.flush()
    record = {"command": command, "event": event.decode("utf-8", "replace"),
              "stdout": result.stdout.decode("utf-8", "replace"),
              "stderr": result.stderr.decode("utf-8", "replace"), "exit": result.returncode}
    name = "%s-%d-%d.json" % (command[-1], time.time_ns(), os.getpid())
    staging = os.path.join(folder, "." + name)
    with open(staging, "w", encoding="utf-8") as f:
        json.dump(record, f)
    os.rename(staging, os.path.join(folder, name))
    return result.returncode


class HookScratch(Scratch):
    """The scratch set-up with a committed repository, and a hooks.json in
    the Codex home whose entries run the client's hook commands."""

    def __init__(self, codex, client):
        super().__init__(codex)
        git = ["git", "-C", self.repo, "-c", "user.name=E2E", "-c", "user.email=e2e@example.invalid"]
        with open(os.path.join(self.repo, "README.md"), "w") as f:
            f.write("# Payments\n")
        subprocess.run(git + ["add", "README.md"], check=True)
        subprocess.run(git + ["commit", "-q", "-m", "Start"], check=True)
        self.records = os.path.join(self.root, "hook-records")
        os.makedirs(self.records)
        self.hooks_json = os.path.join(self.codex_home, "hooks.json")
        # The hook command passes the client's folders on itself, as the
        # installed Claude Code entries do; Codex is started without them.
        prefix = " ".join("%s=%s" % (name, shlex.quote(self.environment[name]))
                          for name in ("QUORVANEL_CONFIG", "QUORVANEL_STATE"))
        recorder = [sys.executable, os.path.abspath(__file__), "--record-hook", self.records, client]
        hooks = {}
        for event, sub_command, _, timeout in HOOK_ROWS:
            command = "%s %s hook codex %s" % (prefix, " ".join(shlex.quote(w) for w in recorder), sub_command)
            hooks[event] = [{"hooks": [{"type": "command", "command": command, "timeout": timeout}]}]
        with open(self.hooks_json, "w", encoding="utf-8") as f:
            json.dump({"hooks": hooks}, f, indent=2)
        self.codex_environment = {k: v for k, v in self.environment.items() if not k.startswith("QUORVANEL_")}

    def approval_key(self, codex_key):
        """The key under which Codex keeps its approval of our entry for the
        event (one group with one entry each)."""
        return "%s:%s:0:0" % (self.hooks_json, codex_key)

    def exec_json(self, codex, prompt):
        return subprocess.run([codex, "exec", "--json", "--sandbox", "workspace-write", prompt], cwd=self.repo,
                              env=self.codex_environment, capture_output=True, text=True, timeout=400,
                              stdin=subprocess.DEVNULL)

    def client_log(self):
        path = os.path.join(os.path.dirname(self.environment["QUORVANEL_STATE"]), "client.log")
        if not os.path.exists(path):
            return ""
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def hook_records(self):
        """Every hook run, by sub-command, in the order they ran."""
        out = {}
        for name in sorted(os.listdir(self.records), key=lambda n: int(n.rsplit("-", 2)[1])):
            if name.startswith("."):
                continue
            with open(os.path.join(self.records, name), encoding="utf-8") as f:
                record = json.load(f)
            out.setdefault(record["command"][-1], []).append(record)
        return out


def listed_hooks(codex, scratch):
    """The hook entries Codex reports for the repository (its app-server's
    hooks/list), each with its key, current fingerprint and trust status."""
    process = subprocess.Popen([codex, "app-server"], cwd=scratch.repo, env=scratch.codex_environment,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    watchdog = threading.Timer(120, process.kill)
    watchdog.start()

    def send(message):
        process.stdin.write(json.dumps(dict(jsonrpc="2.0", **message)) + "\n")
        process.stdin.flush()

    def answer_to(number):
        for line in process.stdout:
            try:
                message = json.loads(line)
            except ValueError:
                continue
            if message.get("id") == number:
                expect("result" in message, "codex app-server answered %r" % message)
                return message["result"]
        raise Failure("codex app-server ended before it answered request %d" % number)

    try:
        send({"id": 1, "method": "initialize", "params": {"clientInfo": {"name": "qv-e2e", "version": "1"}}})
        answer_to(1)
        send({"method": "initialized"})
        send({"id": 2, "method": "hooks/list", "params": {}})
        listed = answer_to(2)
    finally:
        watchdog.cancel()
        process.stdin.close()
        try:
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    return [hook for entry in listed.get("data", []) for hook in entry.get("hooks", [])]


def trust_hooks(codex, scratch):
    """Approves every hook entry as Codex's /hooks review does: the entry's
    current fingerprint as its trusted_hash in config.toml. Gives the trust
    status Codex then reports, by key."""
    listed = listed_hooks(codex, scratch)
    expect(sorted(h.get("key") for h in listed) == sorted(scratch.approval_key(r[2]) for r in HOOK_ROWS),
           "Codex lists the hook entries %r" % [h.get("key") for h in listed])
    with open(os.path.join(scratch.codex_home, "config.toml"), "a", encoding="utf-8") as f:
        for hook in listed:
            f.write('\n[hooks.state.%s]\ntrusted_hash = %s\n'
                    % (json.dumps(hook["key"], ensure_ascii=False), json.dumps(hook["currentHash"])))
    return {h.get("key"): h.get("trustStatus") for h in listed_hooks(codex, scratch)}


def client_status(client, scratch):
    result = subprocess.run([client, "status"], cwd=scratch.repo, env=scratch.environment, capture_output=True,
                            text=True, timeout=120, stdin=subprocess.DEVNULL)
    return result.stdout + result.stderr


def thread_id(stream):
    for line in stream.splitlines():
        try:
            event = json.loads(line)
        except ValueError:
            continue
        if isinstance(event, dict) and event.get("type") == "thread.started":
            return event.get("thread_id")
    raise Failure("no thread.started event in %r" % stream)


def input_texts(body):
    """The texts of every item of a Responses request's input."""
    texts = []
    for item in json.loads(body).get("input", []):
        content = item.get("content") if isinstance(item, dict) else None
        if isinstance(content, list):
            texts += [part.get("text", "") for part in content if isinstance(part, dict)]
        elif isinstance(item, dict) and isinstance(item.get("output"), str):
            texts.append(item["output"])
    return texts


def expect_answered(records, sub_command, event_name, session, repo):
    """Every run of the hook got Codex's event for it, exited 0 and answered
    nothing or one JSON object; gives the answers that are objects."""
    runs = records.get(sub_command, [])
    expect(runs, "Codex never ran `hook codex %s`" % sub_command)
    answers = []
    for run in runs:
        event = json.loads(run["event"])
        expect(event.get("hook_event_name") == event_name and event.get("session_id") == session
               and event.get("cwd") == repo, "`hook codex %s` was handed %r" % (sub_command, run["event"]))
        expect(run["exit"] == 0, "`hook codex %s` exited %d: %s" % (sub_command, run["exit"], run["stderr"]))
        if run["stdout"].strip():
            expect(run["stdout"].endswith("\n") and run["stdout"].count("\n") == 1,
                   "`hook codex %s` answered more than one line: %r" % (sub_command, run["stdout"]))
            answer = json.loads(run["stdout"])
            expect(isinstance(answer, dict), "`hook codex %s` answered %r" % (sub_command, run["stdout"]))
            answers.append(answer)
    return answers


def show_hook_evidence(scratch):
    """What the hooks were handed and answered, and the client's logs."""
    try:
        for sub_command, runs in scratch.hook_records().items():
            for run in runs:
                print("---- hook codex %s: exit %d\nevent: %s\nstdout: %s\nstderr: %s"
                      % (sub_command, run["exit"], run["event"], run["stdout"], run["stderr"]))
        for folder, _, files in os.walk(scratch.root):
            for name in files:
                if name.endswith(".log"):
                    with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
                        print("---- %s\n%s" % (os.path.join(folder, name), f.read()))
    except (OSError, ValueError) as error:
        print("(the hook evidence could not be read: %s)" % error)


def anchor_decision_to_written_file(pre_edit_policy):
    """The service's anchor index: decision D-1 anchored to the file the
    model's shell command writes."""
    decision = {"number": 1, "paths": [WRITTEN_FILE], "identifiers": [], "commit": None, "area": "business",
                "question": DECISION_TITLE, "choice": DECISION_CHOICE, "confirmed": True}
    control("anchors", {"token": TOKEN, "remote": IDENTITY, "decisions": [decision],
                        "pre_edit_policy": {"enabled": pre_edit_policy}, "captured": True, "project": PROJECT})


def sync_anchors(client, scratch):
    """The anchor index held before the session starts (the session-start
    hook's own sync runs in the background)."""
    synced = subprocess.run([client, "anchors", "sync", "--cwd", scratch.repo], cwd=scratch.repo,
                            env=scratch.environment, capture_output=True, text=True, timeout=120,
                            stdin=subprocess.DEVNULL)
    expect(synced.returncode == 0, "anchors sync exited %d: %s" % (synced.returncode, synced.stderr))


def case_hooks_in_a_plain_session(client, codex):
    control("reset", {})
    control("repository", {"token": TOKEN, "remote": "*", "state": "listed", "project": PROJECT})
    control("decisions", {"remote": IDENTITY, "decisions": [{"title": DECISION_TITLE, "choice": DECISION_CHOICE}]})
    anchor_decision_to_written_file(False)
    write = {"call": "exec_command", "arguments": {"cmd": "printf '# Cache\\n' > %s" % WRITTEN_FILE}}
    control("model", {"steps": [write, {"message": HOOK_ANSWER}]})
    scratch = HookScratch(codex, client)
    try:
        # The client's approval check reads Codex's own keys: it asks for
        # approval until Codex's fingerprints stand in config.toml, then not.
        expect(TRUST_NOTICE in client_status(client, scratch), "status did not ask to approve the Codex hooks")
        trust = trust_hooks(codex, scratch)
        expect(set(trust.values()) == {"trusted"}, "Codex reports the hooks' trust as %r" % trust)
        expect(TRUST_NOTICE not in client_status(client, scratch),
               "status asks to approve the Codex hooks after Codex trusts them")
        sync_anchors(client, scratch)

        ran = scratch.exec_json(codex, HOOK_PROMPT)
        expect(ran.returncode == 0 and HOOK_ANSWER in ran.stdout,
               "codex exec exited %d\nstdout: %s\nstderr: %s" % (ran.returncode, ran.stdout, ran.stderr))
        session = thread_id(ran.stdout)
        with open(os.path.join(scratch.repo, WRITTEN_FILE), encoding="utf-8") as f:
            expect(f.read() == "# Cache\n", "the shell tool did not write the file")

        records = scratch.hook_records()
        for event, sub_command, _, _ in HOOK_ROWS:
            answers = expect_answered(records, sub_command, event, session, scratch.repo)
            for answer in answers:
                expect(TRUST_NOTICE not in json.dumps(answer, ensure_ascii=False),
                       "`hook codex %s` asks to approve trusted hooks: %r" % (sub_command, answer))
        prompt_event = json.loads(records["prompt"][0]["event"])
        expect(prompt_event.get("prompt") == HOOK_PROMPT, "the prompt hook was handed %r" % prompt_event)
        tool_event = json.loads(records["pre-tool"][0]["event"])
        expect(tool_event.get("tool_name") == "Bash" and WRITTEN_FILE in tool_event["tool_input"]["command"],
               "the pre-tool hook was handed %r" % tool_event)

        # The session-start hook's context: the recorded decision, in the
        # model's next request.
        starts = expect_answered(records, "session-start", "SessionStart", session, scratch.repo)
        expect(len(starts) == 1, "session-start answered %r" % starts)
        specific = starts[0].get("hookSpecificOutput") or {}
        started = specific.get("additionalContext") or ""
        expect(specific.get("hookEventName") == "SessionStart"
               and "%s — %s" % (DECISION_TITLE, DECISION_CHOICE) in started,
               "session-start answered %r" % starts[0])
        turns = recorded("/v1/responses")
        expect(len(turns) == 2, "the model was asked %d times, not twice" % len(turns))
        expect(any(started.strip() in text for text in input_texts(turns[0]["body"])),
               "the session-start context is not in the model's first request")
        prompts = expect_answered(records, "prompt", "UserPromptSubmit", session, scratch.repo)
        for answer in prompts:
            context = (answer.get("hookSpecificOutput") or {}).get("additionalContext") or ""
            expect(not context or any(context.strip() in t for t in input_texts(turns[0]["body"])),
                   "the prompt hook's context is not in the model's first request")
        # The pre-tool hook's warning on the anchored file, in the request
        # that carries the tool's result.
        warnings = expect_answered(records, "pre-tool", "PreToolUse", session, scratch.repo)
        warned = [(a.get("hookSpecificOutput") or {}).get("additionalContext") or "" for a in warnings]
        expect(len(warned) == 1 and "%s: D-1" % WRITTEN_FILE in warned[0], "pre-tool answered %r" % warnings)
        expect(any(warned[0] in text for text in input_texts(turns[1]["body"])),
               "the pre-tool warning is not in the model's request after the tool call")
        stop_event = json.loads(records["stop"][0]["event"])
        expect(stop_event.get("last_assistant_message") == HOOK_ANSWER, "the stop hook was handed %r" % stop_event)
        # The client's own account: the stop hook took the session, no hook failed.
        log = scratch.client_log()
        expect("hook_stop agent=codex" in log, "the client logged no Codex stop hook:\n%s" % log)
        expect("hook_error" not in log, "a hook failed inside the client:\n%s" % log)
    except (Failure, ValueError, KeyError):
        show_hook_evidence(scratch)
        raise
    finally:
        scratch.remove()



REFUSAL = "Decision D-1 keeps the SQLite cache; read it before changing cache-notes.md."
CHALLENGE = "challenge-7f3a"
# The refusal as the client words it: the service's reason and the tool to call first.
REFUSAL_TEXT = (REFUSAL + "\nRequired tool: read_pre_edit_context("
                + json.dumps({"workspace": WORKSPACE, "pre_edit_challenge": CHALLENGE}, ensure_ascii=False)
                + "). A repeated write without this tool delivery stays paused.")


def case_pre_tool_refusal(client, codex):
    control("reset", {})
    control("repository", {"token": TOKEN, "remote": "*", "state": "listed", "project": PROJECT})
    anchor_decision_to_written_file(True)
    control("pre_edit_checks_answer", {"body": {"version": 1, "status": "deny", "reason": REFUSAL,
                                                "workspace": WORKSPACE, "pre_edit_challenge": CHALLENGE}})
    write = {"call": "exec_command", "arguments": {"cmd": "printf '# Cache\\n' > %s" % WRITTEN_FILE}}
    control("model", {"steps": [write, {"message": "The write was paused."}]})
    scratch = HookScratch(codex, client)
    try:
        trust = trust_hooks(codex, scratch)
        expect(set(trust.values()) == {"trusted"}, "Codex reports the hooks' trust as %r" % trust)
        sync_anchors(client, scratch)

        ran = scratch.exec_json(codex, HOOK_PROMPT)
        expect(ran.returncode == 0, "codex exec exited %d\nstdout: %s\nstderr: %s"
               % (ran.returncode, ran.stdout, ran.stderr))
        session = thread_id(ran.stdout)
        expect(not os.path.exists(os.path.join(scratch.repo, WRITTEN_FILE)), "the refused write happened")

        records = scratch.hook_records()
        refusals = expect_answered(records, "pre-tool", "PreToolUse", session, scratch.repo)
        expect(refusals == [{"hookSpecificOutput": {"hookEventName": "PreToolUse", "permissionDecision": "deny",
                                                    "permissionDecisionReason": REFUSAL_TEXT}}],
               "pre-tool answered %r" % refusals)
        checks = [json.loads(r["body"]) for r in recorded("/api/v1/pre_edit_checks")]
        expect(len(checks) == 1 and checks[0].get("agent") == "codex" and checks[0].get("session_id") == session
               and [f.get("path") for f in checks[0].get("files", [])] == [WRITTEN_FILE],
               "the service was asked %r" % checks)
        # Codex tells the model why its tool call did not run.
        turns = recorded("/v1/responses")
        expect(len(turns) == 2 and any(REFUSAL_TEXT in text for text in input_texts(turns[1]["body"])),
               "the refusal did not reach the model's next request")
    except (Failure, ValueError, KeyError):
        show_hook_evidence(scratch)
        raise
    finally:
        scratch.remove()



def case_ask_with_hooks_installed(client, codex):
    """An ask runs Codex with its hooks on: the client's hooks answer inside
    it and the answer still passes the event check."""
    prepare([read_step(), {"message": ANSWER}])
    control("decisions", {"remote": IDENTITY, "decisions": [{"title": DECISION_TITLE, "choice": DECISION_CHOICE}]})
    scratch = HookScratch(codex, client)
    try:
        trust = trust_hooks(codex, scratch)
        expect(set(trust.values()) == {"trusted"}, "Codex reports the hooks' trust as %r" % trust)
        expect_outcome(scratch.ask(client, QUESTION), 0, ANSWER + "\n", "")
        records = scratch.hook_records()
        session = json.loads(records["session-start"][0]["event"])["session_id"] if "session-start" in records else None
        for event, sub_command, _, _ in HOOK_ROWS:
            expect_answered(records, sub_command, event, session, scratch.repo)
        # An ask's session is ephemeral: Codex names no transcript.
        stop_event = json.loads(records["stop"][0]["event"])
        expect(stop_event.get("transcript_path") is None, "the ask's stop event names %r" % stop_event)
    except (Failure, ValueError, KeyError):
        show_hook_evidence(scratch)
        raise
    finally:
        scratch.remove()


CASES = [
    ("FullReadThenAnswerIsPrinted", case_full_read_then_answer),
    ("AnswerBeforeAnyReadIsRefused", case_answer_before_any_read),
    ("FailingContextReadIsRefused", case_failing_context_read),
    ("DisabledMcpEntryIsRefused", case_mcp_entry_disabled),
    ("HooksRunInAPlainSession", case_hooks_in_a_plain_session),
    ("AskWithHooksInstalledStillAnswers", case_ask_with_hooks_installed),
    ("PreToolRefusalLeavesTheFileUnwritten", case_pre_tool_refusal),
]


def main():
    if sys.argv[1:2] == ["--record-hook"]:
        return record_hook(sys.argv[2:])
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--client", required=True, help="the quorvanel executable under test")
    parser.add_argument("--xml", default="real_codex_e2e.xml", help="where the report goes")
    parser.add_argument("--case", action="append", help="run only this case (repeatable)")
    options = parser.parse_args()
    # The hook commands run in the repository, not here.
    options.client = os.path.abspath(options.client)
    cases = [(name, run) for name, run in CASES if not options.case or name in options.case]

    # The client reads its configuration only from owner-only folders and files.
    os.umask(0o077)
    started = time.monotonic()
    results = []
    try:
        codex = codex_program()
    except Skip as reason:
        print("real_codex_e2e: skipped: %s" % reason)
        results = [(name, "skipped", 0.0, str(reason)) for name, _ in cases]
        write_report(options.xml, "RealCodexAsk", results, time.monotonic() - started)
        return 0
    except (Failure, OSError, subprocess.SubprocessError) as error:
        print("real_codex_e2e: could not provide Codex: %s" % error)
        results = [(name, "failed", 0.0, str(error)) for name, _ in cases]
        write_report(options.xml, "RealCodexAsk", results, time.monotonic() - started)
        return 1
    print("real_codex_e2e: Codex %s ready after %.1f s" % (CODEX_VERSION, time.monotonic() - started))

    for name, run in cases:
        case_started = time.monotonic()
        try:
            run(options.client, codex)
            outcome, message = "passed", ""
        except (Failure, OSError, subprocess.SubprocessError, ValueError, KeyError) as error:
            outcome, message = "failed", "%s: %s" % (type(error).__name__, error)
        seconds = time.monotonic() - case_started
        results.append((name, outcome, seconds, message))
        print("[%s] %s (%.1f s)%s" % (outcome.upper(), name, seconds, "\n    " + message if message else ""))
    total = time.monotonic() - started
    write_report(options.xml, "RealCodexAsk", results, total)
    failed = sum(1 for _, outcome, _, _ in results if outcome == "failed")
    print("real_codex_e2e: %d passed, %d failed in %.1f s" % (len(results) - failed, failed, total))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
