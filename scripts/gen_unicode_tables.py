#!/usr/bin/env python3
"""Writes src/base/unicode_tables.cpp from this Python's unicodedata.

The client must split, trim and lower-case text exactly as Python does, so the
tables are read off Python's own str methods rather than off the Unicode data
files: str.isspace, str.isalnum, str.splitlines and str.lower (with its
final-sigma rule). Run it by hand after a Python upgrade and commit the output:

    python3 scripts/gen_unicode_tables.py            # rewrite the source
    python3 scripts/gen_unicode_tables.py --check    # fail when it is stale
"""

import argparse
import os
import sys
import unicodedata

MAX_CP = 0x10FFFF
SURROGATES = range(0xD800, 0xE000)
SIGMA = "\u03a3"

OUTPUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "base",
                      "unicode_tables.cpp")

WHITE_SPACE = (list(range(0x09, 0x0E)) + [0x20, 0x85, 0xA0, 0x1680] + list(range(0x2000, 0x200B))
               + [0x2028, 0x2029, 0x202F, 0x205F, 0x3000])


def scalar_values():
    for cp in range(MAX_CP + 1):
        if cp not in SURROGATES:
            yield cp


def boundaries(members):
    """Sorted code points -> [start0, end0, start1, end1, ...] with half-open runs."""
    out = []
    for cp in members:
        if out and out[-1] == cp:
            out[-1] = cp + 1
        else:
            out.extend([cp, cp + 1])
    return out


def final_sigma(text):
    return text.lower().endswith("\u03c2")


def sigma_properties():
    """Case-ignorable and (effectively) cased characters, read off str.lower().

    Python lower-cases a capital sigma to the final form when a cased
    character precedes it (case-ignorable ones skipped) and none follows. With
    a space (neither cased nor ignorable) or "A" (cased) in front of c:
      " " + c + sigma  is final  <=>  c is not ignorable and c is cased
      "A" + c + sigma  is final  <=>  c is ignorable or c is cased
    The rule asks "cased?" only of characters that are not ignorable, so the
    first test is the cased property as the rule sees it.
    """
    ignorable, cased = [], []
    for cp in scalar_values():
        c = chr(cp)
        p = final_sigma(" " + c + SIGMA)
        q = final_sigma("A" + c + SIGMA)
        if q and not p:
            ignorable.append(cp)
        if p:
            cased.append(cp)
    return ignorable, cased


def lower_tables():
    """Single-character mappings as runs, and the multi-character ones apart."""
    single, multi = {}, {}
    for cp in scalar_values():
        low = chr(cp).lower()
        if low == chr(cp):
            continue
        if len(low) == 1:
            single[cp] = ord(low) - cp
        else:
            multi[cp] = [ord(x) for x in low]
    runs = []  # (start, count, stride, delta)
    cps = sorted(single)
    i = 0
    while i < len(cps):
        start, delta = cps[i], single[cps[i]]
        best = (1, 1)
        for stride in (1, 2):
            count = 1
            while True:
                nxt = start + count * stride
                # A stride-2 run must not step over a mapped character, so that
                # runs never interleave and a binary search finds the only one.
                if single.get(nxt) != delta:
                    break
                if stride == 2 and ((nxt - 1) in single or (nxt - 1) in multi):
                    break
                count += 1
            if count > best[0]:
                best = (count, stride)
        count, stride = best
        runs.append((start, count, stride, delta))
        covered = {start + k * stride for k in range(count)}
        i += 1
        while i < len(cps) and cps[i] in covered:
            i += 1
    # Runs must be disjoint and sorted for the lookup.
    last_end = -1
    for start, count, stride, delta in runs:
        assert start > last_end, hex(start)
        last_end = start + (count - 1) * stride
        assert count < 0x10000 and stride in (1, 2)
    return runs, multi


def check_lower(runs, multi, ignorable, cased):
    """Re-derives str.lower() from the tables on probe texts and compares."""
    ign, cas = set(ignorable), set(cased)
    table = {cp: "".join(chr(x) for x in low) for cp, low in multi.items()}
    for start, count, stride, delta in runs:
        for k in range(count):
            cp = start + k * stride
            assert cp not in table
            table[cp] = chr(cp + delta)

    def lower1(cp):
        return table.get(cp, chr(cp))

    def lower(text):
        out = []
        for i, c in enumerate(text):
            if c == SIGMA:
                j = i - 1
                while j >= 0 and ord(text[j]) in ign:
                    j -= 1
                fin = j >= 0 and ord(text[j]) in cas
                if fin:
                    j = i + 1
                    while j < len(text) and ord(text[j]) in ign:
                        j += 1
                    fin = j == len(text) or ord(text[j]) not in cas
                out.append("\u03c2" if fin else "\u03c3")
            else:
                out.append(lower1(ord(c)))
        return "".join(out)

    for cp in scalar_values():
        assert lower(chr(cp)) == chr(cp).lower(), hex(cp)
    probes = ["ΟΔΟΣ", "ΟΔΟΣ.", "ΟΔΟΣ'Α", "Σ", "AΣ", "A'Σ", "A'Σ'", "A'Σ'b", "ΣΣ", "AΣΣ",
              "A\u0345Σ", "\u02b0Σ", "A\u02b0Σ", "1Σ", "İSTANBUL", "AΣ\u0301", "AΣ\u0301B"]
    for text in probes:
        assert lower(text) == text.lower(), text


def format_array(ctype, name, values, per_line=8, fmt="0x{:X}"):
    lines = [f"const {ctype} {name}[] = {{"]
    for i in range(0, len(values), per_line):
        lines.append("    " + ", ".join(fmt.format(v) for v in values[i:i + per_line]) + ",")
    lines.append("};")
    return "\n".join(lines)


