#!/usr/bin/env python3
"""Compares json_loads / the compact writers with Python 3's json on one corpus.

Usage: scripts/json_bench_ratio.py PATH/TO/qv_bench [--generated]

The "owned-value floor" row is the least work of any parser into JsonValue:
the string copies and container allocations alone, with no scanning.

Builds the corpus bench/json_bench.cpp builds (the same bytes), times Python's
json.loads and json.dumps on every line (best of three passes), runs
`qv_bench --benchmark_filter=Json --benchmark_format=json`, three rounds of the
two sides in turn, and prints each side's best throughput in MB/s of the corpus
and the ratios. --generated uses the
generated lines even when the fixtures are present (for both sides).
Run by hand; nothing in scripts/test calls it.
"""
import json
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIXTURES = os.path.join(os.path.dirname(ROOT), "shared", "fixtures")
CORPUS_TARGET = 30 * 1000 * 1000
PASSES = 3
ROUNDS = 3
U32 = 0xFFFFFFFF


def real_sessions():
    root = os.path.join(FIXTURES, "claude-transcripts")
    if not os.path.isdir(root):
        return b""
    files = []
    for folder, _, names in os.walk(root):
        for name in names:
            full = os.path.join(folder, name)
            if name.endswith(".jsonl") and os.path.isfile(full):
                files.append((os.path.relpath(full, root).replace(os.sep, "/").encode("utf-8"), full))
    files.sort()
    parts = []
    for _, full in files:
        with open(full, "rb") as f:
            text = f.read()
        if text and not text.endswith(b"\n"):
            text += b"\n"
        parts.append(text)
    return b"".join(parts)


TEXTS = [
    rb"Let me look at the failing test first.",
    rb"The function returns early when the list is empty \u2014 that is the bug.",
    b"Done: 3 files changed, 42 insertions(+), 7 deletions(-). Caf\xc3\xa9 na\xc3\xafve \xe2\x9c\x93",
    rb"```cpp\nint main() {\n    return 0;\n}\n```",
    b"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe3\x83\x86\xe3\x82\xad\xe3\x82\xb9\xe3\x83\x88"
    + rb' and \"quotes\" and a tab\there',
]

ASSISTANT = (
    b'{"parentUuid":"%08x-0000-4000-8000-%012x","isSidechain":false,"userType":"external",'
    b'"cwd":"/home/user/project","sessionId":"5c0375b4-57a5-4f26-b12d-d022ee4e51b7",'
    b'"version":"1.0.%d","type":"assistant","message":{"id":"msg_%08x","type":"message",'
    b'"role":"assistant","model":"claude-sonnet-4","content":[{"type":"text","text":"%s"},'
    b'{"type":"tool_use","id":"toolu_%08x","name":"Bash","input":{"command":"ls -la src/%d",'
    b'"description":"List files"}}],"stop_reason":null,"usage":{"input_tokens":%d,"output_tokens":%d,'
    b'"cache_read_input_tokens":%d,"cost":%d.%03d}},"uuid":"%08x-0000-4000-8000-%012x",'
    b'"timestamp":"2025-06-01T12:%02d:%02d.%03dZ"}\n'
)
USER = (
    b'{"parentUuid":"%08x-0000-4000-8000-%012x","isSidechain":false,"userType":"external",'
    b'"cwd":"/home/user/project","sessionId":"5c0375b4-57a5-4f26-b12d-d022ee4e51b7",'
    b'"version":"1.0.%d","type":"user","message":{"role":"user","content":[{"tool_use_id":'
    b'"toolu_%08x","type":"tool_result","content":"total %d\\ndrwxr-xr-x  2 user user 4096 '
    b'src\\n-rw-r--r--  1 user user %d main.cpp\\n%s","is_error":false}]},"uuid":"%08x-0000-4000-8000-%012x",'
    b'"timestamp":"2025-06-01T12:%02d:%02d.%03dZ","toolUseResult":{"stdout":"%s","stderr":"",'
    b'"interrupted":false,"isImage":false}}\n'
)


