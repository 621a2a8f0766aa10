#!/usr/bin/env python3
"""Benchmark of exec-pid-check: times whole checks as processes, side by side.

Builds each native variant (the rows of architectures.json that the build
machine runs itself: dynamic, static and musl) and the static variant of
every other row that gives a verdict under qemu-user, then times in one run, interleaved in rounds: each variant;
its do-nothing twin (the same fork, exec of itself and wait, linked the
same way, and nothing else); the fair floor of each native architecture (the
check's whole work made with raw system calls and no C library); the vfork
floor (the same, started with vfork: the limit of starting a check); and each
foreign static variant emulated by qemu-user through a binfmt_misc handler.

The main figures come from bench/driver, which starts N checks back to back
with posix_spawn and times them as a whole: each round times every command
in a new order, and the table gives medians over the rounds, each variant's
as a ratio to its architecture's fair floor in the same round. Beside them:
system calls of one check (strace -f -c), page faults per check (the
driver's getrusage of its waited-for children), the file's size, and one
pass of hyperfine -N over the native commands and the same check written as
a POSIX shell script and as a Python script, for comparison with hyperfine's
figures elsewhere (hyperfine adds its own cost to every run).

usage: python3 bench/run.py [--rounds N] [--checks N] [--runs N] [--warmup N] [--no-build] [--no-foreign]

Pin it to two CPUs that nothing else uses (taskset -c 12,13 python3
bench/run.py); the table says which it ran on. Rounds, checks and runs are
at least 1, warm-up runs at least 0. Without --no-build the presets are
configured and built with cmake; with it, every build folder it times must
hold the program, its twin, and for a native architecture's dynamic variant
the floors and the driver already.

Exit status: 0 the table was printed, whether the targets were met or
missed (it says which); 1 a command is not a passing check here, or failed
under the driver or hyperfine; 2 bad usage, a missing tool or build, no way
to run the emulated variants (--no-foreign leaves them out), or an
interrupted run.
"""
import argparse
import json
import math
import re
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The table's module is read from the source tree, which is left as it was.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import architectures  # noqa: E402

INSIDE_NAMESPACE = "EXEC_PID_CHECK_BENCH_IN_NAMESPACE"
BINFMT_MISC = "/proc/sys/fs/binfmt_misc"
# Targets, as ratios to the fair floor of the same architecture in the same round.
MUSL_OVER_FLOOR_AT_MOST = 1.12
STATIC_OVER_FLOOR_AT_MOST = 1.85
# The project's budget (README): the reference within 5% of its twin, and
# for the build users drop into a bare root, a ratio to static glibc.
REFERENCE_OVER_TWIN_AT_MOST = 1.05
MUSL_OVER_STATIC_AT_MOST = 0.70
MUSL_SIZE_UNDER = 64 * 1024
# An emulated check costs tens of native ones: fewer of them make a round.
EMULATED_CHECKS_DIVISOR = 20
# The program built without one of its link levers (CMakeLists.txt), by
# kind of variant: the file's suffix and what the row is called.
LEVERS = {"dynamic": [("now", "without -z now")],
          "static": [("layout", "without -z noseparate-code -z norelro")],
          "musl": [("layout", "without -z noseparate-code -z norelro"),
                   ("start-files", "with gcc's crtbegin and crtend")]}
USAGE = ("usage: python3 bench/run.py [--rounds N] [--checks N] [--runs N] [--warmup N] "
         "[--no-build] [--no-foreign]")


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


def table_variants():
    """The native architectures with their variants, the foreign static
    variants with their qemu-user names, the reference variant, and each
    variant's kind."""
    try:
        table = architectures.load()
        native, foreign, kinds = {}, {}, {}
        for name, row, kind in architectures.variants(table):
            kinds[name] = kind
            if row["native"]:
                native.setdefault(row["name"], []).append(name)
            elif kind == "static" and "static" not in row.get("no_verdict", {}):
                foreign[name] = row["qemu_user"]
        reference = table["roles"]["bench_reference"]
        architectures.variant(table, reference)
    except (architectures.TableError, KeyError, TypeError) as error:
        fail(f"architectures.json: {error}")
    return native, foreign, reference, kinds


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


