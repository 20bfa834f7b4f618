#!/usr/bin/env python3
"""Writes the expected outputs of the JSON tests, taken from CPython's json module.

Run by hand with Python 3 (3.12 or earlier: 3.13 words trailing commas
differently) whenever the case list below changes; the tests read the committed
files and never run Python:

    python3 scripts/gen_json_expectations.py

Writes
  tests/base/data/json_cases.tsv        the case list below with Python's answers
  tests/base/data/json_cases.suite.tsv  one row per JSONTestSuite parsing file, when
                                        ../shared/fixtures/json-suite is present

Where the client deliberately reads or writes differently from Python, the
expectation is the client's and the row's note says how Python differs:
  * error offsets count UTF-8 bytes, not characters;
  * "Extra data" carries no offset;
  * "Unterminated string" is placed at the end of the text (Python: at the
    opening quote, "Unterminated string starting at");
  * "Invalid \\escape" is placed just after the escape letter (Python: at the
    backslash); "Invalid \\uXXXX escape" just after the u (Python: at the u);
  * four hex digits that end the text are a complete escape, so the string is
    then unterminated (Python refuses the escape itself);
  * more than 900 nested containers fail with "Too deeply nested" at the
    901st opening bracket (Python: RecursionError near 1000);
  * a lone surrogate escape reads as U+FFFD (Python keeps the lone surrogate);
  * a leading byte-order mark is just an unexpected byte ("Expecting value").

Row format: tab-separated fields; in a field a backslash starts an escape:
\\\\ \\t \\n \\r and \\xHH (any other byte below 0x20, DEL, and bytes that are
not UTF-8). Everything else is the field's UTF-8 text as it is.
"""

import json
import math
import os
import random
import re
import struct
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA = os.path.join(ROOT, "tests", "base", "data")
SUITE = os.path.join(ROOT, "..", "shared", "fixtures", "json-suite", "test_parsing")
MAX_DEPTH = 900


def field(data):
    """Escapes bytes (or text) for one TSV field."""
    if isinstance(data, str):
        data = data.encode("utf-8", "surrogatepass")
    text = data.decode("utf-8", "surrogateescape")
    out = []
    for ch in text:
        o = ord(ch)
        if ch == "\\":
            out.append("\\\\")
        elif ch == "\t":
            out.append("\\t")
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\r":
            out.append("\\r")
        elif o < 0x20 or o == 0x7F:
            out.append("\\x%02x" % o)
        elif 0xDC80 <= o <= 0xDCFF:  # a byte that is not UTF-8
            out.append("\\x%02x" % (o - 0xDC00))
        elif 0xD800 <= o <= 0xDFFF:  # an encoded surrogate: write its bytes
            out.extend("\\x%02x" % b for b in ch.encode("utf-8", "surrogatepass"))
        else:
            out.append(ch)
    return "".join(out)


def row(*fields):
    return "\t".join(field(f) for f in fields) + "\n"


LONE_SURROGATE = re.compile("[\ud800-\udfff]")


def replace_lone_surrogates(value):
    """The value as the client reads it: lone surrogates become U+FFFD."""
    if isinstance(value, str):
        return LONE_SURROGATE.sub("\ufffd", value)
    if isinstance(value, list):
        return [replace_lone_surrogates(v) for v in value]
    if isinstance(value, dict):
        return {replace_lone_surrogates(k): replace_lone_surrogates(v) for k, v in value.items()}
    return value


def has_lone_surrogate(value):
    if isinstance(value, str):
        return LONE_SURROGATE.search(value) is not None
    if isinstance(value, list):
        return any(has_lone_surrogate(v) for v in value)
    if isinstance(value, dict):
        return any(has_lone_surrogate(k) or has_lone_surrogate(v) for k, v in value.items())
    return False


def byte_offset(text, pos):
    return len(text[:pos].encode("utf-8", "surrogatepass"))


