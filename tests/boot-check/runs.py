#!/usr/bin/env python3
"""boot-check over several kernels, with the stand-in emulator as
qemu-system-x86_64 playing each kernel's scene from its file name: the
run's status, its lines, its KTAP, JSON, JUnit and KCIDB results and
consoles, and that nothing is left behind.

usage: runs.py CASE CHECK
CASE is one of the names in CASES; CHECK a static exec-pid-check (its
bytes go into the initramfs; RealCheckResultsMapped runs it there, through
the stand-in kernel). KtapReadByTheKernelsParser
reads the KTAP with the kernel's own parser, kunit.py, of Debian's
linux-source-6.1 unpacked once into the kernel cache that boot-check uses;
ResultsMatchTheirSchemas needs python3-jsonschema.
Exit status: 0 as expected, 1 not, 77 skipped (the reason on stdout).
"""
import datetime
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
sys.dont_write_bytecode = True
from exec_pid_check_boot.fetching import cache_folder  # noqa: E402
sys.path.insert(0, os.path.join(HERE, "..", "kernels"))
from linux_source import Unavailable, linux_source  # noqa: E402
from exec_pid_check_boot.testing import (bzimage_header, expect, failures, finish,  # noqa: E402
                                         sh_zimage_header, stand_ins_left, tiny_static_program)

BOOT_CHECK = os.path.join(HERE, "..", "..", "scripts", "boot-check")
OK, FAIL = "OK: Fork PID 79 == Exec PID 79", "FAIL: Fork PID 5 != Exec PID 1"
VERSION = "6.1.0-59-amd64"
# A start_time line of KTAP.
START = re.compile(r"# start_time: [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\.[0-9]{6}\+00:00")


def now():
    return datetime.datetime.now(datetime.timezone.utc)


def parse_time(text):
    return datetime.datetime.fromisoformat(text)


def within(text, before, after):
    """Whether text is a time in UTC, with its zone, between before and after."""
    try:
        moment = datetime.datetime.fromisoformat(text)
    except (TypeError, ValueError):
        return False
    return moment.utcoffset() == datetime.timedelta(0) and before <= moment <= after


def sha256_of(path):
    try:
        with open(path, "rb") as image:
            return hashlib.sha256(image.read()).hexdigest()
    except OSError:
        return None


def elf_arch(path):
    """The check's architecture, by its ELF machine: the run-case rule."""
    with open(path, "rb") as program:
        machine = int.from_bytes(program.read(20)[18:20], "little")
    return {3: "i386", 62: "x86-64"}.get(machine, "unknown")


class Scratch:
    def __init__(self):
        self.work = tempfile.mkdtemp(prefix="boot-check-runs.")
        self.bin, self.tmp = os.path.join(self.work, "bin"), os.path.join(self.work, "tmp")
        os.mkdir(self.bin)
        os.mkdir(self.tmp)
        os.symlink(os.path.join(HERE, "stand-in-qemu"), os.path.join(self.bin, "qemu-system-x86_64"))
        for scene in ("ok", "fail", "hang", "killed", "exit-hang"):
            with open(self.kernel(scene), "wb") as image:
                image.write(bzimage_header())

    def kernel(self, scene):
        return os.path.join(self.work, f"{scene}.bzImage")

    def run(self, arguments, send=None, scene_settings=None):
        environment = dict(os.environ, PLAY="kernel", STAND_IN_RECORD=self.work, TMPDIR=self.tmp,
                           PATH=self.bin + os.pathsep + os.environ["PATH"], **(scene_settings or {}))
        environment.pop("TERM", None)
        child = subprocess.Popen([BOOT_CHECK] + arguments, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment)
        if send is not None:
            ready = os.path.join(self.work, "ready")
            for _ in range(1000):
                if os.path.exists(ready):
                    break
                time.sleep(0.01)
            time.sleep(0.3)
            child.send_signal(send)
        out, err = child.communicate(timeout=60)
        return child.returncode, out.decode(), err.decode()

    def leftovers(self):
        expect("left in TMPDIR", not os.listdir(self.tmp), str(os.listdir(self.tmp)))
        for pid, _, group in stand_ins_left(os.path.join(self.work, "qemu.pid")):
            failures.append(f"left running: process {pid} of the stand-in's group {group}")

    def close(self):
        shutil.rmtree(self.work)


def summary_row(kernel, arch, verdict, line, version=VERSION):
    return re.compile(rf"{re.escape(kernel)} +{re.escape(version)} +{arch} +{verdict} +[0-9]+\.[0-9] +"
                      rf"{re.escape(line)}")


