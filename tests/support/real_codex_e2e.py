#!/usr/bin/env python3
"""End-to-end cases of `quorvanel ask` with the real Codex command line.

The pinned npm package of Codex is installed once into a cache outside the
checkout ($QV_E2E_CACHE, else $XDG_CACHE_HOME/quorvanel-e2e, else
~/.cache/quorvanel-e2e). Codex then runs offline: a scratch CODEX_HOME names
the stand-in service as its model provider (its /v1/responses answers from a
per-case script) and as the MCP server "quorvanel" (its /mcp answers the read
tools). The client under test is the built executable, run in a scratch Git
repository whose remote the stand-in lists under the project "Payments".

Run under scripts/with-standin (it provides QV_STANDIN_URL):
  real_codex_e2e.py --client <quorvanel executable> [--xml <report>]

Writes a GoogleTest-style XML report (one case per scenario) and exits 0 when
every case passed, 1 otherwise. When npm cannot reach its registry and the
package is not cached yet, every case is reported skipped with the reason,
and the exit code is 0.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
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


CASES = [
    ("FullReadThenAnswerIsPrinted", case_full_read_then_answer),
    ("AnswerBeforeAnyReadIsRefused", case_answer_before_any_read),
    ("FailingContextReadIsRefused", case_failing_context_read),
    ("DisabledMcpEntryIsRefused", case_mcp_entry_disabled),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--client", required=True, help="the quorvanel executable under test")
    parser.add_argument("--xml", default="real_codex_e2e.xml", help="where the report goes")
    options = parser.parse_args()

    # The client reads its configuration only from owner-only folders and files.
    os.umask(0o077)
    started = time.monotonic()
    results = []
    try:
        codex = codex_program()
    except Skip as reason:
        print("real_codex_e2e: skipped: %s" % reason)
        results = [(name, "skipped", 0.0, str(reason)) for name, _ in CASES]
        write_report(options.xml, "RealCodexAsk", results, time.monotonic() - started)
        return 0
    except (Failure, OSError, subprocess.SubprocessError) as error:
        print("real_codex_e2e: could not provide Codex: %s" % error)
        results = [(name, "failed", 0.0, str(error)) for name, _ in CASES]
        write_report(options.xml, "RealCodexAsk", results, time.monotonic() - started)
        return 1
    print("real_codex_e2e: Codex %s ready after %.1f s" % (CODEX_VERSION, time.monotonic() - started))

    for name, run in CASES:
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
