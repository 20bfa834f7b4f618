#!/usr/bin/env python3
"""Checks of the watchdog that runs each Windows test program under wine
(scripts/wine-gtest), with a stand-in for wine that plays one behaviour per
run: hanging silently, hanging after some output, ending at once without a
report, failing, passing.

  wine_gtest_test.py [--xml <report>]
"""

import argparse
import importlib.machinery
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from e2e_support import run_unittest_module  # noqa: E402

SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
WATCHDOG = os.path.join(SOURCE_DIR, "scripts", "wine-gtest")

# Plays the behaviour named on line N of <build>/plan for the N-th run and
# notes its pid and its child's pid in <build>/pids.
STAND_IN_WINE = textwrap.dedent("""\
    #!/usr/bin/env python3
    import os, subprocess, sys, time
    build, program, output = sys.argv[1], sys.argv[2], sys.argv[3]
    report = output.split("xml:", 1)[1]
    runs = os.path.join(build, "runs")
    n = len(open(runs).read().split()) if os.path.exists(runs) else 0
    open(runs, "a").write("run\\n")
    plan = open(os.path.join(build, "plan")).read().split()
    behaviour = plan[min(n, len(plan) - 1)]
    child = subprocess.Popen(["sleep", "1000"]) if behaviour.startswith("hang") else None
    with open(os.path.join(build, "pids"), "a") as pids:
        pids.write(f"{os.getpid()} {child.pid if child else ''}\\n")
    def write_report(failures):
        with open(report, "w") as out:
            out.write(f'<testsuites tests="1" failures="{failures}"></testsuites>')
    if behaviour == "hang-silent":
        time.sleep(1000)
    elif behaviour == "hang-after-output":
        print("[==========] Running 3 tests from 1 test suite.", flush=True)
        time.sleep(1000)
    elif behaviour == "no-report":
        sys.exit(0)
    elif behaviour == "lost-to-restart":
        restarts = os.path.join(build, ".wine-restarts")
        count = int(open(restarts).read()) if os.path.exists(restarts) else 0
        open(restarts, "w").write(f"{count + 1}\\n")
        sys.exit(3)
    elif behaviour == "server-dies":
        # The prefix's wine server ends under the run, whose processes then wait for good.
        print("[ RUN      ] HookProcess.ConcurrentHooksLoseNoState", flush=True)
        time.sleep(3)  # the watchdog has seen the server by then
        os.kill(int(open(os.path.join(build, "server-pid")).read()), 9)
        time.sleep(1000)
    elif behaviour == "crash":
        sys.exit(3)
    elif behaviour == "fault-backtrace":
        # wine's report, then the prefix's debugger prints the backtrace and ends the program.
        print("[ RUN      ] HookProcess.ConcurrentHooksLoseNoState", flush=True)
        print("wine: Unhandled page fault on read access to FFFFFFFFFFFFFFFF at address 00000001400A764C "
              "(thread 0198), starting debugger...", flush=True)
        print("Backtrace:\\n=>0 0x000001400a764c in hooks_tests (+0xa764c)", flush=True)
        sys.exit(5)
    elif behaviour == "fault-debugger-waits":
        # The report, then a debugger that waits for good (a crash dialog nobody closes).
        child = subprocess.Popen(["sleep", "1000"])
        with open(os.path.join(build, "pids"), "a") as pids:
            pids.write(f"{child.pid}\\n")
        print("[ RUN      ] HookProcess.ConcurrentHooksLoseNoState", flush=True)
        sys.stdout.write("wine: Unhandled excep")
        sys.stdout.flush()
        time.sleep(0.2)
        print("tion c0000005 at address 0000000170002A11 (thread 0198), starting debugger...", flush=True)
        time.sleep(1000)
    elif behaviour == "fault-in-a-child-then-pass":
        # A child's crash that the program's own tests expected: its report stands.
        print("wine: Unhandled page fault on read access to 0000000000000000 at address 0000000140001000", flush=True)
        print("[  PASSED  ] 1 test.", flush=True)
        write_report(0)
        sys.exit(0)
    elif behaviour == "fail":
        print("[  FAILED  ] One.Case", flush=True)
        write_report(1)
        sys.exit(1)
    elif behaviour == "pass":
        print("[  PASSED  ] 1 test.", flush=True)
        write_report(0)
        sys.exit(0)
    """)