def check_summary(err, rows):
    lines = err.splitlines()[-len(rows) - 1:]
    expect("summary header", re.fullmatch(r"kernel +version +arch +verdict +seconds +line", lines[0]),
           lines[0])
    for line, row in zip(lines[1:], rows):
        expect("summary row", row.fullmatch(line), f"{line!r} !~ {row.pattern}")


def mixed(scratch, kunit):
    """One of each outcome, two at a time, every result asked for."""
    out_json, out_junit = os.path.join(scratch.work, "r.json"), os.path.join(scratch.work, "r.xml")
    out_kcidb = os.path.join(scratch.work, "k.json")
    logs = os.path.join(scratch.work, "logs")
    kernels = [scratch.kernel(scene) for scene in ("ok", "fail", "hang", "none")]
    before = now()
    status, out, err = scratch.run(["-j", "2", "--timeout", "2", "--program", CHECK, "--ktap",
                                    "--results-json", out_json, "--results-junit", out_junit,
                                    "--results-kcidb", out_kcidb, "--origin", "runs_py",
                                    "--console-log", logs] + kernels)
    after = now()
    missing = f"cannot read the kernel {kernels[3]}: No such file or directory"
    paths = [f"exec-pid-check.{CHECK_ARCH}.{scene}_bzImage" for scene in ("ok", "fail", "hang", "none")]
    expect("status", status == 1, str(status))
    ktap = [f"# kernel: {kernels[0]}", START, f"# {OK}", f"ok 1 {paths[0]}",
            f"# kernel: {kernels[1]}", START, f"# {FAIL}", f"not ok 2 {paths[1]}",
            f"# kernel: {kernels[2]}", START, "# no verdict within 2 s", f"not ok 3 {paths[2]} # TIMEOUT",
            f"# kernel: {kernels[3]}", START, f"# {missing}", f"not ok 4 {paths[3]} # ERROR {missing}"]
    lines = out.splitlines()
    expect("KTAP", lines[:2] == ["KTAP version 1", "1..4"] and len(lines) == 2 + len(ktap) and all(
        line == wanted if isinstance(wanted, str) else wanted.fullmatch(line) and
        within(line.split(": ", 1)[1], before, after) for line, wanted in zip(lines[2:], ktap)), out)
    told = sorted(err.splitlines()[:4])
    for kernel, word in zip(kernels, ("OK", "FAIL", "TIMEOUT", "ERROR")):
        expect(f"the line of {kernel}", any(re.fullmatch(rf"boot-check: {re.escape(kernel)}: {word} "
                                                         r"[0-9.]+ s: .+", line) for line in told), err)
    check_summary(err, [summary_row(kernels[0], "x86-64", "OK", OK),
                        summary_row(kernels[1], "x86-64", "FAIL", FAIL),
                        summary_row(kernels[2], "x86-64", "TIMEOUT", "no verdict within 2 s"),
                        summary_row(kernels[3], "-", "ERROR", missing, "-")])
    with open(out_json) as results:
        document = json.load(results)
    entries = document["results"]
    expect("JSON version", document["version"] == {"major": 2, "minor": 0}, str(document["version"]))
    expect("JSON kernels", [entry["kernel"] for entry in entries] == kernels)
    expect("JSON test paths", [entry["test_path"] for entry in entries] == paths,
           str([entry["test_path"] for entry in entries]))
    expect("JSON verdicts", [(entry["verdict"], entry["status"]) for entry in entries] ==
           [("pass", 0), ("fail", 1), ("timeout", 2), ("error", 2)], str(entries))
    expect("JSON lines", [entry["line"] for entry in entries] == [OK, FAIL, None, None])
    expect("JSON reasons", [entry["reason"] for entry in entries] ==
           [None, None, "no verdict within 2 s", missing])
    expect("JSON versions", [entry["kernel_version"] for entry in entries] == [VERSION] * 3 + [None])
    expect("JSON package versions", [entry["package_version"] for entry in entries] == [None] * 4)
    expect("JSON arch", [entry["arch"] for entry in entries] == ["x86-64"] * 3 + [None])
    expect("JSON image", [entry["image_sha256"] for entry in entries] == [sha256_of(kernels[0])] * 3 + [None])
    expect("JSON check", [entry["check"] for entry in entries] ==
           [{"arch": CHECK_ARCH, "file": CHECK}] * 3 + [{"arch": CHECK_ARCH, "file": None}], str(entries))
    expect("JSON qemu", [entry["qemu"] for entry in entries] ==
           [{"emulator": "qemu-system-x86_64", "machine": None}] * 3 + [{"emulator": None, "machine": None}])
    uname = os.uname()
    expect("JSON host", all(entry["host"] == {"name": uname.nodename, "machine": uname.machine,
                                              "kernel": uname.release} for entry in entries))
    expect("JSON start times", all(within(entry["start_time"], before, after) for entry in entries),
           str([entry["start_time"] for entry in entries]))
    expect("JSON durations", entries[2]["duration"] >= 2 and all(
        0 <= entry["duration"] < 2 for entry in entries[:2]) and entries[3]["duration"] == 0,
        str([entry["duration"] for entry in entries]))
    names = sorted(os.listdir(logs))
    expect("JSON console logs", [entry["console_log"] for entry in entries] ==
           [os.path.join(logs, name) for name in names], str([entry["console_log"] for entry in entries]))
    suite = ElementTree.parse(out_junit).getroot().find("testsuite")
    expect("JUnit counts", (suite.get("tests"), suite.get("failures"), suite.get("errors")) == ("4", "1", "2"))
    stamp = suite.get("timestamp") or ""
    expect("JUnit timestamp, in UTC without a zone", re.fullmatch(r"[0-9-]{10}T[0-9:]{8}", stamp)
           and within(suite.get("timestamp") + "+00:00", before.replace(microsecond=0), after),
           suite.get("timestamp"))
    expect("JUnit hostname", suite.get("hostname") == uname.nodename, suite.get("hostname"))
    cases = suite.findall("testcase")
    expect("JUnit names", [case.get("name") for case in cases] == paths)
    expect("JUnit pass", list(cases[0]) and [child.tag for child in cases[0]] == ["system-out"])
    expect("JUnit failure", cases[1].find("failure") is not None and
           cases[1].find("failure").get("message") == FAIL)
    expect("JUnit timeout", cases[2].find("error") is not None and cases[2].find("error").get("type") == "TIMEOUT")
    expect("JUnit error", cases[3].find("error") is not None and cases[3].find("error").get("message") == missing)
    expect("JUnit console tail", "Attempted to kill init!" in cases[0].find("system-out").text)
    expect("console logs", len(names) == 4 and all(name.startswith(f"{number}-")
                                                   for number, name in zip(range(1, 5), names)), str(names))
    with open(os.path.join(logs, names[1])) as log:
        expect("console of fail", FAIL in log.read())
    with open(out_kcidb) as report:
        kcidb = json.load(report)
    check_kcidb(kcidb, "runs_py", [(kernels[0], paths[0], "PASS", OK), (kernels[1], paths[1], "FAIL", FAIL),
                                   (kernels[2], paths[2], "ERROR", "no verdict within 2 s"),
                                   (kernels[3], paths[3], "ERROR", missing)], before, after)
    expect("KCIDB log of the kept console", kcidb["tests"][0].get("log_url") ==
           "file://" + os.path.join(logs, names[0]), kcidb["tests"][0].get("log_url"))
    expect("KCIDB image of a missing kernel", kcidb["tests"][3]["build_id"] == "runs_py:name-" +
           hashlib.sha256(kernels[3].encode()).hexdigest(), kcidb["tests"][3]["build_id"])
    expect("KCIDB timeout's excerpt", kcidb["tests"][2]["log_excerpt"].startswith("no verdict within 2 s\n\n"
                                                                                 "SeaBIOS"))
    conforms(out_json, out_kcidb)
    if kunit is not None:
        read_by_kunit(out, kunit, "Ran 4 tests: passed: 1, failed: 3")


