"""Kernel images: which architecture an image is, read from its header, and
the machine each architecture boots in."""
import struct

from . import NoVerdict
from .initramfs import read_regular_file

# What each kernel architecture boots in: emulator and machine, console,
# and the check it runs by default (its own architecture's; the 64-bit x86
# and Arm kernels also run their family's 32-bit check, --arch i386 and
# --arch armhf).
MACHINES = {
    "x86-64": (["qemu-system-x86_64", "-m", "256"], "ttyS0", "i386"),
    "i386": (["qemu-system-i386", "-m", "256"], "ttyS0", "i386"),
    "aarch64": (["qemu-system-aarch64", "-M", "virt", "-cpu", "cortex-a57", "-m", "512"], "ttyAMA0", "aarch64"),
    # -M virt makes the device tree itself: no DTB file is needed.
    "armhf": (["qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15", "-m", "512"], "ttyAMA0", "armhf"),
    "riscv64": (["qemu-system-riscv64", "-M", "virt", "-m", "512"], "ttyS0", "riscv64"),
    # x-vof: qemu's own small firmware, about 13 s sooner than SLOF.
    "ppc64le": (["qemu-system-ppc64", "-M", "pseries,x-vof=on", "-m", "512"], "hvc0", "ppc64le"),
    "s390x": (["qemu-system-s390x", "-M", "s390-ccw-virtio", "-m", "512"], "ttysclp0", "s390x"),
    # The kernel is MIPS64 release 2: the default Malta CPU and the other
    # release 1 CPUs hang without a word.
    "mips64el": (["qemu-system-mips64el", "-M", "malta", "-cpu", "5KEf", "-m", "256"], "ttyS0", "mips64el"),
}
EMULATOR_PACKAGES = {"qemu-system-x86_64": "qemu-system-x86", "qemu-system-i386": "qemu-system-x86",
                     "qemu-system-aarch64": "qemu-system-arm", "qemu-system-arm": "qemu-system-arm",
                     "qemu-system-riscv64": "qemu-system-misc", "qemu-system-ppc64": "qemu-system-ppc",
                     "qemu-system-s390x": "qemu-system-misc", "qemu-system-mips64el": "qemu-system-mips"}
# qboot boots about 2 s sooner than SeaBIOS.
QBOOT = "/usr/share/qemu/qboot.rom"
KNOWN_IMAGES = ("an x86 bzImage, an arm64, armhf or riscv64 Image, an s390x image, "
                "or a ppc64le or mips64el vmlinux")
HEADER_SIZE = 0x240


def read_header(path):
    """The image's first bytes; a FIFO, a device or a folder is refused
    rather than waited on."""
    return read_regular_file(path, "the kernel", HEADER_SIZE)


def kernel_architecture(path):
    header = read_header(path)
    # arm64, armhf and x86 images all start with "MZ" (their EFI stub): only
    # the specific magic tells them apart.
    # x86: "HdrS" at 0x202; bit 0 of xloadflags says the kernel is 64-bit
    # (file(1) cannot tell).
    if len(header) >= 0x238 and header[0x202:0x206] == b"HdrS":
        xloadflags = struct.unpack_from("<H", header, 0x236)[0]
        return "x86-64" if xloadflags & 1 else "i386"
    if header[0x38:0x3C] == b"ARM\x64":
        return "aarch64"
    if header[0x38:0x3C] == b"RSC\x05":
        return "riscv64"
    if len(header) >= 0x28 and struct.unpack_from("<I", header, 0x24)[0] == 0x016F2818:
        return "armhf"
    if header[:8] == bytes.fromhex("0008000080000200"):
        return "s390x"
    # A ppc64le or mips64el kernel is an ELF vmlinux whose entry point lies in
    # the kernel's half of the address space, unlike any program's.
    if len(header) >= 32 and header[:4] == b"\x7fELF" and header[4] == 2 and header[5] == 1:
        machine = struct.unpack_from("<H", header, 18)[0]
        entry = struct.unpack_from("<Q", header, 24)[0]
        if entry >= 1 << 63 and machine in (21, 8):
            return "ppc64le" if machine == 21 else "mips64el"
    raise NoVerdict(f"{path} is not a kernel image this script knows ({KNOWN_IMAGES}); "
                    "to boot another machine, name it with --emulator, --console, --arch "
                    "and --qemu-arg")