def too_deep_offset(text):
    """Byte offset of the first bracket that opens a 901st container, outside strings."""
    depth = 0
    in_string = False
    escaped = False
    for i, ch in enumerate(text):
        if in_string:
            if escaped:
                escaped = False
            elif ch == "\\":
                escaped = True
            elif ch == '"':
                in_string = False
        elif ch == '"':
            in_string = True
        elif ch in "[{":
            depth += 1
            if depth > MAX_DEPTH:
                return byte_offset(text, i)
        elif ch in "]}":
            depth -= 1
    return None


def expectation(text):
    """(outcome, message or value, offset, note) for the client's json_loads."""
    deep = too_deep_offset(text)
    try:
        value = json.loads(text)
    except RecursionError:
        assert deep is not None, "RecursionError below the client's limit"
        return ("err", "Too deeply nested", str(deep), "Python: RecursionError")
    except json.JSONDecodeError as e:
        pos = byte_offset(text, e.pos)
        if deep is not None and deep < pos:
            return ("err", "Too deeply nested", str(deep), "Python: " + e.msg)
        msg, note = e.msg, ""
        if msg.startswith("Unexpected UTF-8 BOM"):
            return ("err", "Expecting value", "0", "Python: " + msg)
        if msg == "Extra data":
            return ("err", msg, "-", "Python gives a position")
        if msg.startswith("Unterminated string"):
            return ("err", "Unterminated string", str(len(text.encode("utf-8", "surrogatepass"))),
                    "Python: at the opening quote")
        if msg == "Invalid control character at":
            msg = "Invalid control character"
        elif msg == "Invalid \\escape":
            pos += 2
            note = "Python: at the backslash"
        elif msg == "Invalid \\uXXXX escape":
            digits = text[e.pos + 1:e.pos + 5]
            if len(digits) == 4 and all(c in "0123456789abcdefABCDEF" for c in digits) \
                    and e.pos + 5 == len(text):
                return ("err", "Unterminated string", str(len(text.encode("utf-8", "surrogatepass"))),
                        "Python: Invalid \\uXXXX escape at the end of the text")
            pos += 1
            note = "Python: at the u"
        return ("err", msg, str(pos), note)
    if deep is not None:
        return ("err", "Too deeply nested", str(deep), "Python accepts this depth")
    # Accepted documents are at most 900 deep here; walking them needs more
    # than the default recursion limit.
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(MAX_DEPTH * 3 + 100)
    try:
        note = "lone surrogate read as U+FFFD" if has_lone_surrogate(value) else ""
        dumped = json.dumps(replace_lone_surrogates(value))
    finally:
        sys.setrecursionlimit(limit)
    return ("ok", dumped, "-", note)


# ---------------------------------------------------------------------------
# The case list.