def check_kcidb(kcidb, origin, tests, before, after):
    """A KCIDB report's checkouts, builds and tests: one checkout and one
    build for each kernel image, named by its SHA-256; tests (kernel, path,
    status, the start of the log excerpt), in order."""
    expect("KCIDB version", kcidb["version"] == {"major": 5, "minor": 0}, str(kcidb["version"]))
    keys = list(dict.fromkeys(sha256_of(kernel) or "name-" + hashlib.sha256(kernel.encode()).hexdigest()
                              for kernel, _, _, _ in tests))
    expect("KCIDB checkouts", [(checkout["id"], checkout["origin"]) for checkout in kcidb["checkouts"]] ==
           [(f"{origin}:{key}", origin) for key in keys], str(kcidb["checkouts"]))
    expect("KCIDB builds", [(build["id"], build["checkout_id"], build["origin"]) for build in kcidb["builds"]] ==
           [(f"{origin}:{key}", f"{origin}:{key}", origin) for key in keys], str(kcidb["builds"]))
    found = kcidb["tests"]
    expect("KCIDB tests", [(test["build_id"], test["path"], test["status"], test["origin"]) for test in found] ==
           [(f"{origin}:{sha256_of(kernel) or 'name-' + hashlib.sha256(kernel.encode()).hexdigest()}", path,
             status, origin) for kernel, path, status, _ in tests], str(found))
    expect("KCIDB test ids", len({test["id"] for test in found}) == len(found) and
           all(test["id"].startswith(test["build_id"] + ".") for test in found), str(found))
    expect("KCIDB start times", all(within(test["start_time"], before, after) for test in found),
           str([test["start_time"] for test in found]))
    expect("KCIDB durations", all(isinstance(test["duration"], (int, float)) for test in found))
    for test, (_, path, _, said) in zip(found, tests):
        expect(f"KCIDB excerpt of {path}", test["log_excerpt"].startswith(said), test["log_excerpt"])


