"""The LAVA tools' hostile cases (tests/lava/hostile-cases), each case a
subtest: make-initramfs, run-check over the built check, run-check held to
verdict.py's table, render-job, fetch-inputs (its refusals; a real fetch
where the mirror can be reached), and the tools' --help.

The built check comes from EXEC_PID_CHECK_PROGRAM: the lab variant's
(build/i386-musl/exec-pid-check; two cases expect it to be i386's);
without it the make-initramfs and run-check cases skip, and so do the
make-initramfs cases without the tools they need.

As a program, for CTest: test_lava_hostile_cases.py.
"""
import importlib.machinery
import importlib.util
import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
sys.dont_write_bytecode = True
from exec_pid_check_boot.testing import unittest_main  # noqa: E402

LOADER = importlib.machinery.SourceFileLoader("hostile_cases", os.path.join(HERE, "..", "lava", "hostile-cases"))
SPEC = importlib.util.spec_from_loader(LOADER.name, LOADER)
cases = importlib.util.module_from_spec(SPEC)
LOADER.exec_module(cases)


def program():
    check = os.environ.get("EXEC_PID_CHECK_PROGRAM")
    if not check:
        raise unittest.SkipTest("needs the built check: set EXEC_PID_CHECK_PROGRAM to the lab variant's "
                                "exec-pid-check (build/i386-musl/exec-pid-check)")
    return os.path.abspath(check)


class LavaHostileCases(unittest.TestCase):
    def play(self, results):
        for label, problems in results:
            with self.subTest(label):
                if isinstance(problems, cases.Skipped):
                    self.skipTest(problems.reason)
                self.assertFalse(problems, "; ".join(problems))

    def test_make_initramfs(self):
        check = program()
        missing = [tool for tool in cases.NEEDED if shutil.which(tool) is None]
        if missing:
            self.skipTest(f"{', '.join(missing)} not installed ({cases.NEEDED_PACKAGES})")
        self.play(cases.make_initramfs_results(check))

    def test_run_check(self):
        check = program()
        with tempfile.TemporaryDirectory(prefix="hostile-cases.") as work:
            self.play(cases.run_check_results(check, work))

    def test_run_check_agrees_with_verdict_table(self):
        self.play(cases.agreement_results())

    def test_render_job(self):
        self.play(cases.render_job_results())

    def test_fetch_inputs(self):
        self.play(cases.fetch_inputs_results())

    def test_fetch_inputs_fetched(self):
        self.play(cases.fetched_inputs_results())

    def test_help(self):
        self.play(cases.help_results())


if __name__ == "__main__":
    sys.exit(unittest_main())
