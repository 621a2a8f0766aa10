"""Reads architectures.json, the one table of every architecture's facts,
for the scripts, the benchmark and setup.sh.

As a program (through scripts/architectures.py): python3 scripts/architectures.py packages [--all | --target VARIANT | --boot]
prints the Debian packages that the default variant (or every variant, or
one, or the static variant boot-check builds for the default's kernels,
with their emulator) needs from the table, one per line; 'variants' prints every variant's
name. Exit status: 0 printed; 2 bad usage, an unknown variant, or a table
that cannot be read.
"""
import json
import os
import sys

TABLE_NAME = "architectures.json"
# In the source tree the table is at the top, two folders up from this
# module; installed, beside the package.
HERE = os.path.dirname(os.path.realpath(__file__))
PLACES = (os.path.join(HERE, "..", "..", TABLE_NAME), os.path.join(HERE, "..", TABLE_NAME))


class TableError(Exception):
    pass


def load():
    for place in PLACES:
        if os.path.isfile(place):
            try:
                with open(place) as table:
                    return json.load(table)
            except (OSError, ValueError) as error:
                raise TableError(f"cannot read {os.path.normpath(place)}: {error}")
    raise TableError(f"{TABLE_NAME} not found beside {os.path.dirname(HERE)} or above it")


def variants(table):
    """[(variant name, its row, its kind: dynamic, static or musl)], in the
    presets' order: every architecture's dynamic and static variant, then
    the musl ones."""
    rows = table["architectures"]
    found = []
    for row in rows:
        found += [(row["name"], row, "dynamic"), (f"{row['name']}-static", row, "static")]
    found += [(f"{row['name']}-musl", row, "musl") for row in rows if row.get("musl")]
    return found


def variant(table, name):
    for found in variants(table):
        if found[0] == name:
            return found
    raise TableError(f"no variant {name} in {TABLE_NAME}")


def row(table, name):
    for found in table["architectures"]:
        if found["name"] == name:
            return found
    raise TableError(f"no architecture {name} in {TABLE_NAME}")


def kernel_cases(table, arch):
    """The kernel cases of the static variants of the row named arch, by
    row in the table's order, then by suite name, then in the suite's order: (case name, what boot-check fetches, its kind, whether CI
    runs it) for every cell of the rows' kernels that can boot here and runs
    the row's check (kind "ok", and "fail_for_a_foreign_id" where the cell
    has a fail case) or refuses it (kind "cannot_run_it")."""
    cases = []
    for kernel_row in table["architectures"]:
        for suite, cells in sorted((kernel_row.get("kernels") or {}).items()):
            for cell in cells:
                if "cannot" in cell:
                    continue
                name = f"Kernels.{suite}.{kernel_row['name']}.{cell['flavour']}"
                fetched = f"{suite}/{cell['flavour']}:{kernel_row['debian_arch']}"
                in_ci = bool(cell.get("ci"))
                if arch in cell["checks"]:
                    cases.append((f"{name}.Ok", fetched, "ok", in_ci))
                    if cell.get("fail_case"):
                        cases.append((f"{name}.FailForAForeignId", fetched, "fail_for_a_foreign_id", in_ci))
                elif arch in cell.get("refuses", []):
                    cases.append((f"{name}.CannotRunItIsNoVerdict", fetched, "cannot_run_it", in_ci))
    return cases


def own_kernel(table, arch):
    """The first bookworm kernel that runs the row's check, as boot-check
    fetches it; None if there is none."""
    for _, fetched, kind, _ in kernel_cases(table, arch):
        if kind == "ok" and fetched.startswith("bookworm/"):
            return fetched
    return None


def packages_of(table, name, emulators=True):
    """What building and testing one variant needs, beyond the common tools;
    without emulators, what building and running it natively needs."""
    _, found, kind = variant(table, name)
    needed = list(found["packages"])
    if kind == "musl":
        needed.append(found["musl"]["package"])
    if emulators:
        if not found["native"]:
            needed.append("qemu-user-static")
        needed.append(found["system"]["package"])
    return needed


def main(arguments):
    usage = "usage: architectures.py packages [--all | --target VARIANT | --boot] | variants"
    try:
        table = load()
        if arguments == ["variants"]:
            names = [name for name, _, _ in variants(table)]
        elif arguments[:1] == ["packages"] and len(arguments) <= 3:
            rest = arguments[1:]
            emulators = rest != []
            if rest == []:
                chosen = [table["roles"]["default"]]
            elif rest == ["--all"]:
                chosen = [name for name, _, _ in variants(table)]
                names = [package for found in table["architectures"]
                         for package in found.get("test_packages", [])]
            elif len(rest) == 2 and rest[0] == "--target":
                chosen = [rest[1]]
            elif rest == ["--boot"]:
                # What boot-check builds in a source tree for the default
                # check: its musl variant, else its static one.
                default = table["roles"]["default"]
                kinds = {kind: name for name, found, kind in variants(table) if found["name"] == default}
                chosen = [kinds.get("musl") or kinds["static"]]
            else:
                print(usage, file=sys.stderr)
                return 2
            names = names if rest == ["--all"] else []
            for name in chosen:
                names += [package for package in packages_of(table, name, emulators)
                          if package not in names]
        else:
            print(usage, file=sys.stderr)
            return 2
    except (TableError, KeyError, TypeError) as error:
        print(f"architectures.py: {error}", file=sys.stderr)
        return 2
    print("\n".join(names))
    return 0
