"""Builds the initramfs for the LAVA jobs: static busybox, a static
exec-pid-check as /exec-pid-check, lava/run-check as /run-check, and an
/init that mounts the kernel's file systems and gives LAVA a shell prompt
on the console.

usage: lava/make-initramfs [--busybox PATH] [--kernel-root DIR --arch ARCH]
                           PROGRAM OUTPUT

--kernel-root names an unpacked kernel package (its lib/modules/VERSION, or
usr/lib/modules/VERSION as trixie's packages hold it) of the architecture
ARCH (a name in architectures.json, e.g. x86-64, aarch64): the disk drivers
that a lava-test-shell job's overlay drive needs there (the table's
lava.modules: ata_piix, sd_mod and ext4 on x86, virtio_pci, virtio_blk and
ext4 on the virtio machines) go in with the modules they depend on, and
init loads them. DIR is only read: the module index is built in a scratch
folder. Modules compressed with xz or gzip go in decompressed; zstd ones
are refused. Each module must be a whole ELF file of ARCH.

PROGRAM and busybox must be whole static ELF programs that a kernel of ARCH
runs, as the table's kernels of it say (without --arch, the kernel of some
one architecture of the table must run both), and busybox must hold
BusyBox's applet table with the applets init uses. Nothing given is run
here: all of this is read from the files.

OUTPUT is written whole or not at all (a temporary file beside it, renamed
at the end), and never over one of the inputs (PROGRAM, busybox,
lava/run-check, a module).

Exit status: 0 written; 2 bad usage, or a file missing or unusable.
"""
import gzip
import lzma
import os
import re
import shutil
import subprocess
import tempfile

from . import architectures
from .cpio import TRAILER, cpio_entry
from .elf import elf_of
from .files import same_file
from .lava_tool import Refused, failed, load_table, parser as parser_of, read_regular

PROMPT = "exec-pid-check:/# "  # LAVA wants a ':' or '\\' in a prompt


INIT = """#!/bin/busybox sh
/bin/busybox --install -s /bin
mkdir -p /proc /sys /dev /tmp /mnt
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
{load_modules}
export PS1='{prompt}' HOME=/ PATH=/bin:/
# A job's commands arrive on the console; the shell must own it as its
# controlling terminal for job control and signals.
while true; do
	setsid cttyhack sh -i
done
"""

# The overlay drive of a lava-test-shell job: busybox has no udev, so the
# /dev/disk/by-uuid link LAVA mounts it by is made here, once the drive is
# probed (an emulated machine may take seconds). busybox here has no blkid:
# the UUID of an ext2 file system is the 16 bytes at 1128 (104 into the
# superblock at 1024).
LOAD_MODULES = """for module in /modules/*.ko; do insmod "$module" 2>/dev/null; done
for second in 1 2 3 4 5 6 7 8 9 10; do
	ls /dev/sd? /dev/vd? >/dev/null 2>&1 && break
	sleep 1
done
mkdir -p /dev/disk/by-uuid
for disk in /dev/sd? /dev/vd?; do
	[ -b "$disk" ] || continue
	u=$(od -An -tx1 -j 1128 -N 16 "$disk" | tr -d ' \\n')
	[ ${#u} -eq 32 ] || continue
	ln -sf "$disk" "/dev/disk/by-uuid/${u:0:8}-${u:8:4}-${u:12:4}-${u:16:4}-${u:20:12}"
done"""


# What init and the module loader above run: busybox must hold each applet.
INIT_APPLETS = ("sh", "mkdir", "mount", "setsid", "cttyhack")
LOADER_APPLETS = ("insmod", "ls", "sleep", "od", "tr", "ln")


def target_names(target):
    """The table's names of the architectures whose programs are target."""
    table = table_rows()
    names = [row["name"] for row in table if target_of(row) == target]
    if names:
        return " or ".join(names)
    return f"ELF machine {target[2]} ({target[0]}-bit {target[1]}-endian)"


def table_rows():
    return load_table()["architectures"]


def target_of(row):
    return (row["elf"]["class"], row["elf"]["byte_order"], row["elf"]["machine"])


def runs_on(row):
    """The ELF targets a kernel of the row runs: its own, and those the
    table's kernels of it check."""
    names = {name for flavours in row.get("kernels", {}).values() for kernel in flavours
             for name in kernel.get("checks", [])}
    return {target_of(row)} | {target_of(other) for other in table_rows() if other["name"] in names}


def whole_elf(data, found, path, what):
    """Refuses a file cut off before the end of its headers, loaded
    segments or sections."""
    if found.end > len(data):
        raise Refused(f"{path} is truncated: {len(data)} bytes of {found.end} ({what})")


def static_program(path, what):
    """The bytes and ELF target of a whole static program."""
    data = read_regular(path, what)
    found = elf_of(data)
    if found is None or not found.programs or found.dynamic or found.end is None:
        raise Refused(f"{path} is not a static program ({what})")
    whole_elf(data, found, path, what)
    return data, found.target


