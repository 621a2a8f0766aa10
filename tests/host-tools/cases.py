#!/usr/bin/env python3
"""Hostile cases of one host tool, each a real run of the tool.

usage: cases.py SOURCE_DIR SCRATCH_DIR test-variants|proven-table|bench

tests/host/test_host_tools.py runs the same table as unittest cases, one
test a case, through configure() and run_case().

Each case copies the tool into a scratch tree of its own (a fixture README
and doc/proven.md, the benchmark's alternatives, stand-in builds), runs it with a private PATH
of stand-in cmake, ctest, dpkg-query, hyperfine and strace scripts (and for
the benchmark a stand-in driver in each stand-in build) and the few real
tools it needs, and checks its status, standard error line by line (full
line regular expressions), standard output, what it left in the tree and in
TMPDIR, and that no process it started is still running.
"""
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
sys.dont_write_bytecode = True
from exec_pid_check_boot import architectures  # noqa: E402
from exec_pid_check_boot.testing import alive  # noqa: E402

# The source tree, the scratch folder and the tool of this run: configure().
SOURCE = SCRATCH = TOOL = None


def configure(source, scratch, tool):
    global SOURCE, SCRATCH, TOOL
    SOURCE, SCRATCH, TOOL = os.path.abspath(source), os.path.abspath(scratch), tool

# Stand-ins: environment variables say how each behaves in a case.
CMAKE = r"""#!/bin/sh
case $1 in
--version)
	printf 'cmake version %s\n\nCMake suite maintained and supported by Kitware (kitware.com/cmake).\n' \
		"${FAKE_CMAKE_VERSION:-3.25.1}"
	exit 0 ;;
--list-presets=workflow)
	printf 'Available workflow presets:\n\n'
	for preset in ${FAKE_PRESETS-i386 i386-static x86-64}; do printf '  "%s"\n' "$preset"; done
	exit 0 ;;
--workflow|--build) preset=$3 ;;
*) preset=$2 ;;
esac
echo "$$" >>"$FAKE_PIDS/cmake"
# Two runs in one build folder at once spoil each other.
if [ "$1" = --workflow ]; then
	mkdir "build/$preset.running" 2>/dev/null || { echo "build/$preset is in use"; exit 1; }
	sleep "${FAKE_SLEEP:-0}" &
	echo "$!" >>"$FAKE_PIDS/sleep"
	wait "$!"
	rmdir "build/$preset.running"
fi
case " ${FAKE_FAIL-} " in *" $preset "*) echo "$preset failed"; exit 8 ;; esac
echo "$preset done"
"""
CTEST = r"""#!/bin/sh
case $1 in
--test-dir)
	preset=${2#build/}
	shift 2
	echo "$preset: every case, with $*" ;;
*) preset=$2 ;;
esac
echo "$$" >>"$FAKE_PIDS/ctest"
sleep "${FAKE_SLEEP_TESTS:-0}" &
echo "$!" >>"$FAKE_PIDS/sleep"
wait "$!"
[ ! -f "$FAKE_ROWS/$preset" ] || cat "$FAKE_ROWS/$preset"
case " ${FAKE_FAIL_TESTS-} " in
*" $preset "*) printf '\nThe following tests FAILED:\n\t 12 - Systems.UnderStrace (Failed)\n'; exit 8 ;;
esac
"""
DPKG_QUERY = """#!/bin/sh
printf '6.1-0.1'
"""
HYPERFINE = r"""#!/usr/bin/env python3
import json, os, sys
if os.environ.get("FAKE_HYPERFINE_FAIL"):
    sys.exit(print("Error: Command terminated with non-zero exit code: 1.", file=sys.stderr) or 1)
arguments, names, runs = sys.argv[1:], [], 0
for index, argument in enumerate(arguments):
    if argument == "--runs":
        runs = int(arguments[index + 1])
    elif argument == "--export-json":
        export = arguments[index + 1]
    elif argument == "--command-name":
        names.append(arguments[index + 1])
with open(export, "w") as results:
    json.dump({"results": [{"command": name, "times": [0.001] * runs} for name in names]}, results)
"""
# Each check a thousandth of a second and ten page faults; with
# FAKE_DRIVER_STEP, each round's checks but the floors' that many
# nanoseconds slower than the round's before.
DRIVER = r"""#!/bin/sh
count=$1
shift
step=0
if [ -n "${FAKE_DRIVER_STEP-}" ]; then
	mkdir -p "$FAKE_ROWS"
	step=$(cat "$FAKE_ROWS/round" 2>/dev/null || echo 0)
	echo $((step + 1)) >"$FAKE_ROWS/round"
fi
for program; do
	if [ -n "${FAKE_DRIVER_FAIL-}" ]; then
		echo "driver: $program did not pass: wait status 0x100" >&2
		exit 1
	fi
	case $program in
	*floor) echo "$program $((count * 1000000)) $((count * 10))" ;;
	*) echo "$program $((count * (1000000 + step * ${FAKE_DRIVER_STEP:-0}))) $((count * 10))" ;;
	esac
done
"""
STRACE = r"""#!/bin/sh
[ "$3" = -o ] || exit 2
printf '%s\n' '% time     seconds  usecs/call     calls    errors syscall' \
	'100.00    0.000249         248         1           execve' '100.00    0.000249         248         1           total' \
	'System call usage summary for 32 bit mode:' '100.00    0.000105           9        11         2 total' >"$4"
"""
CHECK = """#!/bin/sh
echo "OK: Fork PID $$ == Exec PID $$" >&2
"""
SILENT = "#!/bin/sh\n"
REAL_TOOLS = ["sh", "env", "python3", "sed", "grep", "awk", "cat", "date", "xargs", "mkdir", "mktemp",
              "rm", "rmdir", "setsid", "sleep", "dirname"]
