#!/usr/bin/env python3
"""scripts/check-layers against small source trees, each holding one way of
writing a service's include of the application's state: every one the
preprocessor follows must fail the check, naming the file and the line; the
same trees with the include pointed down pass.

  include_forms.py CHECK_LAYERS COMPILER
"""

import json
import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECK_LAYERS = ""
COMPILER = ""

STATE = "#pragma once\nstruct State {};\n"
SUPPORT = "#pragma once\nstruct Ground {};\n"

# Each form: the files besides src/app/state.h and src/support/ground.h, and
# the file and line the check must name. "UP" in a file is the path of the
# state header as the form spells it; the passing twin spells the ground one.
FORMS = {
    "plain": ({"src/services/a.cpp": '#include "UP"\n'}, "services/a.cpp", 1),
    "parent folder": ({"src/services/a.cpp": '#include "../UP"\n'}, "services/a.cpp", 1),
    "through its own folder": ({"src/services/a.cpp": '#include "services/../UP"\n'}, "services/a.cpp", 1),
    "angle brackets": ({"src/services/a.cpp": "#include <UP>\n"}, "services/a.cpp", 1),
    "no space": ({"src/services/a.cpp": '#include"UP"\n'}, "services/a.cpp", 1),
    "comment before the name": ({"src/services/a.cpp": '#include /*x*/ "UP"\n'}, "services/a.cpp", 1),
    "macro": ({"src/services/a.cpp": '#define H "UP"\n#include H\n'}, "services/a.cpp", 2),
    "continued line": ({"src/services/a.cpp": 'int a;\n#include \\\n  "UP"\n'}, "services/a.cpp", 2),
    "through a .hpp": ({"src/services/a.cpp": '#include "services/b.hpp"\n',
                        "src/services/b.hpp": '#pragma once\n#include "UP"\n'}, "services/b.hpp", 2),
    "through a .inc": ({"src/services/a.cpp": '#include "services/b.inc"\n',
                        "src/services/b.inc": '#include "UP"\n'}, "services/b.inc", 1),
    "through a header without extension": ({"src/services/a.cpp": '#include "services/b"\n',
                                            "src/services/b": '#pragma once\n#include "UP"\n'}, "services/b", 2),
    # The state is open already when the service header asks for it, so the
    # preprocessor does not enter it again.
    "hidden by an include guard": ({"src/app/main.cpp": '#include "app/state.h"\n#include "services/b.h"\n',
                                    "src/services/b.h": '#pragma once\nint b;\n#include "UP"\n'},
                                   "services/b.h", 3),
    "in a header no translation unit reaches": ({"src/services/a.cpp": "int a;\n",
                                                "src/services/b.h": '#pragma once\n#include "UP"\n'},
                                               "services/b.h", 2),
    "through a header outside src/": ({"src/services/a.cpp": 'int a;\n#include "../../tools/b.h"\n',
                                       "tools/b.h": '#pragma once\n#include "UP"\n'}, "services/a.cpp", 2),
}


def tree(root: pathlib.Path, files: dict[str, str], target: str) -> None:
    files = {"src/app/state.h": STATE, "src/support/ground.h": SUPPORT, **files}
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text.replace("UP", target))


def check(root: pathlib.Path) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, CHECK_LAYERS, str(root), str(root / "build")],
                          capture_output=True, text=True, timeout=120)


def check_form(files: dict[str, str], target: str) -> subprocess.CompletedProcess:
    """The check on a tree of these files, built with the compiler: every
    .cpp of src/ has its line in the build's compile_commands.json."""
    with tempfile.TemporaryDirectory() as folder:
        root = pathlib.Path(folder)
        tree(root, files, target)
        src = root / "src"
        entries = [{"directory": str(root / "build"), "file": str(path),
                    "arguments": [COMPILER, "-std=c++23", "-I", str(src), "-c", str(path), "-o", "out.o"]}
                   for path in sorted(src.rglob("*.cpp"))]
        (root / "build").mkdir()
        (root / "build" / "compile_commands.json").write_text(json.dumps(entries))
        return check(root)


class IncludeForms(unittest.TestCase):
    def test_every_form_of_an_upward_include_fails(self):
        for form, (files, where, line) in FORMS.items():
            with self.subTest(form=form):
                result = check_form(files, "app/state.h")
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertIn(f"src/{where}:{line}: upward include: services includes app/state.h (app)",
                              result.stderr)
                self.assertIn("check-layers: 1 include(s) against the layer order", result.stderr)

    def test_the_same_forms_pointed_down_pass(self):
        for form, (files, where, line) in FORMS.items():
            with self.subTest(form=form):
                result = check_form(files, "support/ground.h")
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertIn(f"src/{where}:{line} (services) -> support/ground.h (support)", result.stdout)

    def test_a_tree_without_compile_commands_is_not_passed(self):
        with tempfile.TemporaryDirectory() as folder:
            root = pathlib.Path(folder)
            tree(root, {"src/services/a.cpp": '#include "UP"\n'}, "app/state.h")
            result = check(root)
            self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
            self.assertIn("configure the build first", result.stderr)


if __name__ == "__main__":
    CHECK_LAYERS, COMPILER = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