def applets(data):
    """The names in BusyBox's applet table: NUL-ended, sorted, and starting
    with its test applets [ and [[; None where there is none. What comes
    before the table is the linker's: a NUL in some builds, the last byte of
    other data in others (trixie's riscv64 busybox)."""
    start = data.find(b"[\0[[\0")
    if start < 0 or b"BusyBox v" not in data:
        return None
    names, at = [], start
    while True:
        end = data.find(b"\0", at)
        if end <= at:
            return names
        names.append(data[at:end].decode("ascii", "replace"))
        at = end + 1


def check_busybox(data, path, needed):
    found = applets(data)
    if found is None:
        raise Refused(f"{path} is not busybox: it holds no BusyBox applet table (busybox)")
    missing = [name for name in needed if name not in found]
    if missing:
        raise Refused(f"{path} is a busybox without the applets {', '.join(missing)} (busybox)")


def modules_folder(kernel_root):
    """kernel_root's lib/modules, or usr/lib/modules (trixie's packages
    hold their modules there alone)."""
    found = [os.path.join(kernel_root, prefix, "modules") for prefix in ("lib", "usr/lib")
             if os.path.isdir(os.path.join(kernel_root, prefix, "modules"))]
    if len(found) == 2 and not same_file(*found):
        raise Refused(f"{kernel_root} holds both lib/modules and usr/lib/modules: unpack one kernel package")
    if not found:
        try:
            os.listdir(os.path.join(kernel_root, "lib", "modules"))
        except OSError as error:
            raise Refused(f"{kernel_root} has no lib/modules nor usr/lib/modules: {error.strerror}")
        raise Refused(f"{kernel_root}/lib/modules is not a directory")
    return found[0]


def module_index(kernel_root, scratch):
    """Makes scratch a kernel root of its own, indexed by depmod there: its
    lib/modules/VERSION links to the user's module folders and holds copies
    of the few files depmod reads, so depmod writes nothing into the user's
    tree. Returns the user's modules folder and VERSION."""
    modules = modules_folder(kernel_root)
    releases = os.listdir(modules)
    if len(releases) != 1:
        raise Refused(f"{modules} holds no single VERSION folder")
    release = releases[0]
    source = os.path.join(modules, release)
    copy = os.path.join(scratch, "lib", "modules", release)
    os.makedirs(copy)
    for name in os.listdir(source):
        path = os.path.join(source, name)
        if os.path.isdir(path):
            os.symlink(os.path.abspath(path), os.path.join(copy, name))
        elif name in ("modules.order", "modules.builtin", "modules.builtin.modinfo"):
            shutil.copyfile(path, os.path.join(copy, name))
    if shutil.which("depmod") is None or shutil.which("modprobe") is None:
        raise Refused("depmod and modprobe are not installed: apt-get install kmod")
    done = subprocess.run(["depmod", "-b", scratch, release], capture_output=True, text=True)
    if done.returncode != 0:
        raise Refused(f"depmod failed on {source}: {last_line(done.stderr.replace(copy, source))}")
    return modules, release


def last_line(text):
    lines = text.strip().splitlines()
    return lines[-1] if lines else "no message"


def overlay_drive_row(name):
    """The architecture's row, which names the overlay drive's modules."""
    try:
        row = architectures.row(load_table(), name)
    except architectures.TableError as error:
        raise Refused(str(error))
    if not (row.get("lava") or {}).get("modules"):
        raise Refused(f"architectures.json names no overlay drive modules for {name}")
    return row


def modules_in_load_order(kernel_root, modules, scratch):
    """The overlay drive's modules and those they need, dependencies first,
    as paths into kernel_root (none for a module built into the kernel)."""
    modules_root, release = module_index(kernel_root, scratch)
    done = subprocess.run(["modprobe", "-a", "-d", scratch, "-S", release, "--show-depends",
                           *modules], capture_output=True, text=True)
    copy = os.path.join(scratch, "lib", "modules", release) + os.sep
    source = os.path.join(modules_root, release) + os.sep
    if done.returncode != 0:
        missing = re.findall(r"Module (\S+) not found", done.stderr)
        if missing:
            raise Refused(f"{source[:-1]} has no module {', '.join(missing)}")
        raise Refused(f"modprobe failed on {source}: {last_line(done.stderr.replace(copy, source))}")
    ordered = []
    for line in done.stdout.splitlines():
        words = line.split()
        if len(words) >= 2 and words[0] == "insmod" and words[1].startswith(copy):
            path = source + words[1][len(copy):]
            if path not in ordered:
                ordered.append(path)
    return ordered