# Counts the starts it is asked for (scripts/wine-start without --restart).
STAND_IN_START = textwrap.dedent("""\
    #!/bin/sh
    echo start >>"$1/start-calls"
    """)

# Counts the restarts it is asked for, as scripts/wine-start --restart does.
STAND_IN_RESTART = textwrap.dedent("""\
    #!/bin/sh
    echo restart >>"$1/restart-calls"
    n=$(cat "$1/.wine-restarts" 2>/dev/null || echo 0)
    echo $((n + 1)) >"$1/.wine-restarts"
    """)


def process_alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class Watchdog(unittest.TestCase):
    def setUp(self):
        self.temp = tempfile.TemporaryDirectory()
        self.build = self.temp.name
        for name, text in (("wine", STAND_IN_WINE), ("restart", STAND_IN_RESTART), ("start", STAND_IN_START)):
            path = os.path.join(self.build, name)
            with open(path, "w") as out:
                out.write(text)
            os.chmod(path, 0o755)

    def tearDown(self):
        for pid in self.pids():
            try:
                os.kill(pid, 9)
            except OSError:
                pass
        self.temp.cleanup()

    def pids(self):
        path = os.path.join(self.build, "pids")
        if not os.path.exists(path):
            return []
        return [int(p) for p in open(path).read().split()]

    def run_watchdog(self, plan, start_bound=60, run_bound=60, crash_end_bound=60):
        # Each call starts from no runs and no restarts (the pids of earlier
        # calls stay, so that tearDown ends them all).
        for name in ("runs", "restart-calls", "start-calls", ".wine-restarts"):
            try:
                os.remove(os.path.join(self.build, name))
            except OSError:
                pass
        with open(os.path.join(self.build, "plan"), "w") as out:
            out.write("\n".join(plan))
        env = dict(os.environ, QV_WINE_RUN=os.path.join(self.build, "wine"),
                   QV_WINE_RESTART=os.path.join(self.build, "restart"), QV_WINE_START=os.path.join(self.build, "start"),
                   QV_WINE_START_BOUND=str(start_bound), QV_WINE_RUN_BOUND=str(run_bound),
                   QV_WINE_CRASH_END_BOUND=str(crash_end_bound))
        report = os.path.join(self.build, "base_tests.xml")
        # The watchdog's own bounds end every case; this one only keeps a
        # broken watchdog from hanging the suite.
        done = subprocess.run([sys.executable, WATCHDOG, self.build, "base_tests.exe", report],
                              env=env, capture_output=True, text=True, timeout=600)
        runs_path = os.path.join(self.build, "runs")
        runs = len(open(runs_path).read().split()) if os.path.exists(runs_path) else 0
        restarts_path = os.path.join(self.build, "restart-calls")
        restarts = len(open(restarts_path).read().split()) if os.path.exists(restarts_path) else 0
        return done, runs, restarts

    def test_a_program_silent_at_start_is_ended_restarted_and_counted_failed_when_it_hangs_again(self):
        done, runs, restarts = self.run_watchdog(["hang-silent"], start_bound=1)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertEqual((runs, restarts), (2, 2))
        self.assertIn("base_tests.exe printed nothing within 1 s of its start: it hung at start", done.stderr)
        self.assertIn("its processes: ", done.stderr)
        self.assertIn("the prefix's wine server: none running", done.stderr)
        self.assertIn("running base_tests.exe once more", done.stderr)
        self.assertIn("base_tests.exe hung again: counted as failed", done.stderr)
        for pid in self.pids():
            self.assertFalse(process_alive(pid), f"process {pid} of a hung run was left running")

    def test_a_program_that_outlives_its_run_bound_is_ended_and_run_once_more(self):
        done, runs, restarts = self.run_watchdog(["hang-after-output", "pass"], run_bound=2)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual((runs, restarts), (2, 1))
        self.assertIn("base_tests.exe had not ended after 2 s: it hung", done.stderr)
        self.assertIn("its last output: [==========] Running 3 tests from 1 test suite.", done.stderr)
        self.assertIn("[  PASSED  ] 1 test.", done.stdout)
        for pid in self.pids():
            self.assertFalse(process_alive(pid), f"process {pid} of a hung run was left running")

    def test_runs_that_end_without_their_report(self):
        cases = [
            # plan, exit status, runs, what standard error says
            (["no-report", "pass"], 0, 2, "base_tests.exe ended without its report"),
            (["no-report", "no-report"], 1, 2, "base_tests.exe was lost again: counted as failed"),
            (["lost-to-restart", "pass"], 0, 2,
             "base_tests.exe ended with status 3 and no report while the prefix's wine server was restarted"),
            # A retry cut short by another program's restart gets one run more, and no other.
            (["no-report", "lost-to-restart", "pass"], 0, 3, "running base_tests.exe once more"),
            (["lost-to-restart", "lost-to-restart", "lost-to-restart", "pass"], 1, 3,
             "base_tests.exe was lost again: counted as failed"),
            (["no-report", "no-report", "pass"], 1, 2, "base_tests.exe was lost again: counted as failed"),
            (["crash", "pass"], 3, 1, ""),
            (["fail", "pass"], 1, 1, ""),
            (["pass"], 0, 1, ""),
        ]
        for plan, status, runs_expected, said in cases:
            with self.subTest(plan=plan):
                done, runs, restarts = self.run_watchdog(plan)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertEqual(runs, runs_expected, done.stderr)
                self.assertEqual(restarts, 0, "a run that ended is never a reason to restart the server")
                self.assertIn(said, done.stderr)
                if runs_expected == 1:
                    self.assertNotIn("once more", done.stderr)

    def test_a_run_whose_wine_server_ends_is_ended_at_once_and_run_again_without_a_restart(self):
        # A stand-in server: a process named wineserver… working in the
        # folder the watchdog takes for the prefix's server folder.
        watchdog = importlib.machinery.SourceFileLoader("wine_gtest", WATCHDOG).load_module()
        prefix = os.path.join(self.build, "wineprefix")
        os.makedirs(prefix)
        with open(os.path.join(prefix, "wineserver"), "w") as out:
            out.write(os.path.basename(self.build) + "-server\n")
        server_dir = watchdog.server_dir_of(prefix)
        os.makedirs(server_dir)
        self.addCleanup(shutil.rmtree, os.path.dirname(server_dir), True)
        program = os.path.join(self.build, "wineserver-standin")
        shutil.copy(shutil.which("sleep"), program)
        server = subprocess.Popen([program, "1000"], cwd=server_dir)
        with open(os.path.join(self.build, "pids"), "a") as pids:
            pids.write(f"{server.pid}\n")
        with open(os.path.join(self.build, "server-pid"), "w") as out:
            out.write(str(server.pid))
        deadline = time.monotonic() + 30
        while watchdog.wine_server(server_dir) != server.pid and time.monotonic() < deadline:
            time.sleep(0.05)  # until its start has reached exec
        self.assertEqual(watchdog.wine_server(server_dir), server.pid)
        # Only the server's end may end the first run: its bounds lie far beyond.
        done, runs, restarts = self.run_watchdog(["server-dies", "pass"], start_bound=300, run_bound=300)
        server.wait()
        self.assertEqual(done.returncode, 0, done.stderr)
        # The prefix is not restarted under the other programs; its server is started again.
        self.assertEqual((runs, restarts), (2, 0), done.stderr)
        self.assertEqual(open(os.path.join(self.build, "start-calls")).read().split(), ["start"])
        self.assertIn(f"the prefix's wine server ({server.pid}) ended under base_tests.exe", done.stderr)
        self.assertIn("running base_tests.exe once more", done.stderr)
        for pid in self.pids():
            self.assertFalse(process_alive(pid), f"process {pid} of the lost run was left running")

    # A crash that wine reports is a failure, never a hang to run again.
    def test_a_crash_is_counted_failed_with_its_backtrace_and_never_run_again(self):
        cases = [
            # plan, exit status, runs, what the output keeps
            (["fault-backtrace", "pass"], 1, 1, "=>0 0x000001400a764c in hooks_tests"),
            # The report split over two reads, then a debugger that never ends it.
            (["fault-debugger-waits", "pass"], 1, 1, "Unhandled exception c0000005"),
            (["fault-in-a-child-then-pass"], 0, 1, "[  PASSED  ] 1 test."),
        ]
        for plan, status, runs_expected, kept in cases:
            with self.subTest(plan=plan):
                # The run bound lies far beyond the crash's: only the crash may end the run.
                done, runs, restarts = self.run_watchdog(plan, start_bound=300, run_bound=300, crash_end_bound=2)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertEqual((runs, restarts), (runs_expected, 0), done.stderr)
                self.assertIn(kept, done.stdout.replace("\n", ""))
                self.assertNotIn("once more", done.stderr)
                self.assertNotIn("hung", done.stderr)
                if status:
                    self.assertIn("crashed (its report and backtrace are in the output above): counted as failed, "
                                  "not run again", done.stderr)
                for pid in self.pids():
                    self.assertFalse(process_alive(pid), f"process {pid} of a crashed run was left running")