def conforms(*paths):
    """Whether boot-check's results files conform to their schemas, when
    python3-jsonschema is here (ResultsMatchTheirSchemas needs it)."""
    done = subprocess.run([os.path.join(HERE, "conforms")] + list(paths), capture_output=True, text=True)
    if done.returncode == 77:
        return None
    return expect("conforms to the schema", done.returncode == 0, done.stdout + done.stderr)


def read_by_kunit(ktap, kunit, ran):
    parsed = subprocess.run([sys.executable, os.path.join(kunit, "kunit.py"), "parse"], input=ktap,
                            capture_output=True, text=True)
    said = parsed.stdout + parsed.stderr
    expect("kunit.py parse without errors", "[ERROR]" not in said and "Traceback" not in said, said)
    expect(f"kunit.py parse: {ran}", ran in said, said)


def statuses(scratch, kunit):
    """The run's status: FAIL outweighs no verdict, which outweighs OK."""
    for scenes, wanted in ((("ok", "ok"), 0), (("ok", "killed"), 2), (("killed", "fail", "ok"), 1)):
        status, out, err = scratch.run(["-j", "3", "--program", CHECK] + [scratch.kernel(scene)
                                                                         for scene in scenes])
        expect(f"status of {' '.join(scenes)}", status == wanted, f"{status}: {err}")
        expect("stdout empty", out == "", out)


def alone(scratch, kunit):
    """One kernel keeps its one line on stderr; KTAP goes to stdout."""
    for scene, status_wanted, line, ktap in (
            ("ok", 0, OK, [f"# {OK}", f"ok 1 exec-pid-check.{CHECK_ARCH}.ok_bzImage"]),
            ("killed", 2, "boot-check: the check was killed by signal 9",
             ["# the check was killed by signal 9", f"not ok 1 exec-pid-check.{CHECK_ARCH}.killed_bzImage "
              "# ERROR the check was killed by signal 9"])):
        before = now()
        status, out, err = scratch.run(["--program", CHECK, "--ktap", scratch.kernel(scene)])
        after = now()
        expect(f"{scene} alone: status", status == status_wanted, str(status))
        expect(f"{scene} alone: stderr", err == line + "\n", err)
        lines = out.splitlines()
        expect(f"{scene} alone: KTAP", lines[:3] + lines[4:] == ["KTAP version 1", "1..1",
                                                                f"# kernel: {scratch.kernel(scene)}"] + ktap
               and START.fullmatch(lines[3]) and within(lines[3].split(": ", 1)[1], before, after), out)
        if kunit is not None:
            read_by_kunit(out, kunit, "Ran 1 tests: " + ("passed: 1" if status_wanted == 0 else "failed: 1"))


def skipped(scratch, kunit):
    """A Debian kernel the table says is not booted here is a skipped test,
    not fetched; the run still has no verdict for it."""
    not_booted = "debian:bookworm/octeon:mips64el"
    reason = f"{not_booted} is not booted here: qemu has no Cavium Octeon machine"
    before = now()
    status, out, err = scratch.run(["--program", CHECK, "--ktap", scratch.kernel("ok"), not_booted])
    after = now()
    expect("skipped: status", status == 2, f"{status}: {err}")
    ktap = ["KTAP version 1", "1..2", f"# kernel: {scratch.kernel('ok')}", START, f"# {OK}",
            f"ok 1 exec-pid-check.{CHECK_ARCH}.ok_bzImage", f"# kernel: {not_booted}", START, f"# {reason}",
            f"ok 2 exec-pid-check.{CHECK_ARCH}.debian_bookworm_octeon_mips64el # SKIP {reason}"]
    lines = out.splitlines()
    expect("skipped: KTAP", len(lines) == len(ktap) and all(
        line == wanted if isinstance(wanted, str) else wanted.fullmatch(line) and
        within(line.split(": ", 1)[1], before, after) for line, wanted in zip(lines, ktap)), out)
    expect("skipped: the summary", re.search(rf"\n{re.escape(not_booted)} +- +mips64el +SKIP +0\.0 +"
                                             rf"{re.escape(reason)}\n", err), err)
    if kunit is not None:
        read_by_kunit(out, kunit, "Ran 2 tests: passed: 1, skipped: 1")