def generated_sessions():
    # The same lines as generated_sessions() in bench/json_bench.cpp
    # (unsigned 32-bit arithmetic where the C++ multiplies by unsigned).
    out = []
    for i in range(2000):
        text = TEXTS[i % 5]
        body = b" ".join([text] * (i % 4 + 1))
        if i % 2 == 0:
            out.append(ASSISTANT % (
                i, i * 7919, i % 50, (i * 2654435761) & U32, body, (i * 40503) & U32, i % 97, 1000 + i * 13 % 5000,
                i * 31 % 900, i * 977 % 100000, i % 10, i * 37 % 1000, i + 1, i * 7919 + 1, i // 60 % 60, i % 60,
                i * 7 % 1000))
        else:
            out.append(USER % (
                i, i * 7919, i % 50, ((i - 1) * 40503) & U32, i % 97, i * 131 % 65536, body, i + 1, i * 7919 + 1,
                i // 60 % 60, i % 60, i * 7 % 1000, text))
    return b"".join(out)


def build_corpus(generated):
    base = b"" if generated else real_sessions()
    if not base:
        base = generated_sessions()
    repeats = -(-CORPUS_TARGET // len(base))
    return base * repeats


def best_time(function, items):
    best = None
    for _ in range(PASSES):
        start = time.perf_counter()
        for item in items:
            function(item)
        elapsed = time.perf_counter() - start
        best = elapsed if best is None or elapsed < best else best
    return best


def main():
    args = [a for a in sys.argv[1:] if a != "--generated"]
    generated = "--generated" in sys.argv[1:]
    if len(args) != 1:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    bench = args[0]

    corpus = build_corpus(generated)
    lines, values, line_bytes = [], [], 0
    for raw in corpus.split(b"\n"):
        if not raw:
            continue
        try:
            text = raw.decode("utf-8")
            value = json.loads(text)
        except ValueError:
            continue
        lines.append(text)
        values.append(value)
        line_bytes += len(raw)
    mb = line_bytes / 1e6
    print("corpus: %d bytes, %d lines (%s)" % (len(corpus), len(lines), "generated" if generated or not real_sessions() else "fixtures"))

    env = dict(os.environ)
    if generated:
        env["QV_JSON_BENCH_GENERATED"] = "1"

    # The machine's speed drifts (shared hosts): alternate the two sides for a
    # few rounds and keep each side's best figure.
    python, ours = {}, {}
    for _ in range(ROUNDS):
        measured = {
            "loads": mb / best_time(json.loads, lines),
            "dumps": mb / best_time(lambda v: json.dumps(v, ensure_ascii=False), values),
            "dumps_ascii": mb / best_time(json.dumps, values),
            "dumps_tight": mb / best_time(lambda v: json.dumps(v, ensure_ascii=False, separators=(",", ":")), values),
        }
        for key, value in measured.items():
            python[key] = max(python.get(key, 0.0), value)

        result = subprocess.run([bench, "--benchmark_filter=Json", "--benchmark_format=json"],
                                env=env, check=True, stdout=subprocess.PIPE)
        for entry in json.loads(result.stdout)["benchmarks"]:
            if entry.get("error_occurred"):
                print("%s: %s" % (entry["name"], entry.get("error_message")), file=sys.stderr)
                return 1
            if int(entry["corpus_bytes"]) != len(corpus) or int(entry["lines"]) != len(lines):
                print("%s measured another corpus (%d bytes, %d lines)" % (entry["name"], entry["corpus_bytes"], entry["lines"]),
                      file=sys.stderr)
                return 1
            name = entry["name"].split("/")[0]
            ours[name] = max(ours.get(name, 0.0), entry["bytes_per_second"] / 1e6)

    rows = [
        ("parse", "BM_JsonLoads", "loads", "json.loads"),
        ("owned-value floor", "BM_JsonOwnedFloor", "loads", "json.loads (copies and allocations alone, no parsing)"),
        ("compact serialize", "BM_JsonDumpsCompact", "dumps", "json.dumps(ensure_ascii=False)"),
        ("compact serialize", "BM_JsonDumpsCompact", "dumps_tight", "json.dumps(ensure_ascii=False, separators=(',',':'))"),
        ("ascii serialize", "BM_JsonDumpsAscii", "dumps_ascii", "json.dumps()"),
    ]
    print("%-18s %10s %10s %7s  %s" % ("", "ours MB/s", "py MB/s", "ratio", "python"))
    for label, name, key, spelled in rows:
        if name not in ours:
            continue
        print("%-18s %10.1f %10.1f %6.1fx  %s" % (label, ours[name], python[key], ours[name] / python[key], spelled))
    return 0


if __name__ == "__main__":
    sys.exit(main())