FUNCTIONS = r"""
template <std::size_t N>
bool in_boundaries(const std::uint32_t (&table)[N], char32_t cp) {
    // The table lists half-open runs [start, end) in order; a code point is a
    // member when an odd number of boundaries lie at or below it.
    const std::uint32_t* pos = std::upper_bound(table, table + N, static_cast<std::uint32_t>(cp));
    return ((pos - table) & 1) != 0;
}

}  // namespace

const char* unicode_tables_version() { return kUnicodeVersion; }

bool is_unicode_white_space(char32_t cp) { return in_boundaries(kWhiteSpace, cp); }
bool is_py_space(char32_t cp) { return in_boundaries(kPySpace, cp); }
bool is_py_alnum(char32_t cp) { return in_boundaries(kPyAlnum, cp); }
bool is_line_boundary(char32_t cp) { return in_boundaries(kLineBoundary, cp); }
bool is_cased(char32_t cp) { return in_boundaries(kCased, cp); }
bool is_case_ignorable(char32_t cp) { return in_boundaries(kCaseIgnorable, cp); }

std::size_t lower_full(char32_t cp, char32_t out[kMaxLowerLength]) {
    for (const LowerSpecial& special : kLowerSpecial) {
        if (special.code_point == cp) {
            std::size_t n = 0;
            while (n < kMaxLowerLength && special.lower[n] != 0) {
                out[n] = special.lower[n];
                ++n;
            }
            return n;
        }
    }
    out[0] = cp;
    const LowerRun* end = std::end(kLowerRuns);
    const LowerRun* run = std::upper_bound(
        std::begin(kLowerRuns), end, static_cast<std::uint32_t>(cp),
        [](std::uint32_t value, const LowerRun& r) { return value < r.start; });
    if (run == std::begin(kLowerRuns)) return 1;
    --run;
    const std::uint32_t offset = static_cast<std::uint32_t>(cp) - run->start;
    if (offset % run->stride == 0 && offset / run->stride < run->count) {
        out[0] = static_cast<char32_t>(static_cast<std::int64_t>(cp) + run->delta);
    }
    return 1;
}

}  // namespace quorvanel
"""


def generate():
    py_space = [cp for cp in scalar_values() if chr(cp).isspace()]
    white = [cp for cp in py_space if not 0x1C <= cp <= 0x1F]
    assert white == WHITE_SPACE, "White_Space differs from the known set"
    assert set(py_space) - set(white) == {0x1C, 0x1D, 0x1E, 0x1F}
    alnum = [cp for cp in scalar_values() if chr(cp).isalnum()]
    lines = [cp for cp in scalar_values() if len(("a" + chr(cp) + "b").splitlines()) == 2]
    ignorable, cased = sigma_properties()
    runs, multi = lower_tables()
    assert all(len(v) <= 3 for v in multi.values())
    check_lower(runs, multi, ignorable, cased)

    out = []
    out.append("// Generated by scripts/gen_unicode_tables.py from Python {}.{}'s unicodedata "
               "(Unicode {}).".format(sys.version_info[0], sys.version_info[1],
                                       unicodedata.unidata_version))
    out.append("// Do not edit: run the script again instead.")
    out.append('#include "base/unicode_tables.hpp"')
    out.append("")
    out.append("#include <algorithm>")
    out.append("#include <cstdint>")
    out.append("#include <iterator>")
    out.append("")
    out.append("namespace quorvanel {")
    out.append("namespace {")
    out.append("")
    out.append(f'const char kUnicodeVersion[] = "{unicodedata.unidata_version}";')
    out.append("")
    out.append("// Property tables: ascending boundaries of half-open runs [start, end).")
    for name, members in (("kWhiteSpace", white), ("kPySpace", py_space), ("kPyAlnum", alnum),
                          ("kLineBoundary", lines), ("kCased", cased),
                          ("kCaseIgnorable", ignorable)):
        out.append(format_array("std::uint32_t", name, boundaries(members)))
        out.append("")
    out.append("// Lower-case mapping: code points start, start + stride, ... (count of them)")
    out.append("// map to themselves plus delta.")
    out.append("struct LowerRun {")
    out.append("    std::uint32_t start;")
    out.append("    std::uint16_t count;")
    out.append("    std::uint8_t stride;")
    out.append("    std::int32_t delta;")
    out.append("};")
    out.append("")
    out.append("const LowerRun kLowerRuns[] = {")
    for i in range(0, len(runs), 4):
        out.append("    " + " ".join("{{0x{:X}, {}, {}, {}}},".format(*r) for r in runs[i:i + 4]))
    out.append("};")
    out.append("")
    out.append("// Characters whose lower case is more than one character.")
    out.append("struct LowerSpecial {")
    out.append("    char32_t code_point;")
    out.append("    char32_t lower[kMaxLowerLength];")
    out.append("};")
    out.append("")
    out.append("const LowerSpecial kLowerSpecial[] = {")
    for cp in sorted(multi):
        out.append("    {{0x{:X}, {{{}}}}},".format(cp, ", ".join("0x{:X}".format(x) for x in multi[cp])))
    out.append("};")
    return "\n".join(out) + "\n" + FUNCTIONS


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="compare instead of writing")
    parser.add_argument("--output", default=OUTPUT)
    args = parser.parse_args()
    text = generate()
    if args.check:
        with open(args.output, encoding="utf-8") as f:
            if f.read() != text:
                print(f"{args.output} is stale; run {sys.argv[0]}", file=sys.stderr)
                return 1
        return 0
    with open(args.output, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
