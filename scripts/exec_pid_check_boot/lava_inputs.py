"""Fetches what the lab's recipe takes for one architecture of
architectures.json and a Debian suite into FOLDER, and prints each path as
a shell assignment to paste or eval.

usage: lava/fetch-inputs --arch ARCH [--suite SUITE] [--flavour FLAVOUR] FOLDER

  the table's name of the architecture                         ARCH=
  FOLDER/vmlinuz         the kernel image                      KERNEL=
  FOLDER/kernel-package  its kernel package, unpacked          KERNEL_PACKAGE_DIR=
                         (what make-initramfs --kernel-root takes)
  FOLDER/busybox         Debian's busybox-static of the        BUSYBOX=
                         architecture, from the same suite

ARCH is a name (x86-64, aarch64...) or Debian architecture (amd64,
arm64...) of the table; SUITE is bookworm unless given. The kernel is the
flavour the table marks ci for that suite in the architecture's row, or
--flavour. Everything comes through boot-check's fetch: Debian's mirror of
this machine's apt sources, private package lists kept in the kernel cache
($EXEC_PID_CHECK_KERNEL_CACHE, as boot-check's), verified with Debian's
archive keyring; nothing is installed. FOLDER is made if it is not there;
the three entries are replaced, nothing else in it is touched.

Exit status: 0 fetched and printed; 2 bad usage, an architecture, suite or
flavour the table or the mirror does not have, a download that failed, or
a FOLDER that cannot be written (the reason in one line on standard error).
"""
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile

from . import NoVerdict
from .fetching import cell_of, download_package, fetch_debian_kernel
from .lava_tool import Refused, failed, load_table, parser as tool_parser

DEFAULT_SUITE = "bookworm"
WORK_PREFIX = ".fetch-inputs."
ENTRIES = (("KERNEL", "vmlinuz"), ("KERNEL_PACKAGE_DIR", "kernel-package"), ("BUSYBOX", "busybox"))
BUSYBOX_PLACES = ("bin/busybox", "usr/bin/busybox")
# As Debian names its suites and kernel flavours.
SUITE = re.compile(r"[a-z][a-z0-9-]*")
FLAVOUR = re.compile(r"[a-z0-9][a-z0-9.+-]*")


class Stopped(Exception):
    pass


class NeverStops:
    """fetching's tools poll a stop; a signal here raises Stopped instead."""

    def check(self):
        pass


def architecture(table, name):
    for row in table["architectures"]:
        if name in (row["name"], row["debian_arch"]):
            return row
    names = ", ".join(row["name"] for row in table["architectures"])
    raise Refused(f"no architecture {name} in architectures.json ({names})")


def ci_flavour(row, suite):
    """The flavour the table marks ci in the row's suite."""
    kernels = row.get("kernels") or {}
    if not kernels:
        raise Refused(f"architectures.json has no Debian kernel of {row['name']} in any suite: "
                      f"{row['system'].get('note', 'none is booted')}")
    for cell in kernels.get(suite, []):
        if cell.get("ci"):
            return cell["flavour"]
    marked = [name for name, cells in kernels.items() if any(cell.get("ci") for cell in cells)]
    listed = ", ".join(cell["flavour"] for cell in kernels.get(suite, []))
    raise Refused(f"architectures.json marks no {suite} kernel of {row['name']} ci "
                  f"(suites with one: {', '.join(marked)}"
                  f"{f'; {suite} has {listed}' if listed else ''}): give --flavour or another --suite")


def usable_folder(folder):
    """FOLDER, made if it is not there; a fault in it is refused before any
    download."""
    try:
        os.makedirs(folder, exist_ok=True)
    except FileExistsError:
        raise Refused(f"{folder} is not a folder (the output folder)")
    except OSError as error:
        raise Refused(f"{folder}: {error.strerror} (the output folder)")
    if not os.path.isdir(folder):
        raise Refused(f"{folder} is not a folder (the output folder)")
    if not os.access(folder, os.W_OK | os.X_OK):
        raise Refused(f"{folder}: Permission denied (the output folder)")
    return os.path.abspath(folder)


