"""scripts/variants-table in a copy of the tree: written, then up to date;
out of date with a diff once the table or README's block changes; README's
text around the block kept; refusals of README without its markers and of
bad usage. Each case a unittest test, one line of the table below.
"""
import json
import re
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "scripts"))
sys.dont_write_bytecode = True
from exec_pid_check_boot.testing import unittest_main  # noqa: E402

README = "intro\n<!-- variants-table: begin -->\nold\n<!-- variants-table: end -->\nafter\n"
OUT_OF_DATE = ("variants-table: README.md's table of variants is not what architectures.json gives: "
               "run scripts/variants-table\n")
NO_MARKERS = ("variants-table: README.md needs one <!-- variants-table: begin --> line and after it one "
              "<!-- variants-table: end --> line\n")
USAGE = "usage: scripts/variants-table [--check | --print]\n"


def renamed_row(table):
    """The table with its first row's description changed."""
    table["architectures"][0]["description"] = "a renamed architecture"
    return table


# name, what the case does before running the tool, its arguments, status, stderr, a line the diff must hold
CASES = [
    ("written, then up to date", "write", ["--check"], 0, "", None),
    ("the table changed after the write", "rename", ["--check"], 1, OUT_OF_DATE,
     "+| a renamed architecture | `i386`, `i386-static`, `i386-musl` | `i386` | native | full |"),
    ("README's block edited by hand", "edit", ["--check"], 1, OUT_OF_DATE, "-| 32-bit x86 | edited |"),
    ("README never written", None, ["--check"], 1, OUT_OF_DATE, "-old"),
    ("README without its markers", "unmark", ["--check"], 2, NO_MARKERS, None),
    ("writing into README without its markers", "unmark", [], 2, NO_MARKERS, None),
    ("an unknown option", None, ["--all"], 2, USAGE, None),
    ("two modes", None, ["--check", "--print"], 2, USAGE, None),
]


class VariantsTable(unittest.TestCase):
    def setUp(self):
        self.tree = tempfile.mkdtemp(prefix="variants-table.")
        self.addCleanup(shutil.rmtree, self.tree)
        shutil.copytree(os.path.join(SOURCE, "scripts"), os.path.join(self.tree, "scripts"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        shutil.copy(os.path.join(SOURCE, "architectures.json"), self.tree)
        self.readme = os.path.join(self.tree, "README.md")
        with open(self.readme, "w") as readme:
            readme.write(README)

    def tool(self, *arguments):
        done = subprocess.run([os.path.join(self.tree, "scripts", "variants-table")] + list(arguments),
                              capture_output=True, text=True)
        return done.returncode, done.stdout, done.stderr

    def prepare(self, step):
        if step in ("write", "rename", "edit"):
            self.assertEqual(self.tool(), (0, "", ""))
            with open(self.readme) as readme:
                written = readme.read()
            self.assertTrue(written.startswith("intro\n<!-- variants-table: begin -->\nWritten by ") and
                            written.endswith("|\n<!-- variants-table: end -->\nafter\n"), written)
            self.assertIn("| 32-bit x86 | `i386`, `i386-static`, `i386-musl` | `i386` | native | full |", written)
        if step == "rename":
            path = os.path.join(self.tree, "architectures.json")
            with open(path) as table:
                changed = renamed_row(json.load(table))
            with open(path, "w") as table:
                json.dump(changed, table)
        if step == "edit":
            with open(self.readme) as readme:
                written = readme.read()
            with open(self.readme, "w") as readme:
                readme.write(written.replace("| 32-bit x86 | `i386`, `i386-static`, `i386-musl` | `i386` | native "
                                             "| full |", "| 32-bit x86 | edited |"))
        if step == "unmark":
            with open(self.readme, "w") as readme:
                readme.write("intro\nno table\n")


def make_test(step, arguments, status, stderr, diff_line):
    def test(self):
        self.prepare(step)
        with open(self.readme) as readme:
            before = readme.read()
        got_status, stdout, got_stderr = self.tool(*arguments)
        self.assertEqual((got_status, got_stderr), (status, stderr), stdout)
        if diff_line is None:
            self.assertEqual(stdout, "")
        else:
            self.assertIn(diff_line + "\n", stdout.splitlines(True))
        if arguments:
            with open(self.readme) as readme:
                self.assertEqual(readme.read(), before, "README changed")
        self.assertEqual(sorted(os.listdir(self.tree)), ["README.md", "architectures.json", "scripts"])
    return test


for number, (name, step, arguments, status, stderr, diff_line) in enumerate(CASES, 1):
    words = re.sub(r"\W+", "_", name)
    setattr(VariantsTable, f"test_{number:02d}_{words}", make_test(step, arguments, status, stderr, diff_line))

if __name__ == "__main__":
    sys.exit(unittest_main())