def verbose(scratch, kunit):
    """--verbose shows qemu's command and the console, then the line."""
    status, out, err = scratch.run(["--verbose", "--program", CHECK, scratch.kernel("ok")])
    lines = err.splitlines()
    expect("verbose status", status == 0, str(status))
    expect("verbose command", lines and re.fullmatch(r"boot-check: running: qemu-system-x86_64 -m 256 .*"
                                                     r"-append 'console=ttyS0 panic=-1'", lines[0]), err)
    expect("verbose console", "[    0.000000] Linux version 6.1.0-59-amd64" in lines, err)
    expect("verbose ends with the line", lines[-1:] == [OK], err)


def sh_zimage(scratch, kunit):
    """sh's zImage, which carries x86's "HdrS" but not its boot flag, is
    no x86 kernel: given with --arch sh4 it boots in the sh4 row's machine,
    with the console on the second serial port."""
    image = os.path.join(scratch.work, "zImage")
    with open(image, "wb") as kernel:
        kernel.write(sh_zimage_header())
    os.symlink(os.path.join(HERE, "stand-in-qemu"), os.path.join(scratch.bin, "qemu-system-sh4"))
    check = os.path.join(scratch.work, "check-sh4")
    with open(check, "wb") as program:
        program.write(tiny_static_program(42))
    status, out, err = scratch.run(["--verbose", "--arch", "sh4", "--program", check, image])
    lines = err.splitlines()
    expect("sh zImage command", lines and re.fullmatch(
        r"boot-check: running: qemu-system-sh4 -m 64 -M r2d -serial null -serial mon:stdio .*"
        r"-append 'console=ttySC1 panic=-1'", lines[0]), err)


def stopped(scratch, kunit):
    """A stop signal ends every boot of the run and the run with status 2."""
    status, out, err = scratch.run(["-j", "2", "--program", CHECK, scratch.kernel("hang"),
                                    scratch.kernel("hang"), scratch.kernel("ok")], send=signal.SIGTERM)
    expect("stopped status", status == 2, str(status))
    expect("stopped line", err == "boot-check: stopped by SIGTERM: qemu ended, nothing left behind\n", err)


def init_exit_ends_qemu(scratch, kunit):
    """qemu that runs on after init's exit is ended once the kernel has
    said so: the verdict and the seconds it took are the boot's, not the
    time limit's."""
    out_json, logs = os.path.join(scratch.work, "r.json"), os.path.join(scratch.work, "logs")
    status, out, err = scratch.run(["-j", "2", "--timeout", "20", "--program", CHECK, "--results-json",
                                    out_json, "--console-log", logs, scratch.kernel("exit-hang"),
                                    scratch.kernel("exit-hang")])
    expect("status", status == 0, f"{status}: {err}")
    with open(out_json) as results:
        entries = json.load(results)["results"]
    expect("verdicts", [entry["verdict"] for entry in entries] == ["pass", "pass"], str(entries))
    expect("seconds below the time limit", all(entry["duration"] < 10 for entry in entries), str(entries))
    with open(os.path.join(logs, sorted(os.listdir(logs))[0])) as log:
        expect("the console after the panic line kept", "Kernel Offset: disabled" in log.read())


def on_a_terminal(scratch, kunit):
    """On a terminal each kernel has a line, redrawn in place until its
    verdict; then the summary."""
    import pty
    leader, follower = pty.openpty()
    environment = dict(os.environ, PLAY="kernel", STAND_IN_RECORD=scratch.work, TMPDIR=scratch.tmp,
                       PATH=scratch.bin + os.pathsep + os.environ["PATH"], TERM="xterm")
    kernels = [scratch.kernel("ok"), scratch.kernel("fail")]
    child = subprocess.Popen([BOOT_CHECK, "-j", "2", "--program", CHECK] + kernels, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=follower, env=environment)
    os.close(follower)
    said = b""
    while True:
        try:
            chunk = os.read(leader, 65536)
        except OSError:
            break
        if not chunk:
            break
        said += chunk
    os.close(leader)
    out, _ = child.communicate(timeout=60)
    text = said.decode().replace("\r\n", "\n")
    expect("terminal status", child.returncode == 1, str(child.returncode))
    expect("terminal stdout empty", out == b"", out)
    expect("lines redrawn in place", "\x1b[2A" in text, repr(text))
    width = max(map(len, kernels))
    for kernel, word in zip(kernels, ("OK", "FAIL")):
        expect(f"{kernel}'s last state", re.search(re.escape(kernel.ljust(width)) + rf"  {word} [0-9.]+ s\n"
                                                  r"(?:.*\n)*?kernel +version", text), repr(text))
    expect("no line per kernel off the progress", "boot-check: " + kernels[0] not in text, repr(text))