README = "intro\n<!-- systems-summary: begin -->\nold summary\n<!-- systems-summary: end -->\nafter\n"
PROVEN = "intro\n<!-- proven-table: begin -->\nold table\n<!-- proven-table: end -->\nafter\n"
ROW = "proven:\t{}\tstrace\t{}\tOK: Fork PID 7 == Exec PID 7\t0\tnote"


# How long a variant took depends on the machine's load, not on the script.
WALL_TIME = re.compile(r" in \d+ s\b")


def case(name, argv, status, stderr, stdout="", **setup):
    return dict(name=name, argv=argv, status=status, stderr=stderr, stdout=stdout, **setup)


CMAKE_NEEDED = "test-variants: cmake 3.25 or newer is needed: "
VARIANTS_USAGE = r" \(usage: scripts/test-variants \[-j JOBS\] \[--all\] \[--\] \[PRESET...\]\)"
EVERY_CASE = "--output-on-failure --no-tests=error --timeout 120\n"
TEST_VARIANTS = [
    case("no cmake at all", [], 2, [CMAKE_NEEDED + "cmake is not on PATH"], tools=[]),
    case("cmake 3.24", [], 2, [CMAKE_NEEDED + "this is 3.24"], env={"FAKE_CMAKE_VERSION": "3.24.0"}),
    case("cmake 2.8", ["i386"], 2, [CMAKE_NEEDED + "this is 2.8"], env={"FAKE_CMAKE_VERSION": "2.8.12"}),
    case("cmake 4.0 will do", ["i386"], 0, [], "i386 done\ntest-variants: i386 passed in 0 s\n",
         env={"FAKE_CMAKE_VERSION": "4.0.0"}, logs=["i386"]),
    case("no workflow presets", [], 2, [r"test-variants: no workflow presets in /.*/CMakePresets.json"],
         env={"FAKE_PRESETS": ""}),
    case("every workflow preset by default", [], 0, [],
         "i386 done\ni386-static done\ntest-variants: i386 passed in 0 s\n"
         "test-variants: i386-static passed in 0 s\n", env={"FAKE_PRESETS": "i386 i386-static"},
         logs=["i386", "i386-static"], argv_jobs=["-j", "1"]),
    case("one preset fails", ["-j1", "i386", "x86-64"], 1, [], "i386 done\nx86-64 failed\n"
         "test-variants: i386 passed in 0 s\n"
         "test-variants: x86-64 FAILED (status 8) in 0 s: see build/x86-64.log\n",
         env={"FAKE_FAIL": "x86-64"}, logs=["i386", "x86-64"]),
    case("--all: every case of every preset, whatever its tier", ["--all"], 0, [],
         "i386 done\ni386 done\ni386: every case, with " + EVERY_CASE +
         "x86-64 done\nx86-64 done\nx86-64: every case, with " + EVERY_CASE +
         "test-variants: i386 passed in 0 s\ntest-variants: x86-64 passed in 0 s\n",
         env={"FAKE_PRESETS": "i386 x86-64"}, logs=["i386", "x86-64"], argv_jobs=["-j", "1"]),
    case("--all: the presets given", ["-j1", "--all", "--", "x86-64"], 0, [],
         "x86-64 done\nx86-64 done\nx86-64: every case, with " + EVERY_CASE +
         "test-variants: x86-64 passed in 0 s\n", logs=["x86-64"]),
    case("--all: a failing configure builds and tests nothing", ["--all", "x86-64"], 1, [],
         "x86-64 failed\ntest-variants: x86-64 FAILED (status 8) in 0 s: see build/x86-64.log\n",
         env={"FAKE_FAIL": "x86-64"}, logs=["x86-64"]),
    case("--all: a failing case fails the variant", ["--all", "i386"], 1, [],
         "i386 done\ni386 done\ni386: every case, with " + EVERY_CASE +
         "\nThe following tests FAILED:\n\t 12 - Systems.UnderStrace (Failed)\n"
         "test-variants: i386 FAILED (status 8) in 0 s: see build/i386.log\n",
         env={"FAKE_FAIL_TESTS": "i386"}, logs=["i386"]),
    case("--all after a preset is a preset", ["i386", "--all"], 2,
         ["test-variants: '--all' is not a workflow preset"]),
    case("a preset given twice", ["i386", "i386"], 2,
         ["test-variants: i386 is given twice: each variant runs once in its one folder"]),
    case("an unknown preset, before any runs", ["i386", "nosuch"], 2,
         ["test-variants: 'nosuch' is not a workflow preset"]),
    case("a preset that looks like a pattern", ["i38."], 2, ["test-variants: 'i38.' is not a workflow preset"]),
    case("a preset that starts with a dash", ["--", "-i386"], 2,
         ["test-variants: '-i386' is not a workflow preset"]),
    case("an unknown option", ["-x"], 2, ["test-variants: unknown option -x" + VARIANTS_USAGE]),
    case("an option after a preset is a preset", ["i386", "-j"], 2, ["test-variants: '-j' is not a workflow preset"]),
    case("-j without a number", ["-j"], 2, ["test-variants: -j needs a number" + VARIANTS_USAGE]),
    case("-j 0", ["-j", "0"], 2, ["test-variants: JOBS must be a number from 1 to 64, not '0'" + VARIANTS_USAGE]),
    case("-j 00 is no limit to xargs", ["-j", "00"], 2,
         ["test-variants: JOBS must be a number from 1 to 64, not '00'" + VARIANTS_USAGE]),
    case("-j 65", ["-j65"], 2, ["test-variants: JOBS must be a number from 1 to 64, not '65'" + VARIANTS_USAGE]),
    case("-j huge", ["-j", "99999999999999999999"], 2,
         ["test-variants: JOBS must be a number from 1 to 64, not '99999999999999999999'" + VARIANTS_USAGE]),
    case("-j negative", ["-j", "-1"], 2,
         ["test-variants: JOBS must be a number from 1 to 64, not '-1'" + VARIANTS_USAGE]),
    case("SIGTERM ends every variant", ["i386", "x86-64"], 2,
         ["test-variants: interrupted by SIGTERM: the variants still running were ended"],
         "test-variants: i386 did not finish: see build/i386.log\n"
         "test-variants: x86-64 did not finish: see build/x86-64.log\n",
         env={"FAKE_SLEEP": "60"}, signal=signal.SIGTERM, logs=["i386", "x86-64"], running=True),
    case("SIGINT ends every variant", ["i386"], 2,
         ["test-variants: interrupted by SIGINT: the variants still running were ended"],
         "test-variants: i386 did not finish: see build/i386.log\n",
         env={"FAKE_SLEEP": "60"}, signal=signal.SIGINT, logs=["i386"], running=True),
]

