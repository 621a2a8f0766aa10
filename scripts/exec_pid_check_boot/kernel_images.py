"""Kernel images: which architecture an image is, read from its header, and
the machine each architecture boots in."""
import functools
import os
import struct

from . import architectures

from . import NoVerdict
from .initramfs import read_regular_file


@functools.lru_cache(maxsize=None)
def rows():
    """The rows of architectures.json, the table of every architecture."""
    try:
        return tuple(architectures.load()["architectures"])
    except architectures.TableError as error:
        raise NoVerdict(str(error))


def row_of(name):
    return next(row for row in rows() if row["name"] == name)


def check_machines():
    """The ELF machine of each check's architecture, to tell a wrong
    --program early."""
    return {row["name"]: row["elf"]["machine"] for row in rows()}


def machine_of(kernel_arch):
    """How a kernel of this architecture boots: the qemu command up to its
    common options, the kernel's console, and the check it runs by default
    (its own architecture's, or the one the row names: i386 on x86-64)."""
    system = row_of(kernel_arch)["system"]
    command = [system["emulator"], "-m", str(system["memory"])]
    if system["machine"]:
        command += ["-M", system["machine"]]
    if system["cpu"]:
        command += ["-cpu", system["cpu"]]
    if system["firmware"] and os.path.exists(system["firmware"]):
        command += ["-bios", system["firmware"]]
    # -nographic gives the first serial port the console; a machine whose
    # console is a later one gets the ports before it unconnected.
    if system.get("serial_port"):
        command += ["-serial", "null"] * system["serial_port"] + ["-serial", "mon:stdio"]
    default_check = row_of(kernel_arch).get("default_check") or kernel_arch
    return command, system["console"], default_check


def emulator_package(emulator):
    return next((row["system"]["package"] for row in rows() if row["system"]["emulator"] == emulator),
                "the qemu-system package that has it")


def compat_row(kernel_arch):
    """The row's compat field: the 32-bit check its family runs and the
    kernel option that needs; None where it has none."""
    return (row_of(kernel_arch).get("compat") or None) if kernel_arch is not None else None


def compat_of(kernel_arch):
    """What a 64-bit kernel needs to run its family's 32-bit check:
    (the 32-bit check's ELF machine, the kernel option), or None."""
    compat = compat_row(kernel_arch)
    return (row_of(compat["check"])["elf"]["machine"], compat["needs"]) if compat else None


def compat_check(kernel_arch):
    """The architecture of the 32-bit check this kernel's family runs, or None."""
    compat = compat_row(kernel_arch)
    return compat["check"] if compat else None


def flavours():
    """[(architecture, its Debian kernel flavours)] from every suite of the table."""
    found = []
    for row in rows():
        names = [kernel["flavour"] for kernels in row.get("kernels", {}).values() for kernel in kernels]
        found.append((row["name"], row["debian_arch"], list(dict.fromkeys(names))))
    return found


def architecture_of_image(kind, elf=None, hint=None):
    """The row whose kernels are images of this kind (and, for an ELF
    vmlinux, of this ELF class, byte order and machine): the row named
    hint if it is one of them (a zImage is armhf's or armel's), else the
    first."""
    found = [row["name"] for row in rows() if row.get("kernel_image") == kind and (elf is None or elf == (
        row["elf"]["class"], row["elf"]["byte_order"], row["elf"]["machine"]))]
    if hint in found:
        return hint
    return found[0] if found else None


# What each kind of image is called in a message.
IMAGE_NAMES = {"bzImage-32": "bzImage", "bzImage-64": "bzImage", "arm64-Image": "Image",
               "riscv-Image": "Image", "arm-zImage": "zImage", "s390-image": "image",
               "vmlinux": "vmlinux"}


def known_images():
    """The images this script knows, from the table: "bzImage (i386,
    x86-64), ..."."""
    kinds = {}
    for row in rows():
        if row.get("kernel_image"):
            kinds.setdefault(IMAGE_NAMES[row["kernel_image"]], []).append(row["name"])
    return ", ".join(f"{image} ({', '.join(names)})" for image, names in kinds.items())


