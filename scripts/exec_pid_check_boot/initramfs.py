"""The initramfs: a cpio (newc) archive holding the check as /init, and the
ELF facts that tell whether a program can be init."""
import errno
import os
import stat
import struct

from . import NoVerdict

PT_INTERP = 3


def read_regular_file(path, what, size=None):
    """The file's bytes (the first size of them), read once. O_NONBLOCK: a
    FIFO given by mistake must be refused, not waited on for a writer."""
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as error:
        raise NoVerdict(f"cannot read {what} {path}: {error.strerror}")
    try:
        if not stat.S_ISREG(os.fstat(descriptor).st_mode):
            raise NoVerdict(f"{what} {path} is not a regular file")
        chunks = []
        left = size
        while left is None or left > 0:
            chunk = os.read(descriptor, 1 << 20 if left is None else min(left, 1 << 20))
            if not chunk:
                break
            chunks.append(chunk)
            if left is not None:
                left -= len(chunk)
        return b"".join(chunks)
    except OSError as error:
        # EISDIR cannot come after the fstat above, but a read of a file on
        # a broken disk or network can fail.
        reason = error.strerror or errno.errorcode.get(error.errno, str(error))
        raise NoVerdict(f"cannot read {what} {path}: {reason}")
    finally:
        os.close(descriptor)


def elf_facts_of(data):
    """(ELF machine, whether it has a dynamic loader) of a program's bytes;
    None if they are not a whole ELF program's headers."""
    if len(data) < 52 or data[:4] != b"\x7fELF" or data[4] not in (1, 2) or data[5] not in (1, 2):
        return None
    wide, endian = data[4] == 2, "<" if data[5] == 1 else ">"
    try:
        machine = struct.unpack_from(endian + "H", data, 18)[0]
        phoff = struct.unpack_from(endian + ("Q" if wide else "I"), data, 32 if wide else 28)[0]
        phentsize, phnum = struct.unpack_from(endian + "HH", data, 54 if wide else 42)
        if phnum == 0 or phentsize < 4:
            return None
        dynamic = False
        for index in range(phnum):
            if struct.unpack_from(endian + "I", data, phoff + index * phentsize)[0] == PT_INTERP:
                dynamic = True
    except struct.error:
        return None
    return machine, dynamic


def elf_facts(path):
    """(ELF machine, whether it has a dynamic loader) of the program at
    path, or None."""
    with open(path, "rb") as program:
        return elf_facts_of(program.read())


def cpio_entry(name, mode, data=b"", rdev=(0, 0)):
    name_bytes = name.encode() + b"\0"
    header = "070701" + "".join(f"{value:08x}" for value in (
        0, mode, 0, 0, 1, 0, len(data), 0, 0, rdev[0], rdev[1], len(name_bytes), 0))
    entry = header.encode() + name_bytes
    entry += b"\0" * (-len(entry) % 4) + data
    return entry + b"\0" * (-len(entry) % 4)


def initramfs_of(program_data):
    """The archive: the check as /init, and the console device the kernel
    opens for init's standard streams."""
    return (cpio_entry("dev", 0o040755) + cpio_entry("dev/console", 0o020600, rdev=(5, 1)) +
            cpio_entry("init", 0o100755, program_data) + cpio_entry("TRAILER!!!", 0))


def write_initramfs(path, program):
    """Writes the archive with the program at path as /init."""
    with open(program, "rb") as source:
        data = source.read()
    with open(path, "wb") as initramfs:
        initramfs.write(initramfs_of(data))


def static_check(path, arch, check_machines):
    """The bytes of the check at path, if it can be init: a whole static ELF
    program, of arch when one is asked for."""
    data = read_regular_file(path, "the check", None)
    facts = elf_facts_of(data)
    if facts is None:
        raise NoVerdict(f"the check {path} is not an ELF program, or a truncated one")
    machine, dynamic = facts
    if dynamic:
        raise NoVerdict(f"the check {path} is dynamically linked: as init it would find no loader; "
                        "use a static or musl build")
    if arch is not None and machine != check_machines[arch]:
        raise NoVerdict(f"the check {path} is not an {arch} program (its ELF machine is {machine})")
    # Its program headers may lie inside the first bytes while the rest is
    # cut off: the kernel would refuse it with a reason less plain.
    ends = program_end(data)
    if ends is not None and ends > len(data):
        raise NoVerdict(f"the check {path} is truncated: {len(data)} bytes of {ends}")
    return data, machine


def program_end(data):
    """Where the program's last loaded segment ends in the file, or None."""
    wide, endian = data[4] == 2, "<" if data[5] == 1 else ">"
    phoff = struct.unpack_from(endian + ("Q" if wide else "I"), data, 32 if wide else 28)[0]
    phentsize, phnum = struct.unpack_from(endian + "HH", data, 54 if wide else 42)
    end = None
    for index in range(phnum):
        entry = phoff + index * phentsize
        if struct.unpack_from(endian + "I", data, entry)[0] != 1:  # PT_LOAD
            continue
        if wide:
            offset = struct.unpack_from(endian + "Q", data, entry + 8)[0]
            filesz = struct.unpack_from(endian + "Q", data, entry + 32)[0]
        else:
            offset = struct.unpack_from(endian + "I", data, entry + 4)[0]
            filesz = struct.unpack_from(endian + "I", data, entry + 16)[0]
        end = max(end or 0, offset + filesz)
    return end