TABLE_NEEDED = "proven-table: cmake 3.25 or newer is needed: "
TABLE_USAGE = r" \(usage: scripts/proven-table \[--print \| --check\] \[--\] \[PRESET...\]\)"
ONE_ROW = {"i386": [ROW.format("strace", "i386")]}
TABLE_LINES = [r"Made by `scripts/proven-table` from one run of the `systems` tests on .*", ""]
LEFT_ALONE = "README and doc/proven.md left alone"


def summary_lines(count):
    return [r"Made by `scripts/proven-table` from one run of the `systems` tests on .*: each system's verdicts by "
            f"variant, of the {count} it was run on. Each cell, the packages' versions and the notes are in "
            r"\[doc/proven.md\]\(doc/proven.md\)\.", "", r"\| system \| verdicts \|",
            r"\|---\|---\|"]


GVISOR = ("proven:\tgVisor\trunsc\t{0}\tfailed to load TREE/build/{0}/exec-pid-check: exec format error"
          "\t128\tgVisor cannot load 32-bit x86 programs")
# The columns the table gives: every variant the build machine runs itself,
# and every other architecture's static one that gives a verdict.
DEFAULT_COLUMNS = [name for name, row, kind in architectures.variants(architectures.load())
                   if row["native"] or (kind == "static" and "static" not in row.get("no_verdict", {}))]
NATIVE_COLUMNS = [name for name, row, _ in architectures.variants(architectures.load())
                  if row["native"] and name in DEFAULT_COLUMNS]
TABLE_COLUMNS_OFF = ("proven-table: doc/proven.md's table of systems does not have a column for each variant "
                     "the table gives: run scripts/proven-table")
SUMMARY_OFF = ("proven-table: README.md's summary of systems is not what doc/proven.md's table gives: "
               "run scripts/proven-table")
MADE = ("Made by `scripts/proven-table` from one run of the `systems` tests on 2026-12-24 16:53 UTC, on Debian "
        "GNU/Linux 12 (bookworm), Linux 6.1.0 (x86_64)")


def header(columns):
    return "| system | package and version | " + " | ".join(f"`{name}`" for name in columns) + " | note |"


def columns_proven(columns, short_row=False, made=MADE + "."):
    """doc/proven.md with a table of these columns: a\\|b and strace OK on
    each, crun OK on the native ones only, unshare OK on the native ones and
    killed by SIGABRT on the others."""
    cells = ["OK"] * (len(columns) - (1 if short_row else 0))
    native = [("OK" if name in NATIVE_COLUMNS else "–") for name in columns]
    unshare = [("OK" if name in NATIVE_COLUMNS else "status signal 6") for name in columns]
    return ("intro\n<!-- proven-table: begin -->\n" + made + "\n\n" + header(columns) + "\n|---|---|" +
            "---|" * (len(columns) + 1) + "\n| a\\|b | strace 6.1 | " + " | ".join(["OK"] * len(columns)) +
            " | note |\n| crun | crun 1.8 | " + " | ".join(native) + " | note |\n| strace | strace 6.1 | " +
            " | ".join(cells) + " | note |\n| unshare | util-linux 2.38 | " + " | ".join(unshare) +
            " | note |\n<!-- proven-table: end -->\n")


# Written here from what columns_proven() holds, not by the script.
SUMMARY_README = ("intro\n<!-- systems-summary: begin -->\n" + MADE + ": each system's verdicts by variant, of the "
                  f"{len(DEFAULT_COLUMNS)} it was run on. Each cell, the packages' versions and the notes are in "
                  "[doc/proven.md](doc/proven.md).\n\n| system | verdicts |\n|---|---|\n"
                  f"| a\\|b | OK on all {len(DEFAULT_COLUMNS)} |\n"
                  f"| crun | OK on the {len(NATIVE_COLUMNS)} native |\n"
                  f"| strace | OK on all {len(DEFAULT_COLUMNS)} |\n"
                  f"| unshare | OK on the {len(NATIVE_COLUMNS)} native; status signal 6 on "
                  f"the {len(DEFAULT_COLUMNS) - len(NATIVE_COLUMNS)} under qemu-user |\n"
                  "<!-- systems-summary: end -->\nafter\n")
UNSHARE_ROW = f"| unshare | OK on the {len(NATIVE_COLUMNS)} native;"


