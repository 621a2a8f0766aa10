"""The initramfs: a cpio (newc) archive holding the check as /init, and
whether a program can be init."""
from . import NoVerdict
from .cpio import TRAILER, cpio_entry
from .elf import elf_of
from .files import Unreadable, read_regular_file as read_file


def read_regular_file(path, what, size=None):
    """The file's bytes (the first size of them), or NoVerdict in
    boot-check's words."""
    try:
        return read_file(path, size)
    except Unreadable as error:
        if error.reason is None:
            raise NoVerdict(f"{what} {path} is not a regular file")
        raise NoVerdict(f"cannot read {what} {path}: {error.reason}")


def elf_facts_of(data):
    """(ELF machine, whether it has a dynamic loader) of a program's bytes;
    None if they are not a whole ELF program's headers."""
    found = elf_of(data)
    if found is None or not found.programs:
        return None
    return found.target[2], found.dynamic


def initramfs_of(program_data):
    """The archive: the check as /init, and the console device the kernel
    opens for init's standard streams."""
    return (cpio_entry("dev", 0o040755) + cpio_entry("dev/console", 0o020600, rdev=(5, 1)) +
            cpio_entry("init", 0o100755, program_data) + TRAILER)


def static_check(path, arch, check_machines):
    """The bytes of the check at path, if it can be init: a whole static ELF
    program, of arch when one is asked for."""
    data = read_regular_file(path, "the check", None)
    found = elf_of(data)
    if found is None or not found.programs:
        raise NoVerdict(f"the check {path} is not an ELF program, or a truncated one")
    machine = found.target[2]
    if found.dynamic:
        raise NoVerdict(f"the check {path} is dynamically linked: as init it would find no loader; "
                        "use a static or musl build")
    if arch is not None and machine != check_machines[arch]:
        raise NoVerdict(f"the check {path} is not an {arch} program (its ELF machine is {machine})")
    # Its program headers may lie inside the first bytes while the rest is
    # cut off: the kernel would refuse it with a reason less plain.
    if found.loaded_end is not None and found.loaded_end > len(data):
        raise NoVerdict(f"the check {path} is truncated: {len(data)} bytes of {found.loaded_end}")
    return data, machine
