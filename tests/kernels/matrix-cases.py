#!/usr/bin/env python3
"""scripts/kernel-matrix on results given with --results: every kernel of
architectures.json in its row and suite's column, its verdict, seconds and
release, the table's reason where a kernel cannot boot, boot-check's reason
where it gave none, a note where an older image was booted, the counts;
refused results that miss a kernel or cannot be read. Its --check, in a copy
of the tree: up to date after a write, and out of date with a diff when
README's matrix or the kept outcomes differ from it.

usage: matrix-cases.py SCRATCH_DIR
Exit status: 0 as expected, 1 not.
"""
import json
import os
import re
import shutil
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
failing, erring, older = bootable[0], bootable[1], bootable[2]
entries = []
for row, suite, cell, name in names:
    entry = {"kernel": name, "arch": row["name"], "kernel_version": f"6.1.0-59-{cell['flavour']}",
             "verdict": "pass", "status": 0, "line": "OK: Fork PID 1 == Exec PID 1", "duration": 2.25,
             "reason": None, "check": {"arch": row["name"],
                                       "file": f"{ROOT}/build/{row['name']}-static/exec-pid-check"},
             "notes": []}
    if name == failing[3]:
        entry.update(verdict="fail", status=1, line="FAIL: Fork PID 5 != Exec PID 1")
    if name == erring[3]:
        entry.update(verdict="timeout", status=2, line=None, reason="no verdict within 120 s")
    if name == cannot[3]:
        entry.update(verdict="skip", status=2, line=None, reason="not booted here")
    if name == older[3]:
        entry.update(kernel_version=f"5.10.0-32-{cell['flavour']}", notes=[
            f"{name}: the mirror does not give linux-image-5.10.0-46-{cell['flavour']}: booting the newest "
            f"image of {cell['flavour']} it gives, linux-image-5.10.0-32-{cell['flavour']}"])
    entries.append(entry)
os.makedirs(SCRATCH, exist_ok=True)


def run(results):
    path = os.path.join(SCRATCH, "results.json")
    with open(path, "w") as output:
        json.dump({"results": results}, output)
    done = subprocess.run([MATRIX, "--print", "--results", path], capture_output=True, text=True)
    return done.returncode, done.stdout, done.stderr, path


status, out, err, path = run(entries)
lines = out.splitlines()
expect("status", status == 0, f"{status} {err}")
expect("stderr empty", err == "", err)
header = next((line for line in lines if line.startswith("| architecture")), "")
expect("a column per suite", header == "| architecture | flavour | check | bullseye | bookworm | "
       "bookworm-backports | trixie | sid |", header)
OLDER_NOTE = ("an older image: the mirror does not give the one the suite names (its linux-image package's "
              "newest), so boot-check booted the newest it gives")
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
               text == f"no verdict, 6.1.0-59 [{notes.get('no verdict within 120 s')}]", text)
    elif name == older[3]:
        expect(f"{name} the older release booted, with its note", text == "OK 2.2 s, 5.10.0-32 "
               f"[{notes.get(OLDER_NOTE)}]", text)
    elif cell.get("cannot"):
        expect(f"{name} cannot, with the table's reason", text == f"– [{notes.get(cell['cannot'])}]", text)
    else:
        expect(f"{name} OK with its release", text is not None and text.startswith("OK 2.2 s, 6.1.0-59"), text)
expect("a flavour not in a suite is a dot", any("| · |" in line for line in lines))
refused = sum(1 for _, _, cell, _ in names if cell.get("cannot"))
booted = len(names) - refused
expect("the counts", f": {booted} Debian kernels booted ({booted - 2} OK, 1 FAIL, 1 no verdict), and {refused} "
       "refused without a boot" in out, lines[0] if lines else out)
expect("a line for every kernel's row", len({(row["name"], cell["flavour"]) for row, _, cell, _ in names}) ==
       sum(1 for line in lines if line.startswith("| ") and not line.startswith(("| architecture", "|---"))),
       out)