PROVEN_TABLE = [
    case("every case skipped writes nothing", ["i386"], 1,
         [f"proven-table: i386: no case printed a row \\(every case skipped\\?\\); {LEFT_ALONE}"]),
    case("one preset of two skipped everything", ["i386", "x86-64"], 1,
         ["proven-table: i386 done, 1 rows",
          f"proven-table: x86-64: no case printed a row \\(every case skipped\\?\\); {LEFT_ALONE}"],
         rows=ONE_ROW),
    case("rows are written, the table and its summary", ["x86-64", "i386"], 0,
         ["proven-table: x86-64 done, 1 rows", "proven-table: i386 done, 2 rows",
          "proven-table: wrote 3 rows into doc/proven.md and their summary into README.md"],
         rows={"i386": [ROW.format("strace", "i386"), "3: " + ROW.format("a|b", "i386")],
               "x86-64": [ROW.format("strace", "x86-64")]},
         proven_after=["intro", "<!-- proven-table: begin -->"] + TABLE_LINES +
         [r"\| system \| package and version \| `x86-64` \| `i386` \| note \|", r"\|---\|---\|---\|---\|---\|",
          r"\| a\\\|b \| strace 6.1-0.1 \| – \| OK \| note \|",
          r"\| strace \| strace 6.1-0.1 \| OK \| OK \| note \|",
          "<!-- proven-table: end -->", "after"],
         readme=["intro", "<!-- systems-summary: begin -->"] + summary_lines(2) +
         [r"\| a\\\|b \| OK on i386 \|", r"\| strace \| OK on all 2 \|",
          "<!-- systems-summary: end -->", "after"]),
    case("--print prints and leaves README", ["--print", "i386"], 0, ["proven-table: i386 done, 1 rows"],
         TABLE_LINES + [r"\| system \| package and version \| `i386` \| note \|", r"\|---\|---\|---\|---\|",
                        r"\| strace \| strace 6.1-0.1 \| OK \| note \|", ""] + summary_lines(1) +
         [r"\| strace \| OK on i386 \|"], rows=ONE_ROW),
    case("verdicts of a system merge, paths in the tree are relative", ["--print", "i386", "x86-64"], 0,
         ["proven-table: i386 done, 3 rows", "proven-table: x86-64 done, 1 rows"],
         TABLE_LINES + [r"\| system \| package and version \| `i386` \| `x86-64` \| note \|",
                        r"\|---\|---\|---\|---\|---\|",
                        r"\| gVisor \| runsc 6.1-0.1 \| status 128 \| status 128 \| gVisor cannot load 32-bit x86 "
                        r"programs; `failed to load build/VARIANT/exec-pid-check: exec format error` \|",
                        r"\| strace \| strace 6.1-0.1 \| OK, FAIL \| – \| note \|", ""] + summary_lines(2) +
         [r"\| gVisor \| status 128 on all 2 \|", r"\| strace \| OK, FAIL on i386 \|"],
         rows={"i386": [ROW.format("strace", "i386"), GVISOR.format("i386"),
                        ROW.format("strace", "i386").replace("OK: Fork PID 7 == Exec PID 7\t0",
                                                             "FAIL: Fork PID 5 != Exec PID 1\t1")],
               "x86-64": [GVISOR.format("x86-64")]}),
    case("the summary groups the variants by verdict, the native ones by that name",
         ["--print", "i386", "aarch64-static", "x86-64", "armhf-static"], 0,
         ["proven-table: i386 done, 2 rows", "proven-table: aarch64-static done, 2 rows",
          "proven-table: x86-64 done, 1 rows", "proven-table: armhf-static done, 2 rows"],
         TABLE_LINES + [".*"] * 4 + [""] + summary_lines(4) +
         [r"\| strace \| OK on the 2 native; status signal 6 on the 2 under qemu-user \|",
          r"\| unshare \| OK on i386, armhf-static; status signal 6 on aarch64-static \|"],
         env={"FAKE_PRESETS": "i386 aarch64-static x86-64 armhf-static"},
         rows={"i386": [ROW.format("strace", "i386"), ROW.format("unshare", "i386")],
               "x86-64": [ROW.format("strace", "x86-64")],
               "aarch64-static": [ROW.format(name, "aarch64-static").replace("\t0\t", "\tsignal 6\t")
                                  for name in ("strace", "unshare")],
               "armhf-static": [ROW.format("strace", "armhf-static").replace("\t0\t", "\tsignal 6\t"),
                                ROW.format("unshare", "armhf-static")]}),
    case("qemu-user started by hand is one system in the summary, whichever its architecture",
         ["--print", "aarch64-static", "armhf-static"], 0,
         ["proven-table: aarch64-static done, 1 rows", "proven-table: armhf-static done, 1 rows"],
         TABLE_LINES + [".*"] * 4 + [""] + summary_lines(2) +
         [r"\| qemu-ARCH-static, started by hand \| OK on all 2 \|"],
         env={"FAKE_PRESETS": "aarch64-static armhf-static"},
         rows={"aarch64-static": [ROW.format("qemu-aarch64-static, started by hand", "aarch64-static")],
               "armhf-static": [ROW.format("qemu-arm-static, started by hand", "armhf-static")]}),
    case("a test failed", ["i386"], 1,
         [f"proven-table: i386: a test failed \\(Systems.UnderStrace\\); {LEFT_ALONE}"],
         rows=ONE_ROW, env={"FAKE_FAIL_TESTS": "i386"}),
    case("a build failed", ["i386"], 1,
         [f"proven-table: i386 did not build: 'cmake --preset i386' ended with status 8; {LEFT_ALONE}"],
         env={"FAKE_FAIL": "i386"}),
    case("an unknown preset", ["i386", "nosuch"], 2, ["proven-table: 'nosuch' is not a workflow preset"]),
    case("a preset given twice", ["i386", "i386"], 2, ["proven-table: i386 is given twice"]),
    case("a preset that starts with a dash", ["--", "-x"], 2, ["proven-table: '-x' is not a workflow preset"]),
    case("an unknown option", ["-x"], 2, ["proven-table: unrecognized arguments: -x" + TABLE_USAGE]),
    case("no workflow presets", [], 2, ["proven-table: no workflow presets in /.*/CMakePresets.json"],
         env={"FAKE_PRESETS": ""}),
    case("no cmake", ["i386"], 2, [TABLE_NEEDED + "cmake is not on PATH"], tools=["ctest", "dpkg-query"]),
    case("no ctest", ["i386"], 2, [TABLE_NEEDED + "ctest is not on PATH"], tools=["cmake", "dpkg-query"]),
    case("cmake 3.24", ["i386"], 2, [TABLE_NEEDED + "this is 3.24"], env={"FAKE_CMAKE_VERSION": "3.24.2"}),
    case("no dpkg-query", ["i386"], 2,
         ["proven-table: dpkg-query is needed for the packages' versions: it is not on PATH"],
         tools=["cmake", "ctest"]),
    case("README without markers, before any test", ["i386"], 2,
         ["proven-table: README.md needs one <!-- systems-summary: begin --> line and after it one "
          "<!-- systems-summary: end --> line"], rows=ONE_ROW, fixture="intro\nno table\n"),
    case("doc/proven.md without markers, before any test", ["i386"], 2,
         ["proven-table: doc/proven.md needs one <!-- proven-table: begin --> line and after it one "
          "<!-- proven-table: end --> line"], rows=ONE_ROW, proven="intro\nno table\n"),
    case("doc/proven.md with the markers the wrong way round", ["i386"], 2,
         ["proven-table: doc/proven.md needs one .*"], rows=ONE_ROW,
         proven="<!-- proven-table: end -->\n<!-- proven-table: begin -->\n"),
    case("README with two summaries", ["i386"], 2, ["proven-table: README.md needs one .*"], rows=ONE_ROW,
         fixture=README + README),
    case("no README", ["i386"], 2, ["proven-table: cannot read README.md: No such file or directory"],
         rows=ONE_ROW, fixture=None),
    case("no doc/proven.md", ["i386"], 2, ["proven-table: cannot read doc/proven.md: No such file or directory"],
         rows=ONE_ROW, proven=None),
    case("a read-only README", ["i386"], 2,
         [f"proven-table: README.md is read-only, or its folder is: {LEFT_ALONE}"],
         rows=ONE_ROW, readme_mode=0o444),
    case("a read-only doc/proven.md", ["i386"], 2,
         [f"proven-table: doc/proven.md is read-only, or its folder is: {LEFT_ALONE}"],
         rows=ONE_ROW, proven_mode=0o444),
    case("SIGTERM while the tests run", ["i386"], 2,
         [f"proven-table: interrupted by SIGTERM; {LEFT_ALONE}"], env={"FAKE_SLEEP_TESTS": "60"},
         signal=signal.SIGTERM, rows=ONE_ROW),
    case("--check: a column for each variant the table gives, and README's summary of it", ["--check"], 0, [],
         "", tools=[], proven=columns_proven(DEFAULT_COLUMNS), fixture=SUMMARY_README),
    case("--check: a variant of the table without its column", ["--check"], 1, [TABLE_COLUMNS_OFF],
         [r"--- doc/proven.md \(as it is\)", r"\+\+\+ doc/proven.md \(the table's columns\)", "@@ -1 \\+1 @@",
          re.escape("-" + header(DEFAULT_COLUMNS[1:])), re.escape("+" + header(DEFAULT_COLUMNS))], tools=[],
         proven=columns_proven(DEFAULT_COLUMNS[1:]), fixture=SUMMARY_README),
    case("--check: the columns in another order", ["--check"], 1, [TABLE_COLUMNS_OFF], [".*"] * 5, tools=[],
         proven=columns_proven(DEFAULT_COLUMNS[::-1]), fixture=SUMMARY_README),
    case("--check: a row without a cell for each column", ["--check"], 1,
         [r"proven-table: doc/proven.md's table of systems has a row without a cell for each column: "
          r"\| strace .*"], tools=[], proven=columns_proven(DEFAULT_COLUMNS, short_row=True),
         fixture=SUMMARY_README),
    case("--check: README's summary edited by hand", ["--check"], 1, [SUMMARY_OFF],
         [r"--- README.md \(systems-summary, as it is\)",
          r"\+\+\+ README.md \(systems-summary, as doc/proven.md gives it\)", "@@ .* @@"] + [" .*"] * 3 +
         [re.escape("-" + UNSHARE_ROW) + r" OK on the others \|", re.escape("+" + UNSHARE_ROW) + r" status .*"],
         tools=[],
         proven=columns_proven(DEFAULT_COLUMNS),
         fixture=re.sub(r"native; status signal 6 on the \d+ under qemu-user", "native; OK on the others",
                        SUMMARY_README)),
    case("--check: a verdict of doc/proven.md edited by hand", ["--check"], 1, [SUMMARY_OFF],
         [".*"] * 6 + [re.escape(f"-| a\\|b | OK on all {len(DEFAULT_COLUMNS)} |"),
                       re.escape(f"+| a\\|b | FAIL on {DEFAULT_COLUMNS[0]}; OK on "
                                 f"{', '.join(DEFAULT_COLUMNS[1:])} |")] + [".*"] * 3,
         tools=[], proven=columns_proven(DEFAULT_COLUMNS).replace("| strace 6.1 | OK |", "| strace 6.1 | FAIL |", 1),
         fixture=SUMMARY_README),
    case("--check: doc/proven.md's table does not say when it was made", ["--check"], 1,
         ["proven-table: doc/proven.md's table of systems does not say when it was made: run scripts/proven-table"],
         tools=[], proven=columns_proven(DEFAULT_COLUMNS, made="Made by hand."), fixture=SUMMARY_README),
    case("--check without README's summary", ["--check"], 2,
         ["proven-table: README.md needs one <!-- systems-summary: begin --> line and after it one "
          "<!-- systems-summary: end --> line"], tools=[], proven=columns_proven(DEFAULT_COLUMNS),
         fixture="intro\nno summary\n"),
    case("--check takes no preset", ["--check", "i386"], 2,
         ["proven-table: --check takes no PRESET: it checks the default ones"], tools=[]),
    case("--check and --print", ["--check", "--print"], 2,
         [r"proven-table: argument --print: not allowed with argument --check" + TABLE_USAGE], tools=[]),
]

