#!/usr/bin/env python3
"""Checks of scripts/include-order's refusal of the waiting primitives that
can lose a wake-up on the Windows build, and of thread-locals that may have a
destructor, on small pieces of source.

  include_order_test.py [--xml <report>]
"""

import argparse
import importlib.machinery
import importlib.util
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from e2e_support import run_unittest_module  # noqa: E402

SCRIPT = os.path.join(os.path.dirname(os.path.dirname(HERE)), "scripts", "include-order")


def load_check():
    loader = importlib.machinery.SourceFileLoader("include_order", SCRIPT)
    spec = importlib.util.spec_from_loader("include_order", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


CHECK = load_check()

REFUSED = [
    "#include <latch>",
    "#  include <barrier>",
    "#include <semaphore>",
    "std::latch start(8);",
    "std::barrier sync(2);",
    "std::counting_semaphore<4> slots(4);",
    "std::binary_semaphore ready{0};",
    "std::atomic_wait(&flag, false);",
    "std::atomic_flag_notify_all(&flag);",
    "std::atomic<bool> done{false};\ndone.wait(false);",
    "std::atomic<int>& count = counter();\ncount.notify_one();",
    "std::atomic_flag raised;\nraised.notify_all();",
    "std::shared_ptr<std::atomic<bool>> state_;\nstate_->wait(false);",
    "std::atomic_int n;\nn . wait(0);",
    "std::atomic<bool> first, second;\nsecond.wait(false);",
    "std::atomic<int> a{0}, b(1), c = 2;\nc.notify_all();",
    "std::atomic_ref<int> view(count);\nview.wait(0);",
    "std::atomic_ref(count).notify_one();",
    "std::atomic<bool> done;\nauto& same = done;\nsame.wait(false);",
    "std::atomic<bool> done;\nauto* pointer = &done;\npointer->notify_one();",
    "std::atomic<bool> done;\nauto& one = done;\nauto& two{one};\ntwo.wait(true);",
]

ALLOWED = [
    "std::mutex mutex;\nstd::condition_variable changed;\nchanged.wait(lock, [&] { return done; });",
    "std::atomic<bool> done{false};\ndone.store(true);\nwhile (!done.load()) std::this_thread::yield();",
    "auto& child = process.wait();",
    "// never std::latch here: it loses wake-ups",
    'const char* text = "std::latch";',
    "std::condition_variable_any cv;\ncv.notify_all();",
    "std::vector<int> first, second;\nauto& same = second;\nsame.wait();",
    "std::atomic<bool> done;\nauto& same = other;\nsame.wait(false);",
    "std::atomic_ref<int> view(count);\nview.store(1);",
]

# thread_locals that may have a destructor, and the ones that cannot.
THREAD_LOCAL_REFUSED = [
    "thread_local std::string name;",
    "static thread_local std::vector<int> values;",
    "struct Owner { ~Owner(); };\nthread_local Owner owner;",
    "thread_local std::optional<std::string> text;",
    "thread_local std::function<bool(int)> probe;",
    "thread_local std::mt19937 random(42);",
    "thread_local auto made = make();",
    "thread_local\n    std::shared_ptr<int>\n    shared;",
    "static_assert(std::is_trivially_destructible_v<int>);\nthread_local std::optional<Time> slot;",
]

THREAD_LOCAL_ALLOWED = [
    "constinit thread_local bool done = false;",
    "thread_local unsigned long long count{0};",
    "static constinit thread_local Buffers* kept;",
    "constinit thread_local Buffers* Slot<Buffers>::kept = nullptr;",
    "thread_local const char* name = nullptr;",
    "thread_local int counts[4];",
    "static_assert(std::is_trivially_destructible_v<std::optional<Time>>);\n"
    "constinit thread_local std::optional<Time> slot;",
    "// thread_local std::string name;",
]


class WaitPrimitives(unittest.TestCase):
    def test_each_form_is_refused_with_its_line(self):
        for text in REFUSED:
            with self.subTest(text=text):
                problems = CHECK.wait_problems([("x.cpp", text)])
                self.assertEqual(len(problems), 1, problems)
                self.assertTrue(problems[0].startswith("x.cpp:%d: " % len(text.splitlines())), problems)

    def test_other_waits_pass(self):
        for text in ALLOWED:
            with self.subTest(text=text):
                self.assertEqual(CHECK.wait_problems([("x.cpp", text)]), [])

    def test_an_atomic_declared_in_a_header_is_known_in_its_source(self):
        files = [("a.hpp", "class A { std::atomic<bool> ready_; };"), ("a.cpp", "void A::f() { ready_.wait(false); }")]
        self.assertEqual(CHECK.wait_problems(files)[0].split(": ", 1)[0], "a.cpp:1")

    def test_the_tree_has_none(self):
        self.assertEqual(CHECK.wait_problems(CHECK.source_files("src", "tests")), [])


class ThreadLocals(unittest.TestCase):
    def test_each_one_that_may_have_a_destructor_is_refused_with_its_line(self):
        for text in THREAD_LOCAL_REFUSED:
            with self.subTest(text=text):
                problems = CHECK.thread_local_problems([("x.cpp", text)])
                self.assertEqual(len(problems), 1, problems)
                line = next(n for n, l in enumerate(text.splitlines(), 1) if "thread_local" in l)
                self.assertTrue(problems[0].startswith("x.cpp:%d: " % line), problems)

    def test_numbers_pointers_and_vouched_types_pass(self):
        for text in THREAD_LOCAL_ALLOWED:
            with self.subTest(text=text):
                self.assertEqual(CHECK.thread_local_problems([("x.cpp", text)]), [])

    def test_the_tree_has_none(self):
        self.assertEqual(CHECK.thread_local_problems(CHECK.source_files("src", "tests")), [])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--xml", default="include_order_test.xml")
    options = parser.parse_args()
    return run_unittest_module(sys.modules[__name__], "IncludeOrder", options.xml)


if __name__ == "__main__":
    sys.exit(main())