def refused(scratch, kunit):
    """What cannot be written is refused before any boot."""
    nowhere = os.path.join(scratch.work, "no", "r.json")
    for arguments, line in (
            (["-j", "0"], "boot-check: argument -j/--jobs: a number of kernels above 0, not '0' "
                          "(see boot-check --help)"),
            (["--results-json", nowhere], f"boot-check: cannot write the results to {nowhere} "
                                          "(see boot-check --help)"),
            (["--results-junit", scratch.work], f"boot-check: cannot write the results to {scratch.work} "
                                                "(see boot-check --help)")):
        status, out, err = scratch.run(arguments + ["--program", CHECK, scratch.kernel("ok")])
        expect(f"{arguments}: status", status == 2, str(status))
        expect(f"{arguments}: stderr", err == line + "\n", err)
        expect(f"{arguments}: no boot", not os.path.exists(os.path.join(scratch.work, "qemu.pid")))


def more_than_select_takes(scratch, kunit):
    """-j 1100: more boots than select() has descriptor numbers for; every
    kernel gets its own verdict, none an internal error. Each boot waits 2 s,
    long enough for a thousand to be under way at once."""
    count = 1100
    status, out, err = scratch.run(["-j", str(count), "--timeout", "2", "--program", CHECK,
                                    "--results-json", os.path.join(scratch.work, "r.json")] +
                                   [scratch.kernel("hang")] * count)
    expect("status", status == 2, str(status))
    expect("no internal error", "internal error" not in err,
           next((line for line in err.splitlines() if "internal error" in line), ""))
    rows = [line for line in err.splitlines() if summary_row(scratch.kernel("hang"), "x86-64", "TIMEOUT",
                                                             "no verdict within 2 s").fullmatch(line)]
    expect("a summary row for each kernel", len(rows) == count, str(len(rows)))
    with open(os.path.join(scratch.work, "r.json")) as results:
        entries = json.load(results)["results"]
    expect("each kernel timed out", [entry["reason"] for entry in entries] ==
           ["no verdict within 2 s"] * count, str(entries[:3]))
    conforms(os.path.join(scratch.work, "r.json"))


def batch_results_whole(scratch, kunit):
    """Results of several kernels replace the files of an earlier run whole,
    with nothing beside them; a FIFO among the consoles is refused first."""
    folder = os.path.join(scratch.work, "out")
    os.mkdir(folder)
    out_json, out_junit = os.path.join(folder, "r.json"), os.path.join(folder, "r.xml")
    for path in (out_json, out_junit):
        with open(path, "w") as earlier:
            earlier.write("an earlier run's\n")
    kernels = [scratch.kernel("ok"), scratch.kernel("fail")]
    logs = os.path.join(folder, "logs")
    status, out, err = scratch.run(["-j", "2", "--program", CHECK, "--results-json", out_json,
                                    "--results-junit", out_junit, "--console-log", logs] + kernels)
    expect("status", status == 1, f"{status}: {err}")
    expect("only the files asked for", sorted(os.listdir(folder)) == ["logs", "r.json", "r.xml"],
           str(os.listdir(folder)))
    with open(out_json) as results:
        expect("JSON replaced", [entry["verdict"] for entry in json.load(results)["results"]] ==
               ["pass", "fail"])
    conforms(out_json)
    expect("JUnit replaced", ElementTree.parse(out_junit).getroot().find("testsuite").get("tests") == "2")
    names = sorted(os.listdir(logs))
    expect("two consoles", len(names) == 2, str(names))
    os.remove(os.path.join(logs, names[1]))
    os.mkfifo(os.path.join(logs, names[1]))
    os.remove(os.path.join(scratch.work, "qemu.pid"))
    status, out, err = scratch.run(["-j", "2", "--program", CHECK, "--results-json", out_json,
                                    "--console-log", logs] + kernels)
    fifo = os.path.join(logs, names[1])
    expect("FIFO: status", status == 2, str(status))
    expect("FIFO: line", err == f"boot-check: cannot keep the console of {kernels[1]} in {fifo}: it is not "
           "a regular file (see boot-check --help)\n", err)
    expect("FIFO: no boot", not os.path.exists(os.path.join(scratch.work, "qemu.pid")))
    expect("FIFO: no results of this run", not os.path.exists(out_json))