expect("the check's variant", f"`{failing[0]['name']}-static`" in out)

status, out, err, _ = run(entries[1:])
expect("a missing kernel: status", status == 2, str(status))
expect("a missing kernel: the line", err == f"kernel-matrix: the results have no {entries[0]['kernel']}\n", err)
expect("a missing kernel: no matrix", out == "", out)
done = subprocess.run([MATRIX, "--print", "--results", os.path.join(SCRATCH, "none.json")],
                      capture_output=True, text=True)
expect("unreadable results", done.returncode == 2 and done.stderr ==
       f"kernel-matrix: cannot read the results {SCRATCH}/none.json: No such file or directory\n", done.stderr)

# --check, in a copy of the tree: what it compares is the copy's README and kept outcomes.
tree = os.path.join(SCRATCH, "tree")
shutil.rmtree(tree, ignore_errors=True)
shutil.copytree(os.path.join(ROOT, "scripts"), os.path.join(tree, "scripts"),
                ignore=shutil.ignore_patterns("__pycache__", "kernel-matrix.json"))
shutil.copy(os.path.join(ROOT, "architectures.json"), tree)
with open(os.path.join(tree, "README.md"), "w") as readme:
    readme.write("intro\n<!-- kernel-matrix: begin -->\nold\n<!-- kernel-matrix: end -->\nafter\n")
copy = os.path.join(tree, "scripts", "kernel-matrix")
kept = os.path.join(tree, "scripts", "kernel-matrix.json")


def in_copy(*arguments):
    done = subprocess.run([copy] + list(arguments), capture_output=True, text=True)
    return done.returncode, done.stdout, done.stderr


run(entries)
status, out, err = in_copy("--check")
expect("--check without kept outcomes: status 2", status == 2 and err.startswith(
    "kernel-matrix: cannot read the results "), f"{status} {err}")
status, out, err = in_copy("--results", path)
expect("written from results", status == 0 and err == "" and out == "", f"{status} {out} {err}")
status, out, err = in_copy("--check")
expect("--check after a write: up to date", (status, out, err) == (0, "", ""), f"{status} {out} {err}")
with open(os.path.join(tree, "README.md")) as readme:
    written = readme.read()
expect("README's text around the matrix kept", written.startswith("intro\n<!-- kernel-matrix: begin -->\nMade by")
       and written.endswith("<!-- kernel-matrix: end -->\nafter\n"), written[:80])
with open(os.path.join(tree, "README.md"), "w") as readme:
    readme.write(written.replace("FAIL 2.2 s", "OK 2.2 s", 1))
status, out, err = in_copy("--check")
expect("--check with a cell edited by hand: status 1", status == 1, str(status))
expect("--check with a cell edited by hand: the diff", re.search(r"^-\|.* OK 2\.2 s", out, re.MULTILINE) and
       re.search(r"^\+\|.* FAIL 2\.2 s", out, re.MULTILINE), out)
expect("--check with a cell edited by hand: the line", err == "kernel-matrix: README.md's kernel matrix is not "
       "what scripts/kernel-matrix.json gives: run scripts/kernel-matrix --results scripts/kernel-matrix.json, "
       "or boot it again\n", err)
with open(os.path.join(tree, "README.md"), "w") as readme:
    readme.write(written)
with open(kept) as kept_file:
    outcomes = json.load(kept_file)
outcomes["results"] = outcomes["results"][1:]
with open(kept, "w") as kept_file:
    json.dump(outcomes, kept_file)
status, out, err = in_copy("--check")
expect("--check with a kernel the kept outcomes miss", (status, out) == (1, "") and err ==
       f"kernel-matrix: scripts/kernel-matrix.json has no {entries[0]['kernel']}, which architectures.json has: "
       "boot the matrix again (scripts/kernel-matrix)\n", f"{status} {out} {err}")
shutil.rmtree(tree)
for failure in failures:
    print(failure)
print("kernel-matrix: as expected" if not failures else f"kernel-matrix: {len(failures)} faults")
sys.exit(1 if failures else 0)
