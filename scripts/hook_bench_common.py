"""What scripts/hook-bench and scripts/tool-hook-bench share: the stand-in
service at a fixed address that can be stopped (the service down: a closed
port, so every request is refused at once) and started again, the empty
Python hook the agents' usual hooks are compared with, the interleaved
rounds and the ratios as medians of per-round pairs."""

import json
import os
import resource
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STANDIN = os.path.join(ROOT, "tests", "support", "standin", "standin.py")
TOKEN = "bench-token"

# The agents' usual hook: a script that reads the event and answers one line.
EMPTY_PYTHON_HOOK = "import json, sys\njson.load(sys.stdin)\nprint('{}')\n"


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Standin:
    """The stand-in service on one loopback port, for the whole benchmark."""

    def __init__(self, work):
        self.work = work
        self.port = free_port()
        self.url = "http://127.0.0.1:%d" % self.port
        self.process = None

    def start(self):
        folder = tempfile.mkdtemp(prefix="standin-", dir=self.work)
        ready = os.path.join(folder, "ready")
        log = open(os.path.join(folder, "log"), "w")
        self.process = subprocess.Popen(
            [sys.executable, STANDIN, "--ready-file", ready, "--work-dir", folder, "--port", str(self.port),
             "--parent-pid", str(os.getpid())],
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        for _ in range(600):
            if os.path.exists(ready):
                return
            if self.process.poll() is not None:
                raise SystemExit("the stand-in service did not start: " + open(log.name).read())
            time.sleep(0.05)
        raise SystemExit("the stand-in service did not get ready in 30 s")

    def stop(self):
        if self.process is not None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait()
            self.process = None

    def control(self, name, body):
        request = urllib.request.Request(self.url + "/_standin/" + name, data=json.dumps(body).encode(),
                                         headers={"Content-Type": "application/json"}, method="POST")
        with urllib.request.urlopen(request, timeout=30) as answer:
            return json.loads(answer.read().decode())


def client_env(work, url):
    """A user's environment with one sign-in, all state below `work`."""
    env = dict(os.environ)
    env.update({
        "HOME": os.path.join(work, "home"),
        "XDG_STATE_HOME": os.path.join(work, "xdg-state"),
        "XDG_CONFIG_HOME": os.path.join(work, "xdg-config"),
        "QUORVANEL_STATE": os.path.join(work, "state", "cursors.json"),
        "QUORVANEL_CONFIG": os.path.join(work, "config", "config.json"),
        "QUORVANEL_URL": url,
        "QUORVANEL_TOKEN": TOKEN,
    })
    for name in ("QUORVANEL_EXTRACTING", "QUORVANEL_HOOK_BUDGET"):
        env.pop(name, None)
    return env


def empty_python_hook(work):
    path = os.path.join(work, "empty_hook.py")
    with open(path, "w") as f:
        f.write(EMPTY_PYTHON_HOOK)
    return ["python3", path]


def big_index(decisions, paths_each):
    """`decisions` decisions of `paths_each` path rules each (exact files,
    folders and globs, all below pkgN/), every fourth with an identifier;
    decision 1 is the one on src/app.py."""
    items = [{"number": 1, "paths": ["src/app.py", "src/app/", "docs/app.md", "src/app_*.py", "src/app.pyi"],
              "area": "Storage", "question": "Which database?", "choice": "SQLite", "confirmed": True}]
    for n in range(2, decisions + 1):
        paths = []
        for j in range(paths_each):
            kind = j % 3
            if kind == 0:
                paths.append("pkg%d/mod%d.py" % (n, j))
            elif kind == 1:
                paths.append("pkg%d/sub%d/" % (n, j))
            else:
                paths.append("pkg%d/**/*_%d.ts" % (n, j))
        item = {"number": n, "paths": paths, "area": "area %d" % (n % 17), "question": "Question %d?" % n,
                "choice": "Choice %d" % n, "confirmed": n % 2 == 0}
        if n % 4 == 0:
            item["identifiers"] = ["WidgetFactory%d" % n]
        items.append(item)
    return items


def make_repo(work, name, remote):
    """A Git repository with src/app.py and src/fresh.py and the remote."""
    repo = os.path.join(work, name)
    os.makedirs(os.path.join(repo, "src"))
    for file in ("app.py", "fresh.py"):
        with open(os.path.join(repo, "src", file), "w") as f:
            f.write("class Store:\n    pass\n")
    subprocess.run(["git", "init", "-q", repo], check=True)
    subprocess.run(["git", "-C", repo, "remote", "add", "origin", remote], check=True)
    return repo


def write_event(session, repo, path):
    return json.dumps({"session_id": session, "tool_name": "Write", "cwd": repo,
                       "tool_input": {"file_path": path, "content": "x = 2\n"}})


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed(argv, stdin_text, env, cwd):
    """Wall-clock seconds, processor seconds (the process and the children it
    waited for; not what it left running) and the standard output."""
    cpu = children_cpu()
    start = time.perf_counter()
    done = subprocess.run(argv, input=stdin_text.encode(), env=env, cwd=cwd,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=False)
    return time.perf_counter() - start, children_cpu() - cpu, done.stdout.decode(errors="replace")


def timed_all(made, env):
    """(wall, processor) seconds for one run (argv, stdin text, cwd), or for a
    list of runs one after the other."""
    runs = made if isinstance(made, list) else [made]
    wall = cpu = 0.0
    for argv, text, cwd in runs:
        w, c, _ = timed(argv, text, env, cwd)
        wall += w
        cpu += c
    return wall, cpu


def interleaved(runs, rounds, env):
    """`runs`: name -> function giving (argv, stdin text, cwd), or a list of
    those. Each round runs every one once, in order (after one warm-up
    round); gives (name -> [wall seconds per round], name -> [processor
    seconds per round])."""
    for make in runs.values():
        timed_all(make(), env)
    wall = {name: [] for name in runs}
    cpu = {name: [] for name in runs}
    for _ in range(rounds):
        for name, make in runs.items():
            w, c = timed_all(make(), env)
            wall[name].append(w)
            cpu[name].append(c)
    return wall, cpu


def ratio(samples, name, base):
    """The median of the per-round ratios name / base."""
    return statistics.median(a / b for a, b in zip(samples[name], samples[base]))


def load_text(before, after):
    return "load average before: %.1f %.1f %.1f, after: %.1f %.1f %.1f (%d cores)" % (
        before + after + (os.cpu_count() or 0,))


def print_table(title, samples, hooks, version="--version", python_hook="empty python3 hook", targets=None):
    """One row per hook: the median wall-clock time and the medians of its
    per-round ratios to --version and to the empty Python hook, the target,
    and the same ratios in processor time (which a loaded machine disturbs
    far less)."""
    wall, cpu = samples
    print(title)
    print("| hook | median ms | × --version | × empty python3 hook | target (× --version) "
          "| processor ms | processor × --version | processor × python3 hook |")
    print("| --- | ---: | ---: | ---: | --- | ---: | ---: | ---: |")
    for name in [version, python_hook] + hooks:
        target = (targets or {}).get(name)
        found = ratio(wall, name, version)
        verdict = "" if target is None else ("≤ %.1f: %s" % (target, "met" if found <= target else "not met"))
        print("| %s | %.2f | %.2f | %.2f | %s | %.2f | %.2f | %.2f |" % (
            name, statistics.median(wall[name]) * 1000, found, ratio(wall, name, python_hook), verdict,
            statistics.median(cpu[name]) * 1000, ratio(cpu, name, version), ratio(cpu, name, python_hook)))
    print()