BENCH_USAGE = (r" \(usage: python3 bench/run.py \[--rounds N\] \[--checks N\] \[--runs N\] \[--warmup N\] "
               r"\[--no-build\] \[--no-foreign\]\)")
QUICK = ["--no-build", "--no-foreign", "--checks", "1", "--runs", "1", "--warmup", "0"]
ONE_ROUND = QUICK + ["--rounds", "1"]
ROUND_DONE = "bench: round 1 of 1 done"


def bench_row(label, spread, timed=True, ratio="1.00"):
    if not timed:
        return rf"\| {label} \|  \|  \|  \| 12 \|  \| script \| 1000 \|  \|"
    return rf"\| {label} \| {ratio} \| {spread} \| [0-9]+ \| 12 \| 10.0 \| [0-9.]+ KiB \| 1000 \| 1.00 \|"


def bench_table(rounds, spread, checks=None, twin_line=r"i386 / its twin: 1.00 \(target: at most 1.05\): met"):
    checks = checks or {}
    return [
        r"Machine: .*; load average [0-9.]+ at the start, [0-9.]+ at the end",
        rf"{rounds} rounds of 1 checks of each command back to back \(none emulated\), rotating "
        r"order; hyperfine: 1 runs after 0 warm-up runs; times per whole check \(both processes\); x floor: the "
        r"median and the middle half \(p25-p75\) of the rounds' ratios, to the digit their spread allows", "",
        r"\| command \| x floor \| p25-p75 x floor \| median us \| system calls \| page faults \| size \| "
        r"hyperfine us \| hyperfine x floor \|",
        r"\|---\|---\|---\|---\|---\|---\|---\|---\|---\|"] + [
        bench_row(label, *checks.get(label, (spread,))) for label in ("i386", "i386 without -z now", "i386 twin",
                                                                     "i386 fair floor", "i386 vfork floor")] + [
        bench_row("POSIX sh script", spread, False), bench_row("Python script", spread, False), "", twin_line,
        r"i386 / i386 without -z now: 1.00" + ("" if rounds == 1 else r" \(p25-p75 1.00-1.00\)")]