def schemas(scratch, kunit):
    """Every outcome, skip included, in files that conform to their
    schemas, checked by python3-jsonschema; a file that does not is told."""
    probe = subprocess.run([sys.executable, "-c", "import jsonschema"], capture_output=True)
    if probe.returncode != 0:
        print("skipped: python3-jsonschema is not installed (apt-get install python3-jsonschema)")
        sys.exit(77)
    out_json, out_kcidb = os.path.join(scratch.work, "r.json"), os.path.join(scratch.work, "k.json")
    not_booted = "debian:bookworm/octeon:mips64el"
    # A console whose last lines are more than a KCIDB log excerpt holds.
    shutil.copy(scratch.kernel("ok"), scratch.kernel("console"))
    long_console = ("x" * 500 + "\n") * 70 + OK + "\n"
    kernels = [scratch.kernel(scene) for scene in ("ok", "fail", "hang")] + [CHECK, "none", not_booted,
                                                                            scratch.kernel("console")]
    before = now()
    status, out, err = scratch.run(["-j", "7", "--timeout", "2", "--program", CHECK, "--ktap",
                                    "--results-json", out_json, "--results-kcidb", out_kcidb,
                                    "--origin", "schema_check", "--console-log",
                                    os.path.join(scratch.work, "logs")] + kernels,
                                   scene_settings={"CONSOLE": long_console})
    after = now()
    expect("status", status == 1, f"{status}: {err}")
    with open(out_json) as results:
        entries = json.load(results)["results"]
    expect("verdicts", [entry["verdict"] for entry in entries] ==
           ["pass", "fail", "timeout", "error", "error", "skip", "pass"],
           str([entry["verdict"] for entry in entries]))
    expect("the skipped kernel's path", entries[5]["test_path"] == f"exec-pid-check.{CHECK_ARCH}.debian_bookworm_"
           "octeon_mips64el", entries[5]["test_path"])
    expect("KTAP skips it", f"ok 6 {entries[5]['test_path']} # SKIP {not_booted} is not booted here: "
           in out, out)
    with open(out_kcidb) as report:
        kcidb = json.load(report)
    not_a_kernel = f"{CHECK} is not a kernel image this script knows"
    check_kcidb(kcidb, "schema_check", [
        (kernels[0], entries[0]["test_path"], "PASS", OK), (kernels[1], entries[1]["test_path"], "FAIL", FAIL),
        (kernels[2], entries[2]["test_path"], "ERROR", "no verdict within 2 s"),
        (CHECK, entries[3]["test_path"], "ERROR", not_a_kernel),
        ("none", entries[4]["test_path"], "ERROR", "cannot read the kernel none"),
        (not_booted, entries[5]["test_path"], "SKIP", f"{not_booted} is not booted here"),
        (kernels[6], entries[6]["test_path"], "PASS", OK)], before, after)
    excerpt = kcidb["tests"][6]["log_excerpt"]
    expect("a long console cut to the excerpt's most", len(excerpt) == 16384 and
           excerpt.startswith(OK + "\n\nx") and excerpt.endswith("] Kernel Offset: disabled\n"),
           f"{len(excerpt)}: {excerpt[:80]!r}...{excerpt[-80:]!r}")
    expect("JSON and KCIDB conform", conforms(out_json, out_kcidb))
    # What the check is worth: a result that breaks a rule of each schema.
    entries[0]["verdict"], kcidb["tests"][0]["path"] = "passed", "exec-pid-check/i386"
    broken_json, broken_kcidb = os.path.join(scratch.work, "broken.json"), os.path.join(scratch.work, "bk.json")
    with open(broken_json, "w") as broken:
        json.dump({"version": {"major": 2, "minor": 0}, "results": entries}, broken)
    with open(broken_kcidb, "w") as broken:
        json.dump(kcidb, broken)
    done = subprocess.run([os.path.join(HERE, "conforms"), broken_json, broken_kcidb], capture_output=True,
                          text=True)
    expect("broken files told", done.returncode == 1 and done.stdout ==
           f"{broken_json}: results at /results/0/verdict: 'passed' is not one of "
           "['pass', 'fail', 'error', 'timeout', 'skip']\n"
           f"{broken_kcidb}: kcidb at /tests/0/path: 'exec-pid-check/i386' does not match "
           "'^([a-zA-Z0-9_-]+(\\\\.[a-zA-Z0-9_-]+)*)?$'\n", done.stdout)


