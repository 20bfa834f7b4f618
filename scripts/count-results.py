#!/usr/bin/env python3
"""Totals the test cases of both suites into one closing line.

Each GoogleTest binary writes its own XML report into <build>/test-results;
a test binary (a CTest entry named *_tests) without such a report ran no test
and counts as one failed case; any other CTest entry without a report (the
executable checks) counts as one case, passed or failed as CTest saw it.
Checks run outside CTest (the kill-injection harness, the demonstration) leave
<build>/extra-results/<name>.status holding "passed" or "failed"; each counts
as one case.
usage: count-results.py <status> <build-dir>...
"""
import glob
import os
import sys
import xml.etree.ElementTree as ET


def gtest_counts(path):
    root = ET.parse(path).getroot()
    passed = failed = skipped = 0
    for case in root.iter("testcase"):
        if case.find("failure") is not None:
            failed += 1
        elif case.get("result") == "skipped" or case.find("skipped") is not None:
            skipped += 1
        else:
            passed += 1
    return passed, failed, skipped


def main():
    passed = failed = skipped = 0
    for build in sys.argv[2:]:
        results = os.path.join(build, "test-results")
        junit = os.path.join(build, "ctest-junit.xml")
        try:
            entries = list(ET.parse(junit).getroot().iter("testcase"))
        except (OSError, ET.ParseError):
            print(f"no CTest report in {build}")
            failed += 1
            continue
        for entry in entries:
            name = entry.get("name")
            ok = entry.get("status") == "run" and entry.find("failure") is None
            report = os.path.join(results, f"{name}.xml")
            if os.path.exists(report):
                try:
                    p, f, s = gtest_counts(report)
                except ET.ParseError:
                    p, f, s = 0, 1, 0
                if not ok and f == 0:
                    f = 1  # the binary failed after its report, e.g. while exiting
            elif name.endswith("_tests"):
                # A test binary that wrote no report ran no test, whatever its
                # exit status says (e.g. wine failing to start it).
                print(f"  {os.path.basename(build)}/{name}: no report: it ran no test")
                p, f, s = 0, 1, 0
            else:
                p, f, s = (1, 0, 0) if ok else (0, 1, 0)
            print(f"  {os.path.basename(build)}/{name}: {p} passed, {f} failed, {s} skipped")
            passed, failed, skipped = passed + p, failed + f, skipped + s
        extra = os.path.join(build, "extra-results")
        for status_file in sorted(glob.glob(os.path.join(extra, "*.status"))):
            name = os.path.basename(status_file)[:-len(".status")]
            with open(status_file, encoding="utf-8") as source:
                ok = source.read().split()[:1] == ["passed"]
            print(f"  {os.path.basename(build)}/{name}: {1 if ok else 0} passed, {0 if ok else 1} failed, 0 skipped")
            passed, failed = passed + (1 if ok else 0), failed + (0 if ok else 1)
    if sys.argv[1] != "0" and failed == 0:
        failed = 1  # something did not build or run
    print(f"{passed} passed, {failed} failed, {skipped} skipped")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
