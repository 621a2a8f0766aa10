"""The host tools' hostile cases (tests/host-tools/cases.py's table), one
test a case: scripts/test-variants, scripts/proven-table and bench/run.py,
each in a scratch tree with stand-in tools.

A failed case's scratch tree is kept, under $EXEC_PID_CHECK_SCRATCH when
set (CTest sets it to the build's host-tools folder), else a temporary one.

As a program, for CTest: test_host_tools.py TestVariants|ProvenTable|Bench.
"""
import importlib.util
import os
import re
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
sys.dont_write_bytecode = True
from exec_pid_check_boot.testing import unittest_main  # noqa: E402

SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
SPEC = importlib.util.spec_from_file_location("host_tools_cases", os.path.join(SOURCE, "tests", "host-tools",
                                                                                "cases.py"))
cases = importlib.util.module_from_spec(SPEC)
SPEC.loader.exec_module(cases)


class ToolCases(unittest.TestCase):
    tool = None
    scratch = None

    @classmethod
    def setUpClass(cls):
        missing = cases.missing_tools()
        if missing:
            raise unittest.SkipTest(f"{', '.join(missing)} not on PATH")
        top = os.environ.get("EXEC_PID_CHECK_SCRATCH")
        if top:
            os.makedirs(top, exist_ok=True)
            cls.scratch = top
        else:
            cls.scratch = tempfile.mkdtemp(prefix="host-tools.")

    @classmethod
    def tearDownClass(cls):
        place = os.path.join(cls.scratch, cls.tool)
        if os.path.isdir(place) and not os.listdir(place):
            os.rmdir(place)
        if not os.environ.get("EXEC_PID_CHECK_SCRATCH") and not os.listdir(cls.scratch):
            os.rmdir(cls.scratch)

    def play(self, number, test):
        cases.configure(SOURCE, self.scratch, self.tool)
        faults = cases.run_case(number, test)
        self.assertEqual(faults, [], f"{self.tool}: {test['name']} (its tree: "
                         f"{os.path.join(self.scratch, self.tool, str(number))})")


def tool_class(class_name, tool):
    members = {"tool": tool}
    for number, test in enumerate(cases.cases_of(tool)):
        def method(self, number=number, test=test):
            self.play(number, test)
        method.__doc__ = f"{tool}: {test['name']}"
        members[f"test_{number:02d}_{re.sub(r'[^A-Za-z0-9]+', '_', test['name']).strip('_')}"] = method
    return type(class_name, (ToolCases,), members)


TestVariants = tool_class("TestVariants", "test-variants")
ProvenTable = tool_class("ProvenTable", "proven-table")
Bench = tool_class("Bench", "bench")

if __name__ == "__main__":
    sys.exit(unittest_main())