PARSE_CASES = [
    # values
    "null", "true", "false", " [1, 2] ", "[]", "{}", "[[]]", '{"a": {}}', "\t\r\n 1 \n",
    "0", "-0", "-0.0", "0.0", "1.0", "1e5", "1E+5", "1e-5", "1.5e-7", "123.456e2",
    "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
    "18446744073709551616", "123456789012345678901234567890", "-00", "1e400", "-1e400", "1e-400",
    "-1e-400", "1.7976931348623157e308", "1.7976931348623159e308", "5e-324", "2e-324", "3e-324",
    "0.1", "100", "1000000000000000000", "0e0", "0E-0", "0.000001e-320", "1000e-330",
    "1" + "0" * 400, "0." + "0" * 400 + "1", "1" + "0" * 400 + ".0", "0.1e" + "9" * 30, "1e-" + "9" * 30,
    "2.2250738585072011e-308", "2.2250738585072014e-308", "9007199254740993", "9007199254740993.0",
    "NaN", "Infinity", "-Infinity", "[NaN, Infinity, -Infinity]",
    '"abc"', '""', '"\\"\\\\\\/\\b\\f\\n\\r\\t"', '"\\u0041\\u00e9\\u4e2d"', '"\\ud83d\\ude00"',
    '"\\uD83D\\uDE00"', '"\\ud800"', '"\\udc00"', '"\\ud800\\u0041"', '"\\ud800\\ud800\\udc00"',
    '"\\udc00\\ud800"', '"\\ud800x"', '"z\\ud834\\u0079x"', '"z\\ud834\\udd20x"', '"z\\udd20x"',
    '"\u00e9\u4e2d\U0001F600"', '"\x7f"', '"a/b"',
    '{"a": 1, "b": 2, "a": 3}', '{"a": 1, "a": {"x": 1}}', '{"": 0}',
    '{"k\\u00e9y": "\\u00e9"}',
    # errors
    "", "   ", "[1 2]", "[1", "[1,]", "{1: 2}", '{"a" 1}', '{"a": 1,}', '{"a": 1 , }', "[123  , ]",
    "1 2", "1.", "01", "-", "-Infinity", "-NaN", "-Inf", "nul", "tru", "fals", "Nan", "Infinit",
    "+1", ".5", "1.e5", "1e", "1e+", "0x10", "[1.]", "[-]", "[--1]", "\ufeff[]", "\f[]", "[\u00a0]",
    '"a\tb"', '"a\nb"', '"\x00"', '"\x1f"', '"abc', '"abc\\', '"\\', '"', '["', '["spam', '["spam"',
    '"\\x"', '"\\a"', '"\\u12G4"', '"\\u12"', '"\\u"', '"\\u123"', '"\\u1234', '"\\ud800\\u"',
    '"\\ud834\\u0x20"', '"\\ud834\\udd2z"', '"\u00e9\\x"', '"\u00e9\u00e9" x', '["\u00e9", x]',
    '{"\u00e9": 1 2}', '"\\\u00e9"',
    "[", "[42", "[42,", '{', '{"', '{"spam', '{"spam"', '{"spam":', '{"spam":42', '{"spam":42,',
    "[,", '{"spam":[}', "[42:", '[42 "spam"', '{"spam":[42}', '["]', '["spam":', '["spam",]',
    "{:", "{,", "{42", "[{]", '{"spam",', '{"spam"}', '[{"spam"]', '{"spam":}', '[{"spam":]',
    '{"spam":42 "ham"', '[{"spam":42]', "[]]", "{}}", "[],[]", "{},{}", '42,"spam"', '"spam",42',
    "!", " !", "\n!", "\n  \n\n     !",
    # nesting
    "[" * 900 + "]" * 900, "[" * 901 + "]" * 901, "[" * 901, "{\"a\":" * 900 + "1" + "}" * 900,
    "{\"a\":" * 901 + "1" + "}" * 901, "[" * 899 + "{}" + "]" * 899, "[" * 900 + "{}" + "]" * 900,
    "[" * 950 + "]" * 950, "[" * 901 + "x",
]

DUMP_CASES = [
    "null", "true", "false", "0", "-5", "1.0", "100", "-0.0", "1e400", "-1e400", "NaN", "0.1",
    "18446744073709551616", "-18446744073709551616", "1e16", "1e-7", "123456789.125",
    '"plain"', '"\\"\\\\/\\b\\f\\n\\r\\t"', '"\\u0000\\u0001\\u001b\\u001f\\u007f"',
    '"\u00e9\u4e2d\U0001F600\u2028"', '"\\ud800"', "[]", "{}", "[[]]", '{"a": {}}', '{"a": []}',
    '{"a": [1, 2], "b": {}}', '[1, [2, [3, {"x": [true, null, "\u00e9"]}]], {}]',
    '{"z": 1, "a": 2, "m": {"\u00e9": "\U0001F600", "q\\"": [1.5, -2.25e-10]}}',
    '{"b": 1, "a": 2, "b": 3}', '[{}, [], {"": ""}]',
]

REPR_CASES = [
    "null", "true", "false", "0", "-17", "1.0", "1e16", "1e-05", "NaN", "Infinity", "-Infinity",
    "-0.0", "123456789012345678901234567890", '"abc"', '""', '"it\'s"', '"say \\"hi\\""',
    '"both \' and \\""', '"a\\nb\\tc\\rd"', '"\\u0001\\u001f\\u007f"', '"back\\\\slash"',
    '"\\b\\f"', '"\u00e9\u4e2d\U0001F600"', "[]", "{}", '{"a": [true, null, 1.5]}',
    '[1, "x", [2.5, {"k": "v"}], {}]', '{"it\'s": "a \\"b\\""}', '{"x": {"y": {"z": []}}}',
]

