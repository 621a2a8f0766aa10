"""boot-check's hostile cases, one test a line of tests/boot-check/cases,
each played by tests/boot-check/run-case with the stand-in emulator.

The built check comes from EXEC_PID_CHECK_PROGRAM (a static x86 build's
exec-pid-check, e.g. build/x86-64-static/exec-pid-check). Without it, the
cases that never give the check to boot-check run with a stand-in static
program, and the others skip with the reason.

As a program, for CTest: test_boot_check_cases.py BootCheckCases.test_NAME.
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
sys.dont_write_bytecode = True
from exec_pid_check_boot.testing import tiny_static_program, unittest_main  # noqa: E402

BOOT_CHECK = os.path.normpath(os.path.join(HERE, "..", "boot-check"))
CASES = os.path.join(BOOT_CHECK, "cases")
# A case needs the built check when its line names it or a file cut from
# it, its architecture, runs it (PLAY=real), installs it beside the command
# or lets boot-check look for it in the source tree's builds (VIA=link).
NEEDS_THE_CHECK = re.compile(r"\$check|\$truncated|\$header_only|\$arch\b|PLAY=real|VIA=(link|installed-static|installed-package)")
# boot-check run through a link finds the check in the builds of its own
# source tree: one built elsewhere is not found.
BUILDS = os.path.normpath(os.path.join(HERE, "..", "..", "build"))


def case_lines():
    """{name: line} of the table, in its order."""
    found = {}
    with open(CASES) as table:
        for line in table:
            name = re.match(r"[A-Za-z][A-Za-z0-9]*", line)
            if name:
                found[name.group(0)] = line
    return found


class BootCheckCases(unittest.TestCase):
    stand_in_folder = None

    @classmethod
    def stand_in_check(cls):
        """A whole static i386 program that nothing runs, for the cases that
        do not give boot-check the check."""
        if cls.stand_in_folder is None:
            cls.stand_in_folder = tempfile.TemporaryDirectory(prefix="boot-check-cases.")
            with open(os.path.join(cls.stand_in_folder.name, "check-i386"), "wb") as check:
                check.write(tiny_static_program(3))
        return os.path.join(cls.stand_in_folder.name, "check-i386")

    @classmethod
    def tearDownClass(cls):
        if cls.stand_in_folder is not None:
            cls.stand_in_folder.cleanup()
            cls.stand_in_folder = None

    def play(self, name, line):
        check = os.environ.get("EXEC_PID_CHECK_PROGRAM")
        if not check:
            if NEEDS_THE_CHECK.search(line):
                self.skipTest("needs the built check: set EXEC_PID_CHECK_PROGRAM to a static x86 "
                              "exec-pid-check (build/x86-64-static/exec-pid-check)")
            check = self.stand_in_check()
        elif "VIA=link" in line and not os.path.realpath(check).startswith(os.path.realpath(BUILDS) + os.sep):
            self.skipTest(f"needs the check built in this tree's {BUILDS}, where boot-check looks for it")
        done = subprocess.run(["sh", os.path.join(BOOT_CHECK, "run-case"), CASES, name, os.path.abspath(check)],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
        said = (done.stdout + done.stderr).strip()
        if done.returncode == 77:
            self.skipTest(said.removeprefix("skipped: "))
        self.assertEqual(done.returncode, 0, said)


def add_cases():
    for name, line in case_lines().items():
        def test(self, name=name, line=line):
            self.play(name, line)
        test.__doc__ = None
        setattr(BootCheckCases, f"test_{name}", test)


add_cases()

if __name__ == "__main__":
    sys.exit(unittest_main())
