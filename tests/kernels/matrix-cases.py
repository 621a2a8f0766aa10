#!/usr/bin/env python3
"""scripts/kernel-matrix on results given with --results: every kernel of
architectures.json in its row and suite's column, its verdict and seconds,
the table's reason where a kernel cannot boot, boot-check's reason where it
gave none; refused results that miss a kernel or cannot be read.

usage: matrix-cases.py SCRATCH_DIR
Exit status: 0 as expected, 1 not.
"""
import json
import os
import re
import subprocess
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(ROOT, "scripts"))
sys.dont_write_bytecode = True
from exec_pid_check_boot import architectures  # noqa: E402
from exec_pid_check_boot.testing import expect, failures  # noqa: E402

MATRIX = os.path.join(ROOT, "scripts", "kernel-matrix")
SCRATCH = sys.argv[1]
table = architectures.load()
names = [(row, suite, cell, f"debian:{suite}/{cell['flavour']}:{row['debian_arch']}")
         for row in table["architectures"] for suite, cells in row.get("kernels", {}).items()
         for cell in cells]
bootable = [name for name in names if not name[2].get("cannot")]
cannot = next(name for name in names if name[2].get("cannot"))
failing, erring = bootable[0], bootable[1]
entries = []
for row, suite, cell, name in names:
    entry = {"kernel": name, "arch": row["name"], "kernel_version": "6.1.0-59", "verdict": "pass",
             "status": 0, "line": "OK: Fork PID 1 == Exec PID 1", "duration": 2.25, "reason": None,
             "check": {"arch": row["name"], "file": f"{ROOT}/build/{row['name']}-static/exec-pid-check"},
             "notes": []}
    if name == failing[3]:
        entry.update(verdict="fail", status=1, line="FAIL: Fork PID 5 != Exec PID 1")
    if name == erring[3]:
        entry.update(verdict="timeout", status=2, line=None, reason="no verdict within 120 s")
    if name == cannot[3]:
        entry.update(verdict="skip", status=2, line=None, reason="not booted here")
    entries.append(entry)
os.makedirs(SCRATCH, exist_ok=True)


def run(results):
    path = os.path.join(SCRATCH, "results.json")
    with open(path, "w") as output:
        json.dump({"results": results}, output)
    done = subprocess.run([MATRIX, "--check", "--results", path], capture_output=True, text=True)
    return done.returncode, done.stdout, done.stderr, path


status, out, err, path = run(entries)
lines = out.splitlines()
expect("status", status == 0, f"{status} {err}")
expect("stderr empty", err == "", err)
header = next((line for line in lines if line.startswith("| architecture")), "")
expect("a column per suite", header == "| architecture | flavour | check | bullseye | bookworm | "
       "bookworm-backports | trixie | sid |", header)
notes = {match.group(2): match.group(1) for match in map(re.compile(r"\[(\d+)\] (.*)").fullmatch, lines) if match}


def cell_text(row, suite, cell):
    found = next((line for line in lines if line.startswith(f"| {row['name']} | {cell['flavour']} |")), None)
    if found is None:
        return None
    columns = [column.strip() for column in found.strip("|").split("|")]
    return columns[3 + ["bullseye", "bookworm", "bookworm-backports", "trixie", "sid"].index(suite)]


for row, suite, cell, name in names:
    text = cell_text(row, suite, cell)
    if name == failing[3]:
        expect(f"{name} FAIL", text is not None and text.startswith("FAIL 2.2 s"), text)
    elif name == erring[3]:
        expect(f"{name} no verdict with its reason",
               text == f"no verdict [{notes.get('no verdict within 120 s')}]", text)
    elif cell.get("cannot"):
        expect(f"{name} cannot, with the table's reason", text == f"– [{notes.get(cell['cannot'])}]", text)
    else:
        expect(f"{name} OK", text is not None and text.startswith("OK 2.2 s"), text)
expect("a flavour not in a suite is a dot", any("| · |" in line for line in lines))
expect("the check's variant", f"`{failing[0]['name']}-static`" in out)

status, out, err, _ = run(entries[1:])
expect("a missing kernel: status", status == 2, str(status))
expect("a missing kernel: the line", err == f"kernel-matrix: the results have no {entries[0]['kernel']}\n", err)
expect("a missing kernel: no matrix", out == "", out)
done = subprocess.run([MATRIX, "--check", "--results", os.path.join(SCRATCH, "none.json")],
                      capture_output=True, text=True)
expect("unreadable results", done.returncode == 2 and done.stderr ==
       f"kernel-matrix: cannot read the results {SCRATCH}/none.json: No such file or directory\n", done.stderr)
for failure in failures:
    print(failure)
print("kernel-matrix: as expected" if not failures else f"kernel-matrix: {len(failures)} faults")
sys.exit(1 if failures else 0)