def module_entry(number, path, target, arch):
    """The module at path as modules/NN-NAME.ko, decompressed: busybox's
    insmod may not read compressed modules. It must be a whole ELF file of
    the architecture's target: a kernel refuses any other."""
    data = read_regular(path, "a kernel module")
    name = os.path.basename(path)
    try:
        if name.endswith(".ko.xz"):
            data, name = lzma.decompress(data), name[:-3]
        elif name.endswith(".ko.gz"):
            data, name = gzip.decompress(data), name[:-3]
    except (lzma.LZMAError, OSError, EOFError) as error:
        raise Refused(f"{path} does not decompress: {error}")
    if name.endswith(".ko.zst"):
        raise Refused(f"{path} is compressed with zstd, which this tool cannot decompress: "
                      "unpack the kernel's modules with unzstd first")
    if not name.endswith(".ko"):
        raise Refused(f"{path} is not a kernel module")
    found = elf_of(data)
    if found is None or found.end is None:
        raise Refused(f"{path} is not an ELF file (a kernel module)")
    whole_elf(data, found, path, "a kernel module")
    if found.target != target:
        raise Refused(f"{path} is built for {target_names(found.target)}, not {arch} (a kernel module)")
    return cpio_entry(f"modules/{number:02d}-{name}", 0o100644, data)


def check_targets(options, program, busybox):
    """A kernel of --arch runs both programs; without it, one architecture's
    kernel must."""
    if options.arch:
        row = overlay_drive_row(options.arch)
        for path, what, target in ((options.program, "the check", program), (options.busybox, "busybox", busybox)):
            if target not in runs_on(row):
                raise Refused(f"{path} is built for {target_names(target)}, which a kernel of "
                              f"{options.arch} does not run ({what})")
    elif not any({program, busybox} <= runs_on(row) for row in table_rows()):
        raise Refused(f"no kernel of architectures.json runs both {options.busybox} ({target_names(busybox)}) "
                      f"and {options.program} ({target_names(program)})")


def refuse_an_input(inputs, output):
    """An output that is an input (the same device and inode) would be
    replaced by the archive that holds it."""
    for path in inputs:
        if same_file(path, output):
            raise Refused(f"{output} is an input too: name another output")


def archive(here, options, scratch):
    """The archive's bytes, and the paths of the modules it holds."""
    entries = [cpio_entry(name, 0o040755) for name in ("bin", "dev", "proc", "sys", "tmp", "mnt")]
    entries.append(cpio_entry("dev/console", 0o020600, rdev=(5, 1)))
    busybox, busybox_target = static_program(options.busybox, "busybox")
    check_busybox(busybox, options.busybox, INIT_APPLETS + (LOADER_APPLETS if options.kernel_root else ()))
    program, program_target = static_program(options.program, "the check")
    check_targets(options, program_target, busybox_target)
    entries.append(cpio_entry("bin/busybox", 0o100755, busybox))
    entries.append(cpio_entry("exec-pid-check", 0o100755, program))
    entries.append(cpio_entry("run-check", 0o100755,
                                     read_regular(os.path.join(here, "run-check"), "the verdict script")))
    modules = []
    if options.kernel_root:
        entries.append(cpio_entry("modules", 0o040755))
        row = overlay_drive_row(options.arch)
        modules = modules_in_load_order(options.kernel_root, row["lava"]["modules"], scratch)
        for number, path in enumerate(modules):
            entries.append(module_entry(number, path, target_of(row), options.arch))
    init = INIT.format(prompt=PROMPT, load_modules=LOAD_MODULES if options.kernel_root else "")
    entries.append(cpio_entry("init", 0o100755, init.encode()))
    entries.append(TRAILER)
    return b"".join(entries), modules


def write_whole(path, data):
    """Writes path as a temporary file beside it, renamed over it at the
    end and removed if anything fails."""
    folder = os.path.dirname(os.path.abspath(path))
    try:
        descriptor, temporary = tempfile.mkstemp(dir=folder, prefix=".make-initramfs.")
    except OSError as error:
        raise Refused(f"cannot write into {folder}: {error.strerror}")
    try:
        with os.fdopen(descriptor, "wb") as output:
            umask = os.umask(0)
            os.umask(umask)
            os.fchmod(output.fileno(), 0o666 & ~umask)
            output.write(data)
        os.replace(temporary, path)
    except OSError as error:
        os.unlink(temporary)
        raise Refused(f"cannot write {path}: {error.strerror}")


def main(here, arguments):
    """make-initramfs with its arguments; here is the folder of its
    lava/run-check."""
    parser = parser_of("make-initramfs", __doc__)
    parser.add_argument("--busybox", default="/bin/busybox", help="a static busybox (Debian's busybox-static)")
    parser.add_argument("--kernel-root", help="an unpacked kernel package, for the overlay drive's modules")
    parser.add_argument("--arch", help="the kernel's architecture, as architectures.json names it")
    parser.add_argument("program", help="a static exec-pid-check")
    parser.add_argument("output")
    options = parser.parse_args(arguments)
    if bool(options.kernel_root) != bool(options.arch):
        parser.error("--kernel-root and --arch go together")
    try:
        inputs = [options.program, options.busybox, os.path.join(here, "run-check")]
        refuse_an_input(inputs, options.output)
        if os.path.isdir(options.output):
            raise Refused(f"{options.output} is a directory: name a file")
        with tempfile.TemporaryDirectory(prefix="make-initramfs.") as scratch:
            data, modules = archive(here, options, scratch)
        refuse_an_input(modules, options.output)
        write_whole(options.output, data)
    except (Refused, OSError) as error:
        return failed("make-initramfs", error)
    return 0

