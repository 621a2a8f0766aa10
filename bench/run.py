#!/usr/bin/env python3
"""Benchmark of exec-pid-check: times whole checks as processes with hyperfine.

Builds each x86 variant with its preset, then times, side by side in one
run, each variant, its do-nothing twin (the same fork, exec of itself and
wait, linked the same way), each foreign static variant emulated by
qemu-user through a binfmt_misc handler, and the same check written as a
POSIX shell script and as a Python script. The commands are timed in several
rounds in rotating order, so that a noisy moment of a shared machine falls on
all of them; the table gives medians over all rounds.

usage: python3 bench/run.py [--rounds N] [--runs N] [--no-build] [--no-foreign]
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
VARIANTS = ["i386", "i386-static", "x86-64", "x86-64-static"]
# Foreign static variants and the qemu-user name of their architecture.
FOREIGN = {"aarch64-static": "aarch64", "armhf-static": "arm", "riscv64-static": "riscv64",
           "ppc64le-static": "ppc64le", "s390x-static": "s390x", "mips64el-static": "mips64el"}
INSIDE_NAMESPACE = "EXEC_PID_CHECK_BENCH_IN_NAMESPACE"
BINFMT_MISC = "/proc/sys/fs/binfmt_misc"


def fail(message):
    sys.exit(f"bench: {message}")


def build(preset):
    for step in (["cmake", "--preset", preset], ["cmake", "--build", "--preset", preset]):
        done = subprocess.run(step, cwd=ROOT, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if done.returncode != 0:
            print(f"bench: {preset} did not build, left out:\n{done.stderr}", file=sys.stderr)
            return False
    return True


def python_interpreter():
    # A version manager's shim is a script of its own and would be timed too.
    for candidate in ("/usr/bin/python3", shutil.which("python3")):
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    fail("no python3 found for the Python alternative")


def commands(variants, foreign):
    rows = []
    for preset in variants:
        rows.append((preset, preset, f"build/{preset}/exec-pid-check"))
        rows.append((f"{preset} twin", preset, f"build/{preset}/bench/exec-pid-check-twin"))
    for preset in foreign:
        rows.append((f"{preset} (emulated)", None, f"build/{preset}/exec-pid-check"))
    rows.append(("POSIX sh script", None, "bench/alternatives/check.sh"))
    rows.append(("Python script", None, f"{python_interpreter()} bench/alternatives/check.py"))
    return rows


def check_once(label, command):
    done = subprocess.run(command.split(), cwd=ROOT, capture_output=True, text=True)
    # A twin writes nothing; every check writes its OK line.
    good_stderr = not done.stderr if label.endswith(" twin") else done.stderr.startswith("OK: ")
    if done.returncode != 0 or done.stdout or not good_stderr:
        fail(f"{label} ({command}) is not a passing check here: status {done.returncode}, "
             f"stderr {done.stderr!r}")


def peak_rss_kib(peak_rss, command, samples=15):
    values = []
    for _ in range(samples):
        done = subprocess.run([peak_rss] + command.split(), cwd=ROOT, capture_output=True, text=True)
        values.append(int(done.stdout))
    return statistics.median(values)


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
            done = subprocess.run(hyperfine, cwd=ROOT, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            if done.returncode != 0:
                fail(f"hyperfine failed:\n{done.stderr}")
            with open(export) as results:
                for result in json.load(results)["results"]:
                    times[result["command"]] += result["times"]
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
    exec: run this script again in a user and mount namespace of its own
    (Linux 6.7 or later), whose private binfmt_misc has one."""
    if os.environ.get(INSIDE_NAMESPACE):
        for preset in foreign:
            with open(f"{BINFMT_MISC}/register", "w") as register:
                register.write(registration(FOREIGN[preset]))
        return
    for qemu_name in (FOREIGN[preset] for preset in foreign):
        if not os.path.exists(f"/usr/share/binfmts/qemu-{qemu_name}"):
            fail(f"no qemu-user handler for {qemu_name}: apt-get install qemu-user-static, or --no-foreign")
    inner = (f"mount -t binfmt_misc binfmt_misc {BINFMT_MISC} && "
             f'exec "$0" "$@"')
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


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--runs", type=int, default=200, help="timed runs of each command in each round")
    parser.add_argument("--warmup", type=int, default=20)
    parser.add_argument("--no-build", action="store_true", help="use the builds already there")
    parser.add_argument("--no-foreign", action="store_true", help="leave out the emulated foreign variants")
    options = parser.parse_args()

    if shutil.which("hyperfine") is None:
        fail("hyperfine is not installed: apt-get install hyperfine (or run scripts/setup.sh)")
    variants = [preset for preset in VARIANTS
                if (options.no_build and os.path.exists(f"{ROOT}/build/{preset}/exec-pid-check"))
                or (not options.no_build and build(preset))]
    if "i386" not in variants:
        fail("the i386 build is needed as the reference")
    peak_rss = f"{ROOT}/build/i386/bench/peak_rss"
    foreign = [] if options.no_foreign else [
        preset for preset in FOREIGN
        if (options.no_build and os.path.exists(f"{ROOT}/build/{preset}/exec-pid-check"))
        or (not options.no_build and build(preset))]
    if foreign:
        run_inside_namespace_with_handlers(foreign)

    rows = commands(variants, foreign)
    for label, _, command in rows:
        check_once(label, command)
    times = time_rounds(rows, options.rounds, options.runs, options.warmup)
    medians = {label: statistics.median(values) for label, values in times.items()}

    print(f"Machine: {machine()}")
    print(f"{options.rounds} rounds x {options.runs} runs of each command after {options.warmup} warm-up runs, "
          "rotating order; times per whole check (both processes)\n")
    header = ("command", "median", "spread (p25-p75)", "vs twin", "vs i386", "peak RSS")
    print("| " + " | ".join(header) + " |")
    print("|" + "|".join("---" for _ in header) + "|")
    for label, preset, command in rows:
        quartiles = statistics.quantiles(times[label], n=4)
        twin = f"{preset} twin"
        vs_twin = f"{medians[label] / medians[twin]:.3f}" if preset and label != twin else ""
        print(f"| {label} | {medians[label] * 1000:.3f} ms | {quartiles[0] * 1000:.3f}-{quartiles[2] * 1000:.3f} ms "
              f"| {vs_twin} | {medians[label] / medians['i386']:.3f} | {peak_rss_kib(peak_rss, command):.0f} KiB |")

    over_twin = medians["i386"] / medians["i386 twin"] - 1
    print(f"\ni386 over its twin: {over_twin * 100:+.1f}% (target: within 5%): "
          f"{'met' if over_twin <= 0.05 else 'missed'}")
    if "i386-static" in medians:
        faster = 1 - medians["i386-static"] / medians["i386"]
        print(f"i386-static faster than i386 by {faster * 100:.1f}% (target: at least 25%): "
              f"{'met' if faster >= 0.25 else 'missed'}")


if __name__ == "__main__":
    main()
