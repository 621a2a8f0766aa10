#!/usr/bin/env python3
"""boot-check over several kernels, with the stand-in emulator as
qemu-system-x86_64 playing each kernel's scene from its file name: the
run's status, its lines, its KTAP, JSON and JUnit results and consoles,
and that nothing is left behind.

usage: runs.py CASE CHECK
CASE is one of the names in CASES; CHECK a static exec-pid-check (only
its bytes go into the initramfs, which the stand-in never runs).
KtapReadByTheKernelsParser
reads the KTAP with the kernel's own parser, kunit.py, of Debian's
linux-source-6.1 unpacked once into the kernel cache that boot-check uses.
Exit status: 0 as expected, 1 not, 77 skipped (the reason on stdout).
"""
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
                                         stand_ins_left)

BOOT_CHECK = os.path.join(HERE, "..", "..", "scripts", "boot-check")
OK, FAIL = "OK: Fork PID 79 == Exec PID 79", "FAIL: Fork PID 5 != Exec PID 1"
VERSION = "6.1.0-59-amd64"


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

    def run(self, arguments, send=None):
        environment = dict(os.environ, PLAY="kernel", STAND_IN_RECORD=self.work, TMPDIR=self.tmp,
                           PATH=self.bin + os.pathsep + os.environ["PATH"])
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
    logs = os.path.join(scratch.work, "logs")
    kernels = [scratch.kernel(scene) for scene in ("ok", "fail", "hang", "none")]
    status, out, err = scratch.run(["-j", "2", "--timeout", "2", "--program", CHECK, "--ktap",
                                    "--results-json", out_json, "--results-junit", out_junit,
                                    "--console-log", logs] + kernels)
    missing = f"cannot read the kernel {kernels[3]}: No such file or directory"
    expect("status", status == 1, str(status))
    expect("KTAP", out == "".join(line + "\n" for line in [
        "KTAP version 1", "1..4", f"# {OK}", f"ok 1 {kernels[0]}", f"# {FAIL}", f"not ok 2 {kernels[1]}",
        "# no verdict within 2 s", f"not ok 3 {kernels[2]} # TIMEOUT", f"# {missing}",
        f"not ok 4 {kernels[3]} # ERROR {missing}"]), out)
    told = sorted(err.splitlines()[:4])
    for kernel, word in zip(kernels, ("OK", "FAIL", "TIMEOUT", "ERROR")):
        expect(f"the line of {kernel}", any(re.fullmatch(rf"boot-check: {re.escape(kernel)}: {word} "
                                                         r"[0-9.]+ s: .+", line) for line in told), err)
    check_summary(err, [summary_row(kernels[0], "x86-64", "OK", OK),
                        summary_row(kernels[1], "x86-64", "FAIL", FAIL),
                        summary_row(kernels[2], "x86-64", "TIMEOUT", "no verdict within 2 s"),
                        summary_row(kernels[3], "-", "ERROR", missing, "-")])
    with open(out_json) as results:
        entries = json.load(results)["results"]
    expect("JSON kernels", [entry["kernel"] for entry in entries] == kernels)
    expect("JSON verdicts", [(entry["verdict"], entry["status"]) for entry in entries] ==
           [("pass", 0), ("fail", 1), ("error", 2), ("error", 2)], str(entries))
    expect("JSON lines", [entry["line"] for entry in entries] == [OK, FAIL, None, None])
    expect("JSON reasons", [entry["reason"] for entry in entries] ==
           [None, None, "no verdict within 2 s", missing])
    expect("JSON versions", [entry["kernel_version"] for entry in entries] == [VERSION] * 3 + [None])
    expect("JSON arch", [entry["arch"] for entry in entries] == ["x86-64"] * 3 + [None])
    expect("JSON program", all(entry["program"] == CHECK for entry in entries[:3]))
    suite = ElementTree.parse(out_junit).getroot().find("testsuite")
    expect("JUnit counts", (suite.get("tests"), suite.get("failures"), suite.get("errors")) == ("4", "1", "2"))
    cases = suite.findall("testcase")
    expect("JUnit names", [case.get("name") for case in cases] == kernels)
    expect("JUnit pass", list(cases[0]) and [child.tag for child in cases[0]] == ["system-out"])
    expect("JUnit failure", cases[1].find("failure") is not None and
           cases[1].find("failure").get("message") == FAIL)
    expect("JUnit timeout", cases[2].find("error") is not None and cases[2].find("error").get("type") == "TIMEOUT")
    expect("JUnit error", cases[3].find("error") is not None and cases[3].find("error").get("message") == missing)
    expect("JUnit console tail", "Attempted to kill init!" in cases[0].find("system-out").text)
    names = sorted(os.listdir(logs))
    expect("console logs", len(names) == 4 and all(name.startswith(f"{number}-")
                                                   for number, name in zip(range(1, 5), names)), str(names))
    with open(os.path.join(logs, names[1])) as log:
        expect("console of fail", FAIL in log.read())
    if kunit is not None:
        read_by_kunit(out, kunit, "Ran 4 tests: passed: 1, failed: 3")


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
            ("ok", 0, OK, f"# {OK}\nok 1 {scratch.kernel('ok')}\n"),
            ("killed", 2, "boot-check: the check was killed by signal 9",
             f"# the check was killed by signal 9\nnot ok 1 {scratch.kernel('killed')} # ERROR the check "
             "was killed by signal 9\n")):
        status, out, err = scratch.run(["--program", CHECK, "--ktap", scratch.kernel(scene)])
        expect(f"{scene} alone: status", status == status_wanted, str(status))
        expect(f"{scene} alone: stderr", err == line + "\n", err)
        expect(f"{scene} alone: KTAP", out == "KTAP version 1\n1..1\n" + ktap, out)
        if kunit is not None:
            read_by_kunit(out, kunit, "Ran 1 tests: " + ("passed: 1" if status_wanted == 0 else "failed: 1"))


def verbose(scratch, kunit):
    """--verbose shows qemu's command and the console, then the line."""
    status, out, err = scratch.run(["--verbose", "--program", CHECK, scratch.kernel("ok")])
    lines = err.splitlines()
    expect("verbose status", status == 0, str(status))
    expect("verbose command", lines and re.fullmatch(r"boot-check: running: qemu-system-x86_64 -m 256 .*"
                                                     r"-append 'console=ttyS0 panic=-1'", lines[0]), err)
    expect("verbose console", "[    0.000000] Linux version 6.1.0-59-amd64" in lines, err)
    expect("verbose ends with the line", lines[-1:] == [OK], err)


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
    expect("seconds below the time limit", all(entry["seconds"] < 10 for entry in entries), str(entries))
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
         "BatchResultsWrittenWhole": batch_results_whole, "InitExitEndsQemu": init_exit_ends_qemu}

if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in CASES:
        print(f"usage: runs.py {'|'.join(CASES)} CHECK")
        sys.exit(1)
    name, CHECK = sys.argv[1], os.path.abspath(sys.argv[2])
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
        else:
            CASES[name](scratch, None)
        scratch.leftovers()
    finally:
        scratch.close()
    sys.exit(finish(name))
