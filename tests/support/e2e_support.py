"""What the end-to-end runs with real agent command lines share: the npm
cache outside the checkout, the stand-in service's control, and the
GoogleTest-style XML report."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.request
from xml.sax.saxutils import quoteattr


class Skip(Exception):
    pass


class Failure(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise Failure(message)


def cache_folder():
    """$QV_E2E_CACHE, else $XDG_CACHE_HOME/quorvanel-e2e, else ~/.cache/quorvanel-e2e."""
    if os.environ.get("QV_E2E_CACHE"):
        return os.environ["QV_E2E_CACHE"]
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "quorvanel-e2e")


def install_npm():
    """Debian's npm package, installed when the machine has no npm at all
    (a machine whose Node.js comes with its own npm never gets here)."""
    apt = shutil.which("apt-get")
    if apt is None or not hasattr(os, "geteuid") or os.geteuid() != 0:
        return None
    quiet = {"capture_output": True, "timeout": 900,
             "env": dict(os.environ, DEBIAN_FRONTEND="noninteractive")}
    if subprocess.run([apt, "update", "-q"], **quiet).returncode != 0:
        return None
    subprocess.run([apt, "install", "-y", "-q", "--no-install-recommends", "npm"], **quiet)
    return shutil.which("npm")


def npm_program(package, version, folder_name, binary):
    """The pinned package's program, installed into the cache folder
    `folder_name` when it is not there yet. Skips when npm cannot reach its
    registry."""
    folder = os.path.join(cache_folder(), folder_name)
    program = os.path.join(folder, binary)
    if os.access(program, os.X_OK):
        return program
    npm = shutil.which("npm") or install_npm()
    if npm is None:
        raise Skip("npm is not installed and Debian's package could not be installed, so %s@%s cannot be "
                   "fetched" % (package, version))
    ping = subprocess.run([npm, "ping"], capture_output=True, text=True, timeout=120)
    if ping.returncode != 0:
        # The fetch error names the address and the reason; npm's other lines
        # are advice and the path of its debug log.
        said = ping.stderr.strip().splitlines()
        fetch = [line for line in said if "FetchError" in line]
        raise Skip("npm cannot reach its registry: %s" % (fetch or said or ["no answer"])[0])
    os.makedirs(os.path.dirname(folder), exist_ok=True)
    # Installed beside the final folder and renamed into place, so that a
    # parallel run never sees half a package.
    staging = tempfile.mkdtemp(prefix=".%s-install-" % folder_name, dir=os.path.dirname(folder))
    try:
        install = subprocess.run([npm, "install", "--no-audit", "--no-fund", "--prefix", staging,
                                  "%s@%s" % (package, version)],
                                 capture_output=True, text=True, timeout=900)
        if install.returncode != 0:
            raise Failure("npm install of %s@%s failed:\n%s" % (package, version, install.stderr))
        if not os.access(os.path.join(staging, binary), os.X_OK):
            raise Failure("the installed package has no %s" % binary)
        try:
            os.rename(staging, folder)
        except OSError:
            pass  # another run put it there first
    finally:
        shutil.rmtree(staging, ignore_errors=True)
    return program


# ---- The stand-in service --------------------------------------------------------

def standin_url():
    url = os.environ.get("QV_STANDIN_URL")
    if not url:
        raise Failure("QV_STANDIN_URL is not set: run under scripts/with-standin")
    return url


def post_json(url, body):
    request = urllib.request.Request(url, data=json.dumps(body).encode("utf-8"), method="POST",
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=30) as answer:
        return json.loads(answer.read().decode("utf-8"))


def control(path, body=None):
    data = None if body is None else json.dumps(body).encode("utf-8")
    request = urllib.request.Request(standin_url() + "/_standin/" + path, data=data,
                                     method="GET" if body is None else "POST")
    with urllib.request.urlopen(request, timeout=30) as answer:
        return json.loads(answer.read().decode("utf-8"))


def recorded(path):
    return [r for r in control("requests")["requests"] if r["path"].split("?", 1)[0] == path]


# ---- Setting a machine up with the client's own init ------------------------------

def run_init(argv, environment, cwd, token, account, timeout=120):
    """Runs the client's `init` (argv: the whole command line) with standard
    input from the null device, so that it asks nothing, and approves its
    device sign-in through the stand-in as a person would in the browser once
    the client shows the code: the sign-in then hands out `token` with the
    account fields of `account` ("user", "workspace", "device"). The timeout
    only catches a hang. Returns (exit code, standard output, standard error)."""
    with tempfile.TemporaryFile() as errors:
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=errors,
                                   env=environment, cwd=cwd)
        timer = threading.Timer(timeout, process.kill)
        timer.start()
        lines = []
        try:
            for raw in process.stdout:
                line = raw.decode("utf-8", "replace")
                lines.append(line)
                code = re.search(r" and enter +(\S+)", line)
                if code:
                    control("device", dict(account, user_code=code.group(1), action="approve", token=token))
            exit_code = process.wait()
        finally:
            timer.cancel()
            process.stdout.close()
        errors.seek(0)
        return exit_code, "".join(lines), errors.read().decode("utf-8", "replace")


# ---- The report --------------------------------------------------------------------

def write_report(path, suite, results, total):
    """results: (name, "passed" | "failed" | "skipped", seconds, message)."""
    failures = sum(1 for _, outcome, _, _ in results if outcome == "failed")
    skipped = sum(1 for _, outcome, _, _ in results if outcome == "skipped")
    name = os.path.splitext(os.path.basename(path))[0]
    lines = ['<?xml version="1.0" encoding="UTF-8"?>',
             '<testsuites tests="%d" failures="%d" skipped="%d" time="%.3f" name="%s">'
             % (len(results), failures, skipped, total, name),
             '  <testsuite name="%s" tests="%d" failures="%d" skipped="%d" time="%.3f">'
             % (suite, len(results), failures, skipped, total)]
    for case, outcome, seconds, message in results:
        head = '    <testcase name="%s" classname="%s" time="%.3f"' % (case, suite, seconds)
        if outcome == "passed":
            lines.append(head + ' result="completed" />')
        elif outcome == "skipped":
            lines.append(head + ' result="skipped"><skipped message=%s /></testcase>' % quoteattr(message))
        else:
            lines.append(head + ' result="completed"><failure message=%s /></testcase>' % quoteattr(message))
    lines += ["  </testsuite>", "</testsuites>", ""]
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))


def run_unittest_module(module, suite_name, xml_path):
    """Runs a module's unittest cases, writes their GoogleTest-style report
    to xml_path and returns the exit status."""
    started = time.monotonic()
    suite = unittest.defaultTestLoader.loadTestsFromModule(module)
    results = []

    class Recording(unittest.TextTestResult):
        def startTest(self, test):
            self.started = time.monotonic()
            super().startTest(test)

        def record(self, test, outcome, message=""):
            results.append((test.id().split(".", 1)[1], outcome, time.monotonic() - self.started, message))

        def addSuccess(self, test):
            super().addSuccess(test)
            self.record(test, "passed")

        def addFailure(self, test, err):
            super().addFailure(test, err)
            self.record(test, "failed", self._exc_info_to_string(err, test))

        def addError(self, test, err):
            super().addError(test, err)
            self.record(test, "failed", self._exc_info_to_string(err, test))

        def addSkip(self, test, reason):
            super().addSkip(test, reason)
            self.record(test, "skipped", reason)

        def addSubTest(self, test, subtest, err):
            super().addSubTest(test, subtest, err)
            if err is not None:
                self.record(subtest, "failed", self._exc_info_to_string(err, test))

    outcome = unittest.TextTestRunner(verbosity=2, resultclass=Recording).run(suite)
    write_report(xml_path, suite_name, results, time.monotonic() - started)
    return 0 if outcome.wasSuccessful() else 1
