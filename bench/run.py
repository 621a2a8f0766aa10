#!/usr/bin/env python3
"""Benchmark of exec-pid-check: times whole checks as processes with hyperfine.

Builds each x86 variant with its preset, then times, side by side in one
run, each variant, its do-nothing twin (the same fork, exec of itself and
wait, linked the same way), the platform floor of each x86 architecture (the
same fork, exec and wait made with raw system calls and no C library), each
foreign static variant emulated by qemu-user through a binfmt_misc handler,
and the same check written as a POSIX shell script and as a Python script.
The commands are timed in several rounds in rotating order, so that a noisy
moment of a shared machine falls on all of them; the table gives medians
over all rounds.

usage: python3 bench/run.py [--rounds N] [--runs N] [--warmup N] [--no-build] [--no-foreign]

Rounds and runs are at least 1, warm-up runs at least 0; the spread needs
two timed runs of each command in all. Without --no-build the presets are
configured and built with cmake; with it, every build folder it times must
hold the program, its twin, the floor and tree_usage already.

Exit status: 0 the table was printed, whether the targets were met or
missed (it says which); 1 a command is not a passing check here, or failed
under hyperfine; 2 bad usage, a missing tool or build, no way to run the
emulated variants (--no-foreign leaves them out), or an interrupted run.
"""
import argparse
import json
import re
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Each x86 architecture's variants; its floor is built in the first one's folder.
NATIVE = {"i386": ["i386", "i386-static", "i386-musl"],
          "x86-64": ["x86-64", "x86-64-static", "x86-64-musl"]}
# Foreign static variants and the qemu-user name of their architecture.
FOREIGN = {"aarch64-static": "aarch64", "armhf-static": "arm", "riscv64-static": "riscv64",
           "ppc64le-static": "ppc64le", "s390x-static": "s390x", "mips64el-static": "mips64el"}
INSIDE_NAMESPACE = "EXEC_PID_CHECK_BENCH_IN_NAMESPACE"
BINFMT_MISC = "/proc/sys/fs/binfmt_misc"
# The project's budget for the build users drop into a bare root (README).
MUSL_OVER_STATIC_AT_MOST = 0.70
MUSL_OVER_FLOOR_AT_MOST = 1.20
MUSL_SIZE_UNDER = 64 * 1024


class Interrupted(Exception):
    pass


def interrupt(number, frame):
    raise Interrupted(signal.Signals(number).name)


def fail(message, status=2):
    print(f"bench: {message}", file=sys.stderr)
    sys.exit(status)


def run(command):
    """The status, output and errors of command; an interruption ends the
    command's whole process group, which is its own."""
    try:
        child = subprocess.Popen(command, cwd=ROOT, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, errors="replace", start_new_session=True)
    except OSError as error:
        fail(f"cannot run {command[0]}: {error.strerror}")
    try:
        output, errors = child.communicate()
    except BaseException:
        os.killpg(child.pid, signal.SIGTERM)
        child.wait()
        raise
    return child.returncode, output, errors


def build(preset):
    for step in (["cmake", "--preset", preset], ["cmake", "--build", "--preset", preset]):
        status, _, _ = run(step)
        if status != 0:
            print(f"bench: {preset} did not build, left out: '{' '.join(step)}' ended with status {status}",
                  file=sys.stderr)
            return False
    return True


def available(presets, no_build):
    if no_build:
        return [preset for preset in presets if os.path.exists(f"{ROOT}/build/{preset}/exec-pid-check")]
    if shutil.which("cmake") is None:
        fail("cmake is not on PATH, which the builds need (or --no-build)")
    return [preset for preset in presets if build(preset)]


def python_interpreter():
    # A version manager's shim is a script of its own and would be timed too.
    for candidate in ("/usr/bin/python3", shutil.which("python3")):
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    fail("no python3 found for the Python alternative")


def commands(native, foreign):
    """Rows of (label, twin's label or None, command)."""
    rows = []
    for architecture, presets in native.items():
        for preset in presets:
            rows.append((preset, f"{preset} twin", f"build/{preset}/exec-pid-check"))
            rows.append((f"{preset} twin", None, f"build/{preset}/bench/exec-pid-check-twin"))
        rows.append((f"{architecture} floor (no C library)", None, f"build/{architecture}/bench/floor"))
    for preset in foreign:
        rows.append((f"{preset} (emulated)", None, f"build/{preset}/exec-pid-check"))
    rows.append(("POSIX sh script", None, "bench/alternatives/check.sh"))
    rows.append(("Python script", None, f"{python_interpreter()} bench/alternatives/check.py"))
    return rows


