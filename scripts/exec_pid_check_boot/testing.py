"""What the host tools' tests share: their failures and expect(), the
processes a case may leave behind, and the stand-in kernels and programs
they give boot-check. Not installed: the tests run from the source tree."""
import os
import struct
import sys
import time
import unittest

# The failures of this run of a test script, one line each.
failures = []


def expect(what, condition, shown=""):
    """Records a failure unless condition holds; returns condition."""
    if not condition:
        failures.append(f"{what}{': ' if shown else ''}{shown}")
    return condition


def finish(name):
    """Prints the case's failures, or that it went as expected; its exit
    status: 1 if it failed, else 0."""
    for failure in failures:
        print(f"{name}: {failure}")
    if not failures:
        print(f"{name}: as expected")
    return 1 if failures else 0


def state_of(pid):
    """(state, process group) of a process, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return fields[0], int(fields[2])
    except (OSError, IndexError, ValueError):
        return None


def process_states():
    """{pid: (state, process group)} of every process the kernel lists now."""
    found = {}
    for name in os.listdir("/proc"):
        state = state_of(name) if name.isdigit() else None
        if state is not None:
            found[int(name)] = state
    return found


def alive(pid):
    """Whether the process runs: not ended, and not a zombie."""
    state = state_of(pid)
    return state is not None and state[0] != "Z"


def carries(pid, mark):
    """Whether the process's environment holds the entry mark."""
    try:
        with open(f"/proc/{pid}/environ", "rb") as environment:
            return mark.encode() in environment.read().split(b"\0")
    except OSError:
        return False


def group_members(groups, mark=None):
    """[(pid, state)] of the live processes of any of the process groups;
    with mark, only those whose environment holds that entry: ids come round
    again on a busy machine, and another's process may have taken one."""
    groups = {int(group) for group in groups}
    return [(pid, state) for pid, (state, group) in sorted(process_states().items())
            if group in groups and state != "Z" and (mark is None or carries(pid, mark))]


def stand_ins_left(record, within=2.0):
    """[(pid, state, group)] of the stand-in's processes still running, of
    the groups it wrote into the file record, after waiting up to within
    seconds for them to end: a killed process may take a moment. They carry
    the record's folder as STAND_IN_RECORD."""
    groups = recorded_groups(record)
    mark = f"STAND_IN_RECORD={os.path.dirname(record)}"
    began = time.monotonic()
    while True:
        left = [(pid, state, group) for group in sorted(groups)
                for pid, state in group_members([group], mark)]
        if not left or time.monotonic() > began + within:
            return left
        time.sleep(0.01)


def recorded_groups(record):
    """The process groups a stand-in wrote into the file record, or none."""
    try:
        with open(record) as found:
            return {int(word) for word in found.read().split()}
    except FileNotFoundError:
        return set()


def bzimage_header(wide=True):
    """The first bytes of an x86 bzImage: 64-bit with wide."""
    header = bytearray(0x240)
    header[0:2], header[0x1FE:0x200], header[0x202:0x206] = b"MZ", b"\x55\xaa", b"HdrS"
    struct.pack_into("<H", header, 0x236, 1 if wide else 0)
    return bytes(header)


def sh_zimage_header():
    """The first bytes of sh's zImage, which writes x86's "HdrS" at 0x202
    without x86's boot flag."""
    header = bytearray(0x240)
    header[0x202:0x208] = b"HdrS\x02\x02"
    return bytes(header)


def arm64_image_header():
    image = bytearray(0x240)
    image[0:2], image[0x38:0x3C] = b"MZ", b"ARM\x64"
    return bytes(image)


def tiny_static_program(machine):
    """The smallest whole static 32-bit little-endian ELF program of a
    machine: one loaded segment."""
    header = struct.pack("<4s5B7xHHIIIIIHHHHHH", b"\x7fELF", 1, 1, 1, 0, 0, 2, machine, 1,
                         0x10054, 52, 0, 0, 52, 32, 1, 40, 0, 0)
    segment = struct.pack("<8I", 1, 0, 0x10000, 0x10000, 88, 88, 5, 0x1000)
    return header + segment + bytes(4)


class CountingResult(unittest.TextTestResult):
    """A text result that also counts the tests and subtests that passed."""

    passed = 0

    def addSuccess(self, test):
        super().addSuccess(test)
        self.passed += 1

    def addSubTest(self, test, subtest, outcome):
        super().addSubTest(test, subtest, outcome)
        if outcome is None:
            self.passed += 1


def unittest_main():
    """unittest.main for a test module run as a program (by CTest): status 0
    when all passed, 1 when one failed, and 77, CTest's skip, when nothing
    passed and something skipped, so that a skip is never counted as a
    pass."""
    runner = unittest.TextTestRunner(resultclass=CountingResult, verbosity=2)
    result = unittest.main(testRunner=runner, exit=False).result
    if not result.wasSuccessful():
        return 1
    return 77 if result.skipped and not result.passed else 0


def main(arguments):
    """For the sh runners: "fixtures FOLDER" writes the stand-in kernels
    and programs there; "left-running RECORD NAME" prints one line per live
    process of the groups in RECORD and ends with 1 if there is one."""
    if arguments[:1] == ["fixtures"] and len(arguments) == 2:
        folder = arguments[1]
        for name, data in (("bzImage-x86-64", bzimage_header()), ("Image-arm64", arm64_image_header()),
                           ("check-i386", tiny_static_program(3)), ("check-armhf", tiny_static_program(40))):
            with open(os.path.join(folder, name), "wb") as fixture:
                fixture.write(data)
        return 0
    if arguments[:1] == ["left-running"] and len(arguments) == 3:
        left = stand_ins_left(arguments[1])
        for pid, state, group in left:
            print(f"{arguments[2]}: left running: process {pid} ({state}) of the stand-in's group {group}")
        return 1 if left else 0
    print("usage: testing.py fixtures FOLDER | left-running RECORD NAME", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