class RealWine(unittest.TestCase):
    """With the real wine and a small Windows program (wine_checks)."""

    build_dir = None
    program = None

    def test_a_fault_is_counted_failed_at_once_with_wines_backtrace(self):
        with tempfile.TemporaryDirectory() as temp:
            report = os.path.join(temp, "fault.xml")
            # Only the crash may end the run: the start and run bounds lie far beyond the crash's.
            env = dict(os.environ, QV_WINE_START_BOUND="400", QV_WINE_RUN_BOUND="400", QV_WINE_CRASH_END_BOUND="120",
                       QV_WINE_RUN=os.path.join(temp, "run-fault"))
            env.pop("QV_WINE_RESTART", None)
            # The watchdog hands the program its report's name; this one is told to fault.
            with open(env["QV_WINE_RUN"], "w") as out:
                out.write('#!/bin/sh\nexec "%s" "$1" "$2" fault\n' % os.path.join(SOURCE_DIR, "scripts", "wine-run"))
            os.chmod(env["QV_WINE_RUN"], 0o755)
            done = subprocess.run([sys.executable, WATCHDOG, self.build_dir, self.program, report],
                                  env=env, capture_output=True, text=True, errors="replace", timeout=550)
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertIn("[ RUN      ] Fault.OnPurpose", done.stdout)
        self.assertIn("Unhandled page fault on write access to 0000000000000010", done.stdout)
        # The prefix's debugger printed the backtrace and ended the program.
        self.assertIn("Backtrace:", done.stdout)
        self.assertNotIn("[       OK ]", done.stdout)
        self.assertIn("crashed (its report and backtrace are in the output above): counted as failed, not run again",
                      done.stderr)
        self.assertNotIn("had not ended", done.stderr)
        self.assertNotIn("once more", done.stderr)

    def test_a_restart_of_the_wine_server_keeps_the_screen(self):
        # A prefix of its own: a restart ends every program of its prefix.
        with tempfile.TemporaryDirectory() as build:
            scripts = os.path.join(SOURCE_DIR, "scripts")
            try:
                def screen():
                    done = subprocess.run([os.path.join(scripts, "wine-run"), build, self.program, "screen"],
                                          stdin=subprocess.DEVNULL, capture_output=True, text=True, errors="replace",
                                          timeout=300)
                    lines = [line for line in done.stdout.splitlines() if line.startswith("screen ")]
                    return lines[-1] if lines else done.stdout + done.stderr

                subprocess.run([os.path.join(scripts, "wine-start"), build], stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=300, check=True)
                before = screen()
                self.assertEqual(before, "screen 1600x1200 window 1200x1080")
                subprocess.run([os.path.join(scripts, "wine-start"), build, "--restart"], stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=300, check=True)
                self.assertEqual(screen(), before)
            finally:
                subprocess.run([os.path.join(scripts, "wine-stop"), build], stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=120)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--xml", default="wine_gtest_test.xml")
    parser.add_argument("--real-wine", help="run only the real-wine cases, with this program (wine_checks)")
    parser.add_argument("--build-dir", help="the Windows build folder whose wine prefix runs it")
    options = parser.parse_args()
    module = sys.modules[__name__]
    if options.real_wine:
        RealWine.build_dir = options.build_dir
        RealWine.program = options.real_wine
        del module.Watchdog
        return run_unittest_module(module, "WineChecks", options.xml)
    del module.RealWine
    return run_unittest_module(module, "WineGtest", options.xml)


if __name__ == "__main__":
    sys.exit(main())