class Row:
    """One command: kind is check, twin, floor, vfork floor, emulated or
    script; floor is the label of the fair floor it is a ratio to."""
    def __init__(self, label, kind, command, floor=None):
        self.label, self.kind, self.command, self.floor = label, kind, command, floor
        self.times, self.ratios, self.faults = [], [], []
        self.hyperfine, self.calls = None, None


def commands(native, foreign, reference_architecture, kinds):
    rows = []
    for architecture, presets in native.items():
        floor = f"{architecture} fair floor"
        for preset in presets:
            rows.append(Row(preset, "check", f"build/{preset}/exec-pid-check", floor))
            for suffix, label in LEVERS[kinds[preset]]:
                rows.append(Row(f"{preset} {label}", "check", f"build/{preset}/bench/exec-pid-check-without-{suffix}",
                                floor))
            rows.append(Row(f"{preset} twin", "twin", f"build/{preset}/bench/exec-pid-check-twin", floor))
        rows.append(Row(floor, "floor", f"build/{architecture}/bench/floor", floor))
        rows.append(Row(f"{architecture} vfork floor", "vfork floor", f"build/{architecture}/bench/vfork-floor",
                        floor))
    for preset in foreign:
        rows.append(Row(f"{preset} (emulated)", "emulated", f"build/{preset}/exec-pid-check",
                        f"{reference_architecture} fair floor"))
    rows.append(Row("POSIX sh script", "script", "bench/alternatives/check.sh"))
    rows.append(Row("Python script", "script", f"{python_interpreter()} bench/alternatives/check.py"))
    return rows


def check_once(row):
    for word in row.command.split():
        if not os.path.exists(os.path.join(ROOT, word)):
            fail(f"{word} is missing: build it (run without --no-build)")
    status, output, errors = run(row.command.split())
    # A twin writes nothing; every check and floor writes its OK line.
    good_stderr = not errors if row.kind == "twin" else errors.startswith("OK: ")
    if status != 0 or output or not good_stderr:
        fail(f"{row.label} ({row.command}) is not a passing check here: status {status}, stderr {errors!r}", 1)


def drive(driver, rows, checks):
    """One driver run over rows in order: each row's time (s) and faults per check."""
    status, output, errors = run([driver, str(checks)] + [os.path.join(ROOT, row.command) for row in rows])
    if status != 0:
        last = errors.strip().splitlines()[-1:] or [f"status {status}"]
        fail(f"the driver failed: {last[0]}", 1 if status == 1 else 2)
    lines = output.splitlines()
    if len(lines) != len(rows):
        fail(f"the driver gave {len(lines)} results for {len(rows)} commands")
    for row, line in zip(rows, lines):
        try:
            _, nanoseconds, faults = line.rsplit(" ", 2)
            row.times.append(int(nanoseconds) / checks / 1e9)
            row.faults.append(int(faults) / checks)
        except ValueError:
            fail(f"the driver gave a result that cannot be read: {line!r}")