def real_check(scratch, kunit):
    """The check itself as init (the stand-in kernel runs it): its OK and,
    given 5, its FAIL; the check given as the kernel is no kernel."""
    out_json, out_kcidb = os.path.join(scratch.work, "r.json"), os.path.join(scratch.work, "k.json")
    real = os.path.join(scratch.work, "real.bzImage")
    shutil.copy(scratch.kernel("ok"), real)
    found = {}
    for arguments in ([real, CHECK], [real, "--", "5"]):
        shutil.rmtree(os.path.join(scratch.work, "initramfs"), ignore_errors=True)
        before = now()
        status, out, err = scratch.run(["--program", CHECK, "--results-json", out_json,
                                        "--results-kcidb", out_kcidb, "--origin", "real_check"] + arguments)
        after = now()
        with open(out_json) as results, open(out_kcidb) as report:
            entries, kcidb = json.load(results)["results"], json.load(report)
        conforms(out_json, out_kcidb)
        for entry, test in zip(entries, kcidb["tests"]):
            found.setdefault((entry["verdict"], test["status"]), []).append((entry, test, before, after))
    with open(os.path.join(scratch.work, "init.pid")) as pid:
        init = pid.read().strip()
    path = f"exec-pid-check.{CHECK_ARCH}.real_bzImage"
    for verdict, status, line, test_path in (
            ("pass", "PASS", re.compile(r"OK: Fork PID ([0-9]+) == Exec PID \1"), path),
            ("fail", "FAIL", re.compile(rf"FAIL: Fork PID 5 != Exec PID {init}"), path),
            ("error", "ERROR", re.compile(re.escape(f"{CHECK} is not a kernel image this script knows") + ".*"),
             f"exec-pid-check.{CHECK_ARCH}." + os.path.basename(CHECK).replace(".", "_"))):
        runs = found.get((verdict, status), [])
        expect(f"{verdict} as {status}", len(runs) == 1, str(found.keys()))
        for entry, test, before, after in runs:
            said = entry["line"] if verdict != "error" else entry["reason"]
            expect(f"{verdict}: the line", line.fullmatch(said or ""), str(said))
            expect(f"{verdict}: the path", entry["test_path"] == test["path"] == test_path, test["path"])
            expect(f"{verdict}: the excerpt", test["log_excerpt"].split("\n")[0] == said, test["log_excerpt"])
            expect(f"{verdict}: start time", parse_time(entry["start_time"]) == parse_time(test["start_time"])
                   and within(test["start_time"], before, after), test["start_time"])


def kernel_cache():
    """boot-check's kernel cache, by its own rule."""
    return cache_folder()


def kunit_folder(cache):
    """tools/testing/kunit of Debian's linux-source-6.1, unpacked in cache
    (../kernels/linux_source.py); None, with the reason printed, when it
    cannot be had."""
    try:
        tree = linux_source(cache)
    except Unavailable as reason:
        print(f"skipped: the kernel's KTAP parser: {reason}")
        return None
    return os.path.join(tree, "tools", "testing", "kunit")


CASES = {"OneOfEachOutcome": mixed, "StatusOfTheRun": statuses, "OneKernelAlone": alone,
         "VerboseShowsQemuAndConsole": verbose, "StopSignalEndsEveryBoot": stopped,
         "RefusedBeforeAnyBoot": refused, "ProgressOnATerminal": on_a_terminal,
         "KtapReadByTheKernelsParser": None, "MoreBootsThanSelectTakes": more_than_select_takes,
         "BatchResultsWrittenWhole": batch_results_whole, "ResultsMatchTheirSchemas": schemas,
         "RealCheckResultsMapped": real_check, "NotBootedHereIsSkipped": skipped,
         "InitExitEndsQemu": init_exit_ends_qemu, "ShZimageIsNoX86Kernel": sh_zimage}

if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in CASES:
        print(f"usage: runs.py {'|'.join(CASES)} CHECK")
        sys.exit(1)
    name, CHECK = sys.argv[1], os.path.abspath(sys.argv[2])
    CHECK_ARCH = elf_arch(CHECK)
    kunit = None
    if name == "KtapReadByTheKernelsParser":
        try:
            os.makedirs(kernel_cache(), exist_ok=True)
        except OSError as error:
            print(f"skipped: cannot make the kernel cache {kernel_cache()}: {error.strerror}")
            sys.exit(77)
        kunit = kunit_folder(kernel_cache())
        if kunit is None:
            sys.exit(77)
    scratch = Scratch()
    try:
        if name == "KtapReadByTheKernelsParser":
            mixed(scratch, kunit)
            alone(scratch, kunit)
            skipped(scratch, kunit)
        else:
            CASES[name](scratch, None)
        scratch.leftovers()
    finally:
        scratch.close()
    sys.exit(finish(name))
