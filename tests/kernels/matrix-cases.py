#!/usr/bin/env python3
"""scripts/kernel-matrix on results given with --results: every kernel of
architectures.json in its row and suite's column, its verdict, seconds and
release, the table's reason where a kernel cannot boot, boot-check's reason
where it gave none, a note where an older image was booted, the counts; the
summary's row of each architecture, its counts and releases; refused
results that miss a kernel or cannot be read. Its --check, in a copy of the
tree: up to date after a write, and out of date with a diff when
doc/proven.md's matrix, README's summary or the kept outcomes differ from it.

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
printed = out.splitlines()
summary_at = next((number for number, line in enumerate(printed) if line.startswith("Booted by ")), len(printed))
lines, summary_lines = printed[:summary_at], printed[summary_at:]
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

expect("the summary after the matrix and an empty line", summary_at < len(printed) and printed[summary_at - 1] == ""
       and summary_lines[0].startswith("Booted by `scripts/kernel-matrix` on ") and
       summary_lines[0].endswith(" is in [doc/proven.md](doc/proven.md)."), summary_lines[:1])
expect("the summary's columns", summary_lines[2:4] == [
    "| architecture | booted | OK/FAIL/no verdict | refused | releases |", "|---|---|---|---|---|"],
    summary_lines[2:4])
wanted_rows = []
for arch in dict.fromkeys(row["name"] for row, _, _, _ in names):
    mine = [name for name in names if name[0]["name"] == arch]
    refused_here = sum(1 for name in mine if name[2].get("cannot"))
    failed_here = sum(1 for name in mine if name[3] == failing[3])
    erred_here = sum(1 for name in mine if name[3] == erring[3])
    booted_here = len(mine) - refused_here
    releases = "5.10–6.1" if any(name[3] == older[3] for name in mine) else "6.1"
    wanted_rows.append(f"| {arch} | {booted_here} | {booted_here - failed_here - erred_here}/{failed_here}/"
                       f"{erred_here} | {refused_here} | {releases} |")
expect("the summary: a row per architecture, its counts and releases", summary_lines[4:] == wanted_rows,
       "\n".join(summary_lines[4:]))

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
os.makedirs(os.path.join(tree, "doc"))
PROVEN_MD = os.path.join(tree, "doc", "proven.md")
README_MD = os.path.join(tree, "README.md")
with open(PROVEN_MD, "w") as proven:
    proven.write("intro\n<!-- kernel-matrix: begin -->\nold\n<!-- kernel-matrix: end -->\nafter\n")
with open(README_MD, "w") as readme:
    readme.write("intro\n<!-- kernel-summary: begin -->\nold\n<!-- kernel-summary: end -->\nafter\n")
copy = os.path.join(tree, "scripts", "kernel-matrix")
kept = os.path.join(tree, "scripts", "kernel-matrix.json")


def read(path):
    with open(path) as document:
        return document.read()


def rewrite(path, text):
    with open(path, "w") as document:
        document.write(text)


def in_copy(*arguments):
    done = subprocess.run([copy] + list(arguments), capture_output=True, text=True)
    return done.returncode, done.stdout, done.stderr


run(entries)
status, out, err = in_copy("--check")
expect("--check without kept outcomes: status 2", status == 2 and err.startswith(
    "kernel-matrix: cannot read the results "), f"{status} {err}")
rewrite(README_MD, "intro\nno summary\n")
status, out, err = in_copy("--results", path)
expect("a README without the summary's markers: refused before a write", (status, out) == (2, "") and err ==
       "kernel-matrix: README.md needs one <!-- kernel-summary: begin --> line and after it one "
       "<!-- kernel-summary: end --> line\n" and not os.path.exists(kept) and
       read(PROVEN_MD).endswith("\nold\n<!-- kernel-matrix: end -->\nafter\n"), f"{status} {out} {err}")
rewrite(README_MD, "intro\n<!-- kernel-summary: begin -->\nold\n<!-- kernel-summary: end -->\nafter\n")
status, out, err = in_copy("--results", path)
expect("written from results", status == 0 and err == "" and out == "", f"{status} {out} {err}")
status, out, err = in_copy("--check")
expect("--check after a write: up to date", (status, out, err) == (0, "", ""), f"{status} {out} {err}")
written, summed = read(PROVEN_MD), read(README_MD)
expect("doc/proven.md's text around the matrix kept", written.startswith(
    "intro\n<!-- kernel-matrix: begin -->\nMade by") and written.endswith("<!-- kernel-matrix: end -->\nafter\n"),
    written[:80])
expect("README's text around the summary kept", summed.startswith(
    "intro\n<!-- kernel-summary: begin -->\nBooted by") and summed.endswith(
    "\n" + wanted_rows[-1] + "\n<!-- kernel-summary: end -->\nafter\n"), summed)
rewrite(PROVEN_MD, written.replace("FAIL 2.2 s", "OK 2.2 s", 1))
status, out, err = in_copy("--check")
expect("--check with a cell edited by hand: status 1", status == 1, str(status))
expect("--check with a cell edited by hand: the diff", re.search(r"^-\|.* OK 2\.2 s", out, re.MULTILINE) and
       re.search(r"^\+\|.* FAIL 2\.2 s", out, re.MULTILINE) and
       out.startswith("--- doc/proven.md (kernel-matrix, as it is)\n"), out)
expect("--check with a cell edited by hand: the line", err == "kernel-matrix: doc/proven.md's kernel matrix is "
       "not what scripts/kernel-matrix.json gives: run scripts/kernel-matrix --results scripts/kernel-matrix.json, "
       "or boot it again\n", err)
rewrite(PROVEN_MD, written)
rewrite(README_MD, summed.replace(wanted_rows[0], wanted_rows[0].replace("/1/1 |", "/0/1 |"), 1))
status, out, err = in_copy("--check")
expect("--check with the summary edited by hand: status 1 and the diff", status == 1 and
       out.startswith("--- README.md (kernel-summary, as it is)\n") and
       f"\n-{wanted_rows[0].replace('/1/1 |', '/0/1 |')}\n+{wanted_rows[0]}\n" in out, f"{status} {out}")
expect("--check with the summary edited by hand: the line", err == "kernel-matrix: README.md's kernel summary is "
       "not what scripts/kernel-matrix.json gives: run scripts/kernel-matrix --results scripts/kernel-matrix.json, "
       "or boot it again\n", err)
rewrite(README_MD, summed)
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