def check_once(label, command):
    for word in command.split():
        if not os.path.exists(os.path.join(ROOT, word)):
            fail(f"{word} is missing: build it (run without --no-build)")
    status, output, errors = run(command.split())
    # A twin or a floor writes nothing; every check writes its OK line.
    silent = label.endswith(" twin") or " floor " in label
    good_stderr = not errors if silent else errors.startswith("OK: ")
    if status != 0 or output or not good_stderr:
        fail(f"{label} ({command}) is not a passing check here: status {status}, stderr {errors!r}", 1)


def tree_usage(tool, command, samples=15):
    """Medians of peak RSS (KiB) and page faults of one whole check."""
    rss, faults = [], []
    for _ in range(samples):
        status, output, _ = run([tool] + command.split())
        try:
            peak, taken = map(int, output.split())
        except ValueError:
            fail(f"{tool} gave no usage for {command}: status {status}, output {output!r}")
        rss.append(peak)
        faults.append(taken)
    return statistics.median(rss), statistics.median(faults)


def time_rounds(rows, rounds, runs, warmup):
    times = {label: [] for label, _, _ in rows}
    with tempfile.TemporaryDirectory() as scratch:
        export = os.path.join(scratch, "round.json")
        for round_number in range(rounds):
            shift = round_number % len(rows)
            order = rows[shift:] + rows[:shift]
            hyperfine = ["hyperfine", "-N", "--style", "none", "--warmup", str(warmup),
                         "--runs", str(runs), "--export-json", export]
            for label, _, command in order:
                hyperfine += ["--command-name", label, command]
            status, _, errors = run(hyperfine)
            if status != 0:
                last = errors.strip().splitlines()[-1:] or [f"status {status}"]
                fail(f"hyperfine failed: {last[0]}", 1)
            try:
                with open(export) as results:
                    for result in json.load(results)["results"]:
                        times[result["command"]] += result["times"]
            except (OSError, ValueError, KeyError, TypeError) as error:
                fail(f"hyperfine wrote no results that can be read: {error}")
            print(f"bench: round {round_number + 1} of {rounds} done", file=sys.stderr)
    return times


def registration(qemu_name):
    """Debian's handler for qemu_name as a binfmt_misc registration line, with
    P (argument 0 kept, which the check needs) and F (emulator opened now)."""
    fields = {}
    with open(f"/usr/share/binfmts/qemu-{qemu_name}") as definition:
        for line in definition:
            key, _, value = line.strip().partition(" ")
            fields[key] = value
    return (f":bench-{qemu_name}:M:{fields.get('offset', '0')}:{fields['magic']}:{fields['mask']}:"
            f"{fields['interpreter']}:PF")


def run_inside_namespace_with_handlers(foreign):
    """Foreign programs need a binfmt_misc handler for the launcher's own
    exec: run this script again, on the builds made, in a user and mount
    namespace of its own (Linux 6.7 or later) whose private binfmt_misc has
    one."""
    if os.environ.get(INSIDE_NAMESPACE):
        for preset in foreign:
            try:
                with open(f"{BINFMT_MISC}/register", "w") as register:
                    register.write(registration(FOREIGN[preset]))
            except (OSError, KeyError) as error:
                fail(f"cannot register the qemu-user handler for {preset}: {error}; or --no-foreign")
        return
    for qemu_name in (FOREIGN[preset] for preset in foreign):
        if not os.path.exists(f"/usr/share/binfmts/qemu-{qemu_name}"):
            fail(f"no qemu-user handler for {qemu_name}: apt-get install qemu-user-static, or --no-foreign")
    if shutil.which("unshare") is None:
        fail("unshare is not on PATH, which the emulated variants need (or --no-foreign)")
    inner = (f'mount -t binfmt_misc binfmt_misc {BINFMT_MISC} 2>/dev/null || {{ echo "bench: cannot mount a '
             f'private binfmt_misc (Linux 6.7 or later is needed); or --no-foreign" >&2; exit 2; }}; exec "$0" "$@"')
    os.environ[INSIDE_NAMESPACE] = "1"
    os.execvp("unshare", ["unshare", "--user", "--map-root-user", "--mount", "sh", "-c", inner,
                          sys.executable] + sys.argv + ["--no-build"])


def machine():
    model = "unknown processor"
    with open("/proc/cpuinfo") as cpuinfo:
        for line in cpuinfo:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return f"{model}, {os.cpu_count()} cores, Linux {os.uname().release}"


def verdict(ratio, limit):
    return "met" if ratio <= limit else "missed"


def count(least):
    def parse(text):
        if not re.fullmatch(r"[0-9]{1,9}", text) or int(text) < least:
            raise argparse.ArgumentTypeError(f"'{text}' is not a whole number of at least {least}")
        return int(text)
    return parse


class Parser(argparse.ArgumentParser):
    def error(self, message):
        fail(f"{message} (usage: python3 bench/run.py [--rounds N] [--runs N] [--warmup N] "
             "[--no-build] [--no-foreign])")