BENCH = [
    case("--runs 0 would hang hyperfine", ["--runs", "0"], 2,
         ["bench: argument --runs: '0' is not a whole number of at least 1" + BENCH_USAGE]),
    case("--checks 0", ["--checks", "0"], 2,
         ["bench: argument --checks: '0' is not a whole number of at least 1" + BENCH_USAGE]),
    case("--rounds 0", ["--rounds", "0"], 2,
         ["bench: argument --rounds: '0' is not a whole number of at least 1" + BENCH_USAGE]),
    case("--rounds -1", ["--rounds", "-1"], 2,
         ["bench: argument --rounds: '-1' is not a whole number of at least 1" + BENCH_USAGE]),
    case("--warmup -1", ["--warmup", "-1"], 2,
         ["bench: argument --warmup: '-1' is not a whole number of at least 0" + BENCH_USAGE]),
    case("--runs x", ["--runs", "x"], 2, ["bench: argument --runs: 'x' is not a whole number of at least 1"
                                          + BENCH_USAGE]),
    case("an unknown option", ["--fast"], 2, ["bench: unrecognized arguments: --fast" + BENCH_USAGE]),
    case("one round has no spread", ONE_ROUND, 0, [ROUND_DONE, "bench: hyperfine done"],
         bench_table(1, "one round only"), builds=["i386"]),
    case("two rounds have a spread", QUICK + ["--rounds", "2"], 0,
         [ROUND_DONE.replace("1 of 1", "1 of 2"), "bench: round 2 of 2 done", "bench: hyperfine done"],
         bench_table(2, "1.00-1.00", twin_line=r"i386 / its twin: 1.00 \(p25-p75 1.00-1.00\) \(target: at most "
                     r"1.05\): met"), builds=["i386"]),
    case("a spread of tenths gives one decimal", QUICK + ["--rounds", "5"], 0,
         [f"bench: round {number} of 5 done" for number in range(1, 6)] + ["bench: hyperfine done"],
         bench_table(5, "1.00-1.00", {label: ("1.1-1.4", True, "1.2") for label in
                                      ("i386", "i386 without -z now", "i386 twin")},
                     r"i386 / its twin: 1.00 \(p25-p75 1.00-1.00\) \(target: at most 1.05\): met"),
         builds=["i386"], env={"FAKE_DRIVER_STEP": "120000"}),
    case("no hyperfine", QUICK, 2,
         [r"bench: hyperfine is not installed: apt-get install hyperfine \(or run scripts/setup.sh --all\)"],
         builds=["i386"], tools=[]),
    case("no strace", QUICK, 2,
         [r"bench: strace is not installed: apt-get install strace \(or run scripts/setup.sh --all\)"],
         builds=["i386"], tools=["hyperfine"]),
    case("a table that cannot be read", QUICK, 2,
         [r"bench: architectures.json: cannot read /.*/architectures.json: Expecting .*"],
         builds=["i386"], table="{"),
    case("no builds", QUICK, 2, ["bench: the i386 build is needed as the reference"]),
    case("no twin built", QUICK, 2, [r"bench: build/i386/bench/exec-pid-check-twin is missing: build it "
                                     r"\(run without --no-build\)"], builds=["i386"], leave_out="twin"),
    case("no driver built", QUICK, 2, [r"bench: build/i386/bench/driver is missing: build it "
                                       r"\(run without --no-build\)"], builds=["i386"], leave_out="driver"),
    case("no cmake to build with", ["--no-foreign"], 2,
         [r"bench: cmake is not on PATH, which the builds need \(or --no-build\)"], tools=["hyperfine", "strace"]),
    case("the reference does not build", ["--no-foreign"], 2,
         ["bench: i386 did not build, left out: 'cmake --preset i386' ended with status 8",
          "bench: the i386 build is needed as the reference"],
         env={"FAKE_FAIL": "i386"}),
    case("the driver fails", ONE_ROUND, 1,
         [r"bench: the driver failed: driver: /.*/build/i386/.* did not pass: wait status 0x100"],
         builds=["i386"], env={"FAKE_DRIVER_FAIL": "1"}),
    case("hyperfine fails", ONE_ROUND, 1,
         [ROUND_DONE, "bench: hyperfine failed: Error: Command terminated with non-zero exit code: 1."],
         builds=["i386"], env={"FAKE_HYPERFINE_FAIL": "1"}),
    case("a check that fails", QUICK, 1,
         [r"bench: i386 \(build/i386/exec-pid-check\) is not a passing check here: status 1, stderr 'FAIL\\n'"],
         builds=["i386"], failing_check=True),
]