# Doubles given as exact decimal texts, besides the random ones below.
FLOAT_CASES = [
    "0.0", "-0.0", "0.1", "0.2", "0.3", "1e-05", "0.0001", "0.001", "1e16", "1e15", "1e+22",
    "1234567890123456.0", "12345678901234567.0", "0.30000000000000004", "1.5", "-1.5", "2.5",
    "100.0", "1e-07", "1.5e-07", "1.7976931348623157e308", "5e-324", "2.2250738585072014e-308",
    "9007199254740993", "0.125", "0.375", "2.675", "0.25", "1.25", "0.35", "0.95", "0.45", "0.05",
    "9.96", "-0.04", "0.5", "1.5", "-2.5", "9.95", "99.995", "0.005", "0.015", "1.005", "0.045",
    "123456.785", "1e300", "1e-300", "3.14159", "2.718281828459045", "6.02214076e23", "1e21",
    "1e-4", "9.999999999999999e-05", "999999999999999.9", "9999999999999998.0", "0.9999999999999999",
    "4.35", "8.875", "0.65", "0.75", "-1.05", "1e308", "nan", "inf", "-inf",
]


def float_rows(rng):
    values = [float(t) for t in FLOAT_CASES]
    for _ in range(600):  # any bit pattern
        values.append(struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0])
    for _ in range(1500):  # short decimals, where ties and near-ties live
        digits = rng.randint(1, 6)
        scale = rng.randint(0, 4)
        values.append(round(rng.uniform(-1000, 1000), digits) / (10 ** scale))
    for _ in range(300):  # exact ties of %.1f and %.2f
        values.append((rng.randint(0, 20000) + 0.5) / rng.choice([10, 100]))
    rows = []
    for v in values:
        bits = struct.unpack("<Q", struct.pack("<d", v))[0]
        if math.isnan(v):
            bits = 0x7FF8000000000000  # one NaN is enough; its payload is not written
        rows.append(row("float", "%016x" % bits, repr(v), "%.1f" % v, "%.2f" % v))
    return rows


def main():
    if sys.version_info >= (3, 13):
        sys.exit("Use Python 3.12 or earlier: 3.13 words trailing commas differently.")
    os.makedirs(DATA, exist_ok=True)
    rng = random.Random(20240611)
    lines = ["# Generated by scripts/gen_json_expectations.py from CPython %s; do not edit.\n"
             % sys.version.split()[0]]
    for text in PARSE_CASES:
        outcome, result, offset, note = expectation(text)
        lines.append(row("parse", text, outcome, result, offset, note))
    for text in DUMP_CASES:
        v = replace_lone_surrogates(json.loads(text))
        lines.append(row("dump", text,
                         json.dumps(v), json.dumps(v, ensure_ascii=False),
                         json.dumps(v, indent=2), json.dumps(v, indent=2, ensure_ascii=False)))
    for text in REPR_CASES:
        v = json.loads(text)
        lines.append(row("repr", text, repr(v), str(v)))
    lines.extend(float_rows(rng))
    with open(os.path.join(DATA, "json_cases.tsv"), "w", encoding="utf-8", newline="\n") as f:
        f.writelines(lines)

    if not os.path.isdir(SUITE):
        print("JSONTestSuite not found; json_cases.suite.tsv left as it is")
        return
    lines = ["# Generated by scripts/gen_json_expectations.py from CPython %s over JSONTestSuite "
             "test_parsing; do not edit.\n" % sys.version.split()[0]]
    for name in sorted(os.listdir(SUITE)):
        if not name.endswith(".json"):
            continue
        with open(os.path.join(SUITE, name), "rb") as f:
            data = f.read()
        try:
            text = data.decode("utf-8")
        except UnicodeDecodeError:
            lines.append(row("suite", name, "not-utf8", "-", "-", "not UTF-8: refused before parsing"))
            continue
        outcome, result, offset, note = expectation(text)
        lines.append(row("suite", name, outcome, result, offset, note))
    with open(os.path.join(DATA, "json_cases.suite.tsv"), "w", encoding="utf-8", newline="\n") as f:
        f.writelines(lines)


if __name__ == "__main__":
    main()
