#!/usr/bin/env python3
"""The function-size check on small sources: what counts as a function body
and how long it is."""

import os
import sys
import types
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "function-size")
# The script has no .py ending, so it is loaded by hand as a module.
fs = types.ModuleType("function_size")
fs.__file__ = SCRIPT
with open(SCRIPT, encoding="utf-8") as f:
    exec(compile(f.read(), SCRIPT, "exec"), fs.__dict__)


def body(n):
    """n lines of statements, so that "{" + body(n) + "}" spans n + 1 lines."""
    return "".join(f"  x += {i};\n" for i in range(n))


class FunctionSize(unittest.TestCase):
    def test_cases(self):
        cases = [
            # (source, limit, expected [(open line, name, size)])
            ("int f() {\n" + body(80) + "}\n", 80, [(1, "f", 81)]),
            ("int f() {\n" + body(79) + "}\n", 80, []),
            # Member initialisers in braces are not the body.
            ("A::A(int v) : a_{v}, b_(v), c_{}\n{\n" + body(9) + "}\n", 5, [(2, "A::A", 10)]),
            # Braces in literals, comments and directives do not count.
            ('void g() {\n  auto s = R"x({{{)x";\n  char c = \'{\';\n  // {\n  /* { */\n  int n = 1\'000;\n}\n'
             '#define OPEN {\nint h() {\n' + body(6) + "}\n", 5, [(1, "g", 6), (9, "h", 7)]),
            # Inline methods, operators and destructors keep their names.
            ("namespace n {\nclass C : public B {\n public:\n  ~C() {\n" + body(6) + "  }\n"
             "  bool operator<(const C& o) const {\n" + body(6) + "  }\n};\n}\n", 5,
             [(4, "~C", 7), (12, "operator<", 7)]),
            # A table of values is no function, but a lambda in it is one.
            ("const std::map<int, std::function<void(int)>> kT = {\n  {1, [](int) {\n" + body(6) + "  }},\n"
             + "".join(f"  {{{i}, nullptr}},\n" for i in range(2, 12)) + "};\n", 5, [(2, "(lambda)", 7)]),
            # A lambda inside a function counts towards the function.
            ("void k() {\n  auto l = [&] {\n" + body(6) + "  };\n}\n", 5, [(1, "k", 9)]),
        ]
        for source, limit, want in cases:
            with self.subTest(source=source[:40]):
                self.assertEqual(fs.long_functions(source, limit), want)


if __name__ == "__main__":
    sys.argv[1:] = []
    unittest.main()