def write(path, text, mode=0o755):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as file:
        file.write(text)
    os.chmod(path, mode)


def listing(root):
    found = set()
    for folder, _, files in os.walk(root):
        found.update(os.path.relpath(os.path.join(folder, name), root) for name in files)
    return found


def prepare(number, test):
    place = os.path.join(SCRATCH, TOOL, str(number))
    shutil.rmtree(place, ignore_errors=True)
    tree, stand_ins = os.path.join(place, "tree"), os.path.join(place, "bin")
    for name in ("tmp", "pids", "rows", "bin"):
        os.makedirs(os.path.join(place, name))
    tools = test.get("tools", ["cmake", "ctest", "dpkg-query", "hyperfine", "strace"])
    for name, text in (("cmake", CMAKE), ("ctest", CTEST), ("dpkg-query", DPKG_QUERY), ("hyperfine", HYPERFINE),
                       ("strace", STRACE)):
        if name in tools:
            write(os.path.join(stand_ins, name), text)
    for name in REAL_TOOLS:
        os.symlink(shutil.which(name), os.path.join(stand_ins, name))
    if TOOL == "test-variants":
        os.makedirs(os.path.join(tree, "scripts"))
        shutil.copy2(os.path.join(SOURCE, "scripts/test-variants"), os.path.join(tree, "scripts"))
    elif TOOL == "proven-table":
        os.makedirs(os.path.join(tree, "scripts"))
        shutil.copy2(os.path.join(SOURCE, "scripts/proven-table"), os.path.join(tree, "scripts"))
        # The summary names the native variants of the table.
        shutil.copy2(os.path.join(SOURCE, "scripts/architectures.py"), os.path.join(tree, "scripts"))
        shutil.copytree(os.path.join(SOURCE, "scripts/exec_pid_check_boot"),
                        os.path.join(tree, "scripts/exec_pid_check_boot"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        shutil.copy2(os.path.join(SOURCE, "architectures.json"), tree)
        os.makedirs(os.path.join(tree, "doc"))
        for path, fixture, mode in (("README.md", test.get("fixture", README), test.get("readme_mode", 0o644)),
                                    ("doc/proven.md", test.get("proven", PROVEN), test.get("proven_mode", 0o644))):
            if fixture is not None:
                write(os.path.join(tree, path), fixture, mode)
        for preset, rows in test.get("rows", {}).items():
            # "TREE" in a row is the scratch tree's own path, as a real run prints it.
            write(os.path.join(place, "rows", preset),
                  "".join(row.replace("TREE", tree) + "\n" for row in rows), 0o644)
    else:
        shutil.copytree(os.path.join(SOURCE, "bench"), os.path.join(tree, "bench"),
                        ignore=shutil.ignore_patterns("*.c", "*.cpp", "CMakeLists.txt", "__pycache__"))
        os.makedirs(os.path.join(tree, "scripts"))
        shutil.copy2(os.path.join(SOURCE, "scripts/architectures.py"), os.path.join(tree, "scripts"))
        shutil.copytree(os.path.join(SOURCE, "scripts/exec_pid_check_boot"),
                        os.path.join(tree, "scripts/exec_pid_check_boot"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        if "table" in test:
            write(os.path.join(tree, "architectures.json"), test["table"], 0o644)
        else:
            shutil.copy2(os.path.join(SOURCE, "architectures.json"), tree)
        for preset in test.get("builds", []):
            build = os.path.join(tree, "build", preset)
            write(os.path.join(build, "exec-pid-check"),
                  "#!/bin/sh\necho FAIL >&2\nexit 1\n" if test.get("failing_check") else CHECK)
            for name, text in (("twin", SILENT), ("floor", CHECK), ("vfork-floor", CHECK), ("driver", DRIVER),
                               ("exec-pid-check-without-now", CHECK)):
                if test.get("leave_out") != name:
                    write(os.path.join(build, "bench", "exec-pid-check-twin" if name == "twin" else name), text)
    env = {"PATH": stand_ins, "TMPDIR": os.path.join(place, "tmp"), "LC_ALL": "C.UTF-8",
           "FAKE_PIDS": os.path.join(place, "pids"), "FAKE_ROWS": os.path.join(place, "rows")}
    env.update(test.get("env", {}))
    return place, tree, env


def command(tree, test):
    if TOOL == "bench":
        return [sys.executable, os.path.join(tree, "bench/run.py")] + test["argv"]
    return [os.path.join(tree, "scripts", TOOL)] + test.get("argv_jobs", []) + test["argv"]


def wait_until_started(place, test):
    """Until every stand-in the case expects is running."""
    expected = len(test["argv"]) if TOOL == "test-variants" else 1
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            with open(os.path.join(place, "pids", "sleep")) as sleeps:
                if len(sleeps.read().split()) >= expected:
                    return
        except FileNotFoundError:
            pass
        time.sleep(0.02)


def lines_match(patterns, text):
    """Whether text is one line, ended by a new line, for each full line pattern."""
    if not text:
        return patterns == []
    lines = text.split("\n")
    return lines.pop() == "" and len(lines) == len(patterns) and \
        all(re.fullmatch(pattern, line) for pattern, line in zip(patterns, lines))


def run_case(number, test):
    place, tree, env = prepare(number, test)
    before = listing(tree)
    documents = {"README.md": "readme", "doc/proven.md": "proven_after"}
    documents_before = {}
    for path in documents:
        if os.path.exists(os.path.join(tree, path)):
            with open(os.path.join(tree, path)) as document:
                documents_before[path] = document.read()
    child = subprocess.Popen(command(tree, test), cwd=place, env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if "signal" in test:
        wait_until_started(place, test)
        child.send_signal(test["signal"])
    try:
        stdout, stderr = child.communicate(timeout=20)
    except subprocess.TimeoutExpired:
        child.kill()
        stdout, stderr = child.communicate()
        return [f"still running after 20 s; stderr {stderr!r}"]
    faults = []
    if child.returncode != test["status"]:
        faults.append(f"status {child.returncode}, expected {test['status']}")
    if not lines_match(test["stderr"], stderr):
        faults.append(f"stderr {stderr!r}, expected lines matching {test['stderr']!r}")
    if isinstance(test["stdout"], list):
        if not lines_match(test["stdout"], stdout):
            faults.append(f"stdout {stdout!r}, expected lines matching {test['stdout']!r}")
    elif WALL_TIME.sub(" in N s", stdout) != WALL_TIME.sub(" in N s", test["stdout"]):
        faults.append(f"stdout {stdout!r}, expected {test['stdout']!r}")
    after = listing(tree)
    allowed = {f"build/{preset}.log" for preset in test.get("logs", [])}
    if after != before | allowed:
        faults.append(f"the tree changed: {sorted(after ^ before)}, expected {sorted(allowed)}")
    if os.listdir(env["TMPDIR"]):
        faults.append(f"left in TMPDIR: {os.listdir(env['TMPDIR'])}")
    for path, text_before in documents_before.items():
        with open(os.path.join(tree, path)) as document:
            text_after = document.read()
        want = test.get(documents[path])
        if want is None and text_after != text_before:
            faults.append(f"{path} changed: {text_after!r}")
        if want is not None:
            if not lines_match(want, text_after):
                faults.append(f"{path} {text_after!r}, expected lines matching {want!r}")
            if stat.S_IMODE(os.stat(os.path.join(tree, path)).st_mode) != 0o644:
                faults.append(f"{path} lost its mode")
    pids = os.path.join(place, "pids")
    for name in os.listdir(pids):
        with open(os.path.join(pids, name)) as started:
            for pid in started.read().split():
                deadline = time.monotonic() + 5
                while alive(int(pid)) and time.monotonic() < deadline:
                    time.sleep(0.02)
                if alive(int(pid)):
                    faults.append(f"stand-in {name} {pid} still running")
                    os.kill(int(pid), signal.SIGKILL)
    if not faults:
        shutil.rmtree(place)
    return faults


def missing_tools():
    return [name for name in REAL_TOOLS if shutil.which(name) is None]


def cases_of(tool):
    return {"test-variants": TEST_VARIANTS, "proven-table": PROVEN_TABLE, "bench": BENCH}[tool]


def main():
    configure(*sys.argv[1:4])
    missing = missing_tools()
    if missing:
        print(f"skipped: {', '.join(missing)} not on PATH")
        return 77
    cases = cases_of(TOOL)
    failed = 0
    for number, test in enumerate(cases):
        faults = run_case(number, test)
        print(f"{'ok' if not faults else 'FAILED'}: {TOOL}: {test['name']}")
        for fault in faults:
            print(f"    {fault}")
        failed += bool(faults)
    print(f"{TOOL}: {len(cases) - failed} of {len(cases)} cases passed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