def spread(values):
    if len(values) < 2:
        return "one run only"
    quartiles = statistics.quantiles(values, n=4)
    return f"{quartiles[0] * 1000:.3f}-{quartiles[2] * 1000:.3f} ms"


def main():
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, interrupt)
    parser = Parser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter,
                    usage=argparse.SUPPRESS)
    parser.add_argument("--rounds", type=count(1), default=5, metavar="N",
                        help="rounds of timing, each in a new order (default: 5)")
    parser.add_argument("--runs", type=count(1), default=200, metavar="N",
                        help="timed runs of each command in each round (default: 200)")
    parser.add_argument("--warmup", type=count(0), default=20, metavar="N",
                        help="untimed runs of each command before each round's (default: 20)")
    parser.add_argument("--no-build", action="store_true", help="use the builds already there")
    parser.add_argument("--no-foreign", action="store_true", help="leave out the emulated foreign variants")
    options = parser.parse_args()

    if shutil.which("hyperfine") is None:
        fail("hyperfine is not installed: apt-get install hyperfine (or run scripts/setup.sh --all)")
    native = {architecture: available(presets, options.no_build) for architecture, presets in NATIVE.items()}
    if "i386" not in native["i386"]:
        fail("the i386 build is needed as the reference")
    native = {architecture: presets for architecture, presets in native.items()
              if architecture in presets}
    foreign = [] if options.no_foreign else available(FOREIGN, options.no_build)
    if foreign:
        run_inside_namespace_with_handlers(foreign)
    # The tool's own image is what a forked child holds until it execs: the
    # musl build's is the smallest, below every check's.
    usage_tool = next((tool for tool in (f"{ROOT}/build/{preset}/bench/tree_usage"
                                         for preset in ("i386-musl", "i386"))
                       if os.access(tool, os.X_OK)), None)
    if usage_tool is None:
        fail("build/i386/bench/tree_usage is missing: build it (run without --no-build)")

    rows = commands(native, foreign)
    for label, _, command in rows:
        check_once(label, command)
    times = time_rounds(rows, options.rounds, options.runs, options.warmup)
    medians = {label: statistics.median(values) for label, values in times.items()}

    print(f"Machine: {machine()}")
    print(f"{options.rounds} rounds x {options.runs} runs of each command after {options.warmup} warm-up runs, "
          "rotating order; times per whole check (both processes)\n")
    header = ("command", "median", "spread (p25-p75)", "vs twin", "vs i386", "page faults", "peak RSS")
    print("| " + " | ".join(header) + " |")
    print("|" + "|".join("---" for _ in header) + "|")
    for label, twin, command in rows:
        vs_twin = f"{medians[label] / medians[twin]:.3f}" if twin else ""
        rss, faults = tree_usage(usage_tool, command)
        print(f"| {label} | {medians[label] * 1000:.3f} ms | {spread(times[label])} "
              f"| {vs_twin} | {medians[label] / medians['i386']:.3f} | {faults:.0f} "
              f"| {f'{rss:.0f} KiB' if rss else 'none recorded'} |")

    print("\n(none recorded: the kernel's maxrss stays 0 for processes this small)")
    over_twin = medians["i386"] / medians["i386 twin"] - 1
    print(f"i386 over its twin: {over_twin * 100:+.1f}% (target: within 5%): {verdict(over_twin, 0.05)}")
    for architecture, presets in native.items():
        musl, static, floor = f"{architecture}-musl", f"{architecture}-static", f"{architecture} floor (no C library)"
        if static in presets:
            ratio = medians[static] / medians[architecture]
            print(f"{static} / {architecture}: {ratio:.3f}")
        if musl not in presets:
            continue
        size = os.path.getsize(f"{ROOT}/build/{musl}/exec-pid-check")
        print(f"{musl} size: {size} bytes (target: under {MUSL_SIZE_UNDER}): "
              f"{'met' if size < MUSL_SIZE_UNDER else 'missed'}")
        if static in presets:
            ratio = medians[musl] / medians[static]
            print(f"{musl} / {static}: {ratio:.3f} (target: at most {MUSL_OVER_STATIC_AT_MOST:.2f}): "
                  f"{verdict(ratio, MUSL_OVER_STATIC_AT_MOST)}")
        ratio = medians[musl] / medians[floor]
        print(f"{musl} / floor: {ratio:.3f} (target: at most {MUSL_OVER_FLOOR_AT_MOST:.2f}): "
              f"{verdict(ratio, MUSL_OVER_FLOOR_AT_MOST)}")


if __name__ == "__main__":
    try:
        main()
    except Interrupted as signal_name:
        fail(f"interrupted by {signal_name}")