HEADER_SIZE = 0x240


def read_header(path):
    """The image's first bytes; a FIFO, a device or a folder is refused
    rather than waited on."""
    return read_regular_file(path, "the kernel", HEADER_SIZE)


# A section every vmlinux has and no program: where a kernel's entry point
# lies low (m68k, hppa, sparc64), it tells the two apart.
KERNEL_SECTION = b".init.text"


def has_kernel_section(path, header, wide, endian):
    """Whether the ELF file's section names hold the kernel's."""
    try:
        with open(path, "rb") as elf:
            if wide:
                offset, = struct.unpack_from(endian + "Q", header, 0x28)
                size, count, names = struct.unpack_from(endian + "HHH", header, 0x3A)
            else:
                offset, = struct.unpack_from(endian + "I", header, 0x20)
                size, count, names = struct.unpack_from(endian + "HHH", header, 0x2E)
            if not offset or names >= count or size < (64 if wide else 40):
                return False
            elf.seek(offset + names * size)
            entry = elf.read(size)
            layout = endian + ("QQQQ" if wide else "IIII")
            start = 0x18 if wide else 0x10
            if len(entry) < start + struct.calcsize(layout):
                return False
            table_offset = struct.unpack_from(layout, entry, start)[0]
            table_size = struct.unpack_from(layout, entry, start)[1]
            if table_size > 1 << 20:
                return False
            elf.seek(table_offset)
            return KERNEL_SECTION + b"\0" in elf.read(table_size)
    except (OSError, struct.error):
        return False


def kernel_architecture(path, hint=None, unknown_ok=False):
    """The architecture of the kernel image at path. hint, --arch, chooses
    between the rows of one kind of image, and names the architecture of
    an image that no header tells; unknown_ok (--emulator): None then."""
    header = read_header(path)
    # arm64, armhf and x86 images all start with "MZ" (their EFI stub): only
    # the specific magic tells them apart.
    # x86: "HdrS" at 0x202 and the boot flag 0xAA55 at 0x1FE (sh's zImage
    # has the first alone); bit 0 of xloadflags says the kernel is 64-bit
    # (file(1) cannot tell).
    found = None
    if len(header) >= 0x238 and header[0x202:0x206] == b"HdrS" and header[0x1FE:0x200] == b"\x55\xaa":
        xloadflags = struct.unpack_from("<H", header, 0x236)[0]
        found = architecture_of_image("bzImage-64" if xloadflags & 1 else "bzImage-32")
    elif header[0x38:0x3C] == b"ARM\x64":
        found = architecture_of_image("arm64-Image")
    elif header[0x38:0x3C] == b"RSC\x05":
        found = architecture_of_image("riscv-Image")
    elif len(header) >= 0x28 and struct.unpack_from("<I", header, 0x24)[0] == 0x016F2818:
        found = architecture_of_image("arm-zImage", hint=hint)
    elif header[:8] == bytes.fromhex("0008000080000200"):
        found = architecture_of_image("s390-image")
    # An ELF vmlinux is a kernel when its entry point lies in the kernel's
    # half of the address space, unlike any program's.
    elif len(header) >= 52 and header[:4] == b"\x7fELF" and header[4] in (1, 2) and header[5] in (1, 2):
        wide, endian = header[4] == 2, "<" if header[5] == 1 else ">"
        machine = struct.unpack_from(endian + "H", header, 18)[0]
        entry = struct.unpack_from(endian + ("Q" if wide else "I"), header, 24)[0]
        if entry >= 1 << (63 if wide else 31) or has_kernel_section(path, header, wide, endian):
            found = architecture_of_image("vmlinux", (64 if wide else 32,
                                                      "little" if endian == "<" else "big", machine))
    if found is None and hint is not None:
        return hint
    if found is None and unknown_ok:
        return None
    if found is None:
        raise NoVerdict(f"{path} is not a kernel image this script knows ({known_images()}); "
                        "to boot another machine, name it with --emulator, --console, --arch "
                        "and --qemu-arg")
    return found