def time_rounds(driver, rows, rounds, checks):
    """Each round runs every command's checks, the order rotating from round
    to round, then records each row's ratio to its floor in that round."""
    timed = [row for row in rows if row.kind != "script"]
    native = [row for row in timed if row.kind != "emulated"]
    emulated = [row for row in timed if row.kind == "emulated"]
    by_label = {row.label: row for row in timed}
    for round_number in range(rounds):
        for group, count in ((native, checks), (emulated, max(1, checks // EMULATED_CHECKS_DIVISOR))):
            if group:
                shift = round_number % len(group)
                drive(driver, group[shift:] + group[:shift], count)
        for row in timed:
            row.ratios.append(row.times[-1] / by_label[row.floor].times[-1])
        print(f"bench: round {round_number + 1} of {rounds} done", file=sys.stderr)


def time_hyperfine(rows, runs, warmup):
    chosen = [row for row in rows if row.kind != "emulated"]
    with tempfile.TemporaryDirectory() as scratch:
        export = os.path.join(scratch, "hyperfine.json")
        hyperfine = ["hyperfine", "-N", "--style", "none", "--warmup", str(warmup),
                     "--runs", str(runs), "--export-json", export]
        for row in chosen:
            hyperfine += ["--command-name", row.label, row.command]
        status, _, errors = run(hyperfine)
        if status != 0:
            last = errors.strip().splitlines()[-1:] or [f"status {status}"]
            fail(f"hyperfine failed: {last[0]}", 1)
        try:
            with open(export) as results:
                medians = {result["command"]: statistics.median(result["times"])
                           for result in json.load(results)["results"]}
            for row in chosen:
                row.hyperfine = medians[row.label]
        except (OSError, ValueError, KeyError, TypeError, statistics.StatisticsError) as error:
            fail(f"hyperfine wrote no results that can be read: {error}")
    print("bench: hyperfine done", file=sys.stderr)


def count_calls(rows):
    """System calls of one whole check, both processes, as strace -f -c counts them."""
    with tempfile.TemporaryDirectory() as scratch:
        summary = os.path.join(scratch, "calls")
        for row in rows:
            if row.kind == "emulated":
                continue
            status, _, errors = run(["strace", "-f", "-c", "-o", summary] + row.command.split())
            try:
                with open(summary) as counted:
                    # One table for each mode the processes ran in.
                    totals = [line.split() for line in counted if line.rstrip().endswith(" total")]
                row.calls = sum(int(total[3]) for total in totals)
                if not totals:
                    raise ValueError
            except (OSError, IndexError, ValueError):
                fail(f"strace counted no system calls of {row.label}: status {status}, "
                     f"{(errors.strip().splitlines() or [''])[-1]!r}")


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


def run_inside_namespace_with_handlers(foreign, qemu_names):
    """Foreign programs need a binfmt_misc handler for the launcher's own
    exec: run this script again, on the builds made, in a user and mount
    namespace of its own (Linux 6.7 or later) whose private binfmt_misc has
    one."""
    if os.environ.get(INSIDE_NAMESPACE):
        # One handler a qemu-user name, which rows may share (armhf and armel are both arm).
        for preset in {qemu_names[preset]: preset for preset in foreign}.values():
            try:
                with open(f"{BINFMT_MISC}/register", "w") as register:
                    register.write(registration(qemu_names[preset]))
            except (OSError, KeyError) as error:
                fail(f"cannot register the qemu-user handler for {preset}: {error}; or --no-foreign")
        return
    for qemu_name in (qemu_names[preset] for preset in foreign):
        if not os.path.exists(f"/usr/share/binfmts/qemu-{qemu_name}"):
            fail(f"no qemu-user handler for {qemu_name}: apt-get install qemu-user-static, or --no-foreign")
    if shutil.which("unshare") is None:
        fail("unshare is not on PATH, which the emulated variants need (or --no-foreign)")
    inner = (f'mount -t binfmt_misc binfmt_misc {BINFMT_MISC} 2>/dev/null || {{ echo "bench: cannot mount a '
             f'private binfmt_misc (Linux 6.7 or later is needed); or --no-foreign" >&2; exit 2; }}; exec "$0" "$@"')
    os.environ[INSIDE_NAMESPACE] = "1"
    os.execvp("unshare", ["unshare", "--user", "--map-root-user", "--mount", "sh", "-c", inner,
                          sys.executable] + sys.argv + ["--no-build"])


def cpu_list():
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) == os.cpu_count():
        return "not pinned"
    return "pinned to CPUs " + ",".join(map(str, cpus))


def machine():
    model = "unknown processor"
    with open("/proc/cpuinfo") as cpuinfo:
        for line in cpuinfo:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return f"{model}, {os.cpu_count()} cores, Linux {os.uname().release}, {cpu_list()}"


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
        fail(f"{message} ({USAGE})")


def decimals(values):
    """As many decimals as the spread of values allows: down to its first
    significant digit, from none to three; two for one value or no spread."""
    if len(values) < 2:
        return 2
    low, _, high = statistics.quantiles(values, n=4)
    if high - low <= 0:
        return 2
    return max(0, min(3, math.ceil(-math.log10(high - low))))


def median_of(values):
    """The median of values at the precision their spread allows."""
    return f"{statistics.median(values):.{decimals(values)}f}"


def spread(values):
    """The middle half of values (p25-p75), at the median's precision."""
    if len(values) < 2:
        return "one round only"
    low, _, high = statistics.quantiles(values, n=4)
    places = decimals(values)
    return f"{low:.{places}f}-{high:.{places}f}"


def size(row):
    if row.kind == "script":
        return "script"
    return f"{os.path.getsize(os.path.join(ROOT, row.command)) / 1024:.1f} KiB"


def print_table(rows, options):
    print(f"Machine: {machine()}; load average {options.load_before:.1f} at the start, "
          f"{os.getloadavg()[0]:.1f} at the end")
    emulated = any(row.kind == "emulated" for row in rows)
    print(f"{options.rounds} rounds of {options.checks} checks of each command back to back "
          + (f"({max(1, options.checks // EMULATED_CHECKS_DIVISOR)} emulated)" if emulated else
             "(none emulated)") + ", rotating order; "
          f"hyperfine: {options.runs} runs after {options.warmup} warm-up runs; "
          "times per whole check (both processes); x floor: the median and the middle half (p25-p75) "
          "of the rounds' ratios, to the digit their spread allows\n")
    header = ("command", "x floor", "p25-p75 x floor", "median us", "system calls", "page faults", "size",
              "hyperfine us", "hyperfine x floor")
    print("| " + " | ".join(header) + " |")
    print("|" + "|".join("---" for _ in header) + "|")
    by_label = {row.label: row for row in rows}
    for row in rows:
        timed = bool(row.times)
        floor = by_label.get(row.floor)
        cells = [row.label,
                 median_of(row.ratios) if timed else "",
                 spread(row.ratios) if timed else "",
                 f"{statistics.median(row.times) * 1e6:.0f}" if timed else "",
                 "" if row.calls is None else str(row.calls),
                 f"{statistics.median(row.faults):.1f}" if timed else "",
                 size(row),
                 "" if row.hyperfine is None else f"{row.hyperfine * 1e6:.0f}",
                 f"{row.hyperfine / floor.hyperfine:.2f}" if row.hyperfine and floor and floor.hyperfine else ""]
        print("| " + " | ".join(cells) + " |")


def judged(ratios, limit):
    """met when the middle half of the rounds is within the limit, missed
    when it is all beyond it, and otherwise within the noise."""
    if len(ratios) < 2:
        return "met" if ratios[0] <= limit else "missed"
    low, _, high = statistics.quantiles(ratios, n=4)
    return "met" if high <= limit else "missed" if low > limit else "within the noise"


def print_target(name, ratios, limit):
    shown = f"{median_of(ratios)}" + ("" if len(ratios) < 2 else f" (p25-p75 {spread(ratios)})")
    print(f"{name}: {shown} (target: at most {limit:.2f}): {judged(ratios, limit)}")


def print_targets(rows, native, reference, kinds):
    by_label = {row.label: row for row in rows}

    def paired(label, over):
        return [a / b for a, b in zip(by_label[label].times, by_label[over].times)]

    print()
    print_target(f"{reference} / its twin", paired(reference, f"{reference} twin"), REFERENCE_OVER_TWIN_AT_MOST)
    for architecture, presets in native.items():
        musl, static = f"{architecture}-musl", f"{architecture}-static"
        if static in presets:
            print_target(f"{static} / fair floor", by_label[static].ratios, STATIC_OVER_FLOOR_AT_MOST)
        if musl not in presets:
            continue
        print_target(f"{musl} / fair floor", by_label[musl].ratios, MUSL_OVER_FLOOR_AT_MOST)
        if static in presets:
            print_target(f"{musl} / {static}", paired(musl, static), MUSL_OVER_STATIC_AT_MOST)
        musl_size = os.path.getsize(os.path.join(ROOT, by_label[musl].command))
        print(f"{musl} size: {musl_size} bytes (target: under {MUSL_SIZE_UNDER}): "
              f"{'met' if musl_size < MUSL_SIZE_UNDER else 'missed'}")
    # Each lever's gain as the program over the program without it, paired
    # in each round: tighter than the two ratios to the floor side by side.
    for architecture, presets in native.items():
        for preset in presets:
            for _, label in LEVERS[kinds[preset]]:
                ratios = paired(preset, f"{preset} {label}")
                print(f"{preset} / {preset} {label}: {median_of(ratios)}" +
                      ("" if len(ratios) < 2 else f" (p25-p75 {spread(ratios)})"))
    emulated = [row for row in rows if row.kind == "emulated"]
    if emulated:
        costs = [statistics.median(paired(row.label, reference)) for row in emulated]
        print(f"an emulated static check / the native {reference} check: {min(costs):.0f}-{max(costs):.0f}")


def main():
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, interrupt)
    parser = Parser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter,
                    usage=argparse.SUPPRESS)
    parser.add_argument("--rounds", type=count(1), default=30, metavar="N",
                        help="rounds of the driver, each in a new order (default: 30)")
    parser.add_argument("--checks", type=count(1), default=200, metavar="N",
                        help="checks of each native command back to back in each round (default: 200)")
    parser.add_argument("--runs", type=count(1), default=200, metavar="N",
                        help="hyperfine's timed runs of each command (default: 200)")
    parser.add_argument("--warmup", type=count(0), default=20, metavar="N",
                        help="hyperfine's untimed runs of each command first (default: 20)")
    parser.add_argument("--no-build", action="store_true", help="use the builds already there")
    parser.add_argument("--no-foreign", action="store_true", help="leave out the emulated foreign variants")
    options = parser.parse_args()
    options.load_before = os.getloadavg()[0]

    for tool, why in (("hyperfine", "hyperfine"), ("strace", "strace")):
        if shutil.which(tool) is None:
            fail(f"{tool} is not installed: apt-get install {why} (or run scripts/setup.sh --all)")
    all_native, all_foreign, reference, kinds = table_variants()
    reference_architecture = next((architecture for architecture, presets in all_native.items()
                                   if reference in presets), None)
    if reference_architecture is None:
        fail(f"the benchmark's reference {reference} is not a native variant")
    native = {architecture: available(presets, options.no_build) for architecture, presets in all_native.items()}
    if reference not in native[reference_architecture]:
        fail(f"the {reference} build is needed as the reference")
    # An architecture's floors are built in its dynamic variant's folder.
    native = {architecture: presets for architecture, presets in native.items() if architecture in presets}
    foreign = [] if options.no_foreign else available(all_foreign, options.no_build)
    if foreign:
        run_inside_namespace_with_handlers(foreign, all_foreign)
    driver = f"{ROOT}/build/{reference_architecture}/bench/driver"
    if not os.access(driver, os.X_OK):
        fail(f"build/{reference_architecture}/bench/driver is missing: build it (run without --no-build)")

    rows = commands(native, foreign, reference_architecture, kinds)
    for row in rows:
        check_once(row)
    time_rounds(driver, rows, options.rounds, options.checks)
    time_hyperfine(rows, options.runs, options.warmup)
    count_calls(rows)
    print_table(rows, options)
    print_targets(rows, native, reference, kinds)


if __name__ == "__main__":
    try:
        main()
    except Interrupted as signal_name:
        fail(f"interrupted by {signal_name}")