def unpack_busybox(deb, work, destination):
    unpacked = os.path.join(work, "busybox-static")
    done = subprocess.run(["dpkg-deb", "-x", deb, unpacked], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL)
    if done.returncode != 0:
        said = done.stderr.strip().splitlines()
        raise NoVerdict(f"cannot unpack {os.path.basename(deb)}: "
                        f"{said[-1] if said else f'dpkg-deb ended with status {done.returncode}'}")
    found = [place for place in BUSYBOX_PLACES if os.path.isfile(os.path.join(unpacked, place))]
    if not found:
        raise NoVerdict(f"{os.path.basename(deb)} holds no {' or '.join(BUSYBOX_PLACES)}")
    shutil.copy(os.path.join(unpacked, found[0]), destination)


def busybox_of(suite, debian_arch, destination, stop):
    """Debian's static busybox of the architecture from the suite, copied to
    destination (its folder holds the scratch work for as long as it
    lasts)."""
    work = tempfile.mkdtemp(prefix=WORK_PREFIX, dir=os.path.dirname(destination))
    try:
        deb = download_package(suite, debian_arch, "busybox-static", work, stop)
        unpack_busybox(deb, work, destination)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def fetch(row, suite, flavour, folder):
    """The three entries fetched into a scratch folder in FOLDER, then
    renamed into place; {assignment name: path}."""
    spec = f"debian:{suite}/{flavour}:{row['debian_arch']}"
    stop = NeverStops()
    work = tempfile.mkdtemp(prefix=WORK_PREFIX, dir=folder)
    try:
        image = fetch_debian_kernel(spec, stop)[0]
        tree = fetch_debian_kernel(spec, stop, root=True)[0]
        shutil.copy(image, os.path.join(work, "vmlinuz"))
        shutil.copytree(tree, os.path.join(work, "kernel-package"), symlinks=True)
        busybox_of(suite, row["debian_arch"], os.path.join(work, "busybox"), stop)
        paths = {}
        for name, entry in ENTRIES:
            path = os.path.join(folder, entry)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            elif os.path.lexists(path):
                os.unlink(path)
            os.rename(os.path.join(work, entry), path)
            paths[name] = path
        return paths
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main(arguments):
    parser = tool_parser("fetch-inputs", __doc__)
    parser.add_argument("--arch", required=True, help="a name or Debian architecture of architectures.json")
    parser.add_argument("--suite", default=DEFAULT_SUITE, help=f"a Debian suite ({DEFAULT_SUITE} unless given)")
    parser.add_argument("--flavour", help="the kernel flavour (the one the table marks ci unless given)")
    parser.add_argument("folder", help="where the three go")
    options = parser.parse_args(arguments)

    def stopped(number, frame):
        raise Stopped(f"ended by signal {number}")
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(number, stopped)
    try:
        for option, value, form in (("--suite", options.suite, SUITE), ("--flavour", options.flavour, FLAVOUR)):
            if value is not None and not form.fullmatch(value):
                raise Refused(f"{option} {value!r} is not a Debian {option[2:]}'s name")
        row = architecture(load_table(), options.arch)
        flavour = options.flavour or ci_flavour(row, options.suite)
        cell = cell_of(row, options.suite, flavour)
        if cell is not None and cell.get("cannot"):
            raise Refused(f"{row['name']}'s {options.suite}/{flavour} kernel is not booted here: {cell['cannot']}")
        folder = usable_folder(options.folder)
        paths = fetch(row, options.suite, flavour, folder)
    except (Refused, OSError) as error:
        return failed("fetch-inputs", error)
    except (NoVerdict, Stopped) as reason:
        print(f"fetch-inputs: {reason}", file=sys.stderr)
        return 2
    text = f"ARCH={shlex.quote(row['name'])}\n"
    text = (text + "".join(f"{name}={shlex.quote(paths[name])}\n" for name, _ in ENTRIES)).encode()
    try:
        while text:
            text = text[os.write(1, text):]
    except OSError as error:
        print(f"fetch-inputs: cannot write the paths: {error.strerror}", file=sys.stderr)
        return 2
    return 0
