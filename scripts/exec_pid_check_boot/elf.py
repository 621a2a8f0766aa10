"""What the kernel reads of an ELF file's headers: its target, whether it
is a program with a dynamic loader, and how long a whole file is."""
import struct
from collections import namedtuple

PT_LOAD, PT_INTERP, SHT_NOBITS = 1, 3, 8

# target: (class, byte order, machine), as architectures.json's "elf".
# programs: whether it has program headers that can be read; dynamic:
# whether one is PT_INTERP. loaded_end: where the last loaded segment ends
# (None without one). end: where the last of the headers, loaded segments
# and sections ends (None when the headers cannot be read). Either end lies
# past the data when the file is cut off.
Elf = namedtuple("Elf", "target programs dynamic loaded_end end")


class Headers:
    """The ELF header's fields that locate the program and section headers,
    and readers of their entries; struct.error where the data ends first."""

    def __init__(self, data):
        self.data, self.wide, self.endian = data, data[4] == 2, "<" if data[5] == 1 else ">"
        word = "Q" if self.wide else "I"
        self.phoff, self.shoff = struct.unpack_from(self.endian + word + word, data, 32 if self.wide else 28)
        self.phentsize, self.phnum, self.shentsize, self.shnum = struct.unpack_from(
            self.endian + "HHHH", data, 54 if self.wide else 42)

    def program(self, index):
        """(type, file offset, size in the file) of a program header."""
        at = self.phoff + index * self.phentsize
        if self.wide:
            kind, _, offset, _, _, size = struct.unpack_from(self.endian + "IIQQQQ", self.data, at)
        else:
            kind, offset, _, _, size = struct.unpack_from(self.endian + "IIIII", self.data, at)
        return kind, offset, size

    def program_type(self, index):
        return struct.unpack_from(self.endian + "I", self.data, self.phoff + index * self.phentsize)[0]

    def section(self, index):
        """(type, file offset, size) of a section header."""
        at = self.shoff + index * self.shentsize
        if self.wide:
            _, kind, _, _, offset, size = struct.unpack_from(self.endian + "IIQQQQ", self.data, at)
        else:
            _, kind, _, _, offset, size = struct.unpack_from(self.endian + "IIIIII", self.data, at)
        return kind, offset, size


def elf_of(data):
    """The facts of an ELF file's bytes, or None if they do not start with
    an ELF header."""
    if len(data) < 52 or data[:4] != b"\x7fELF" or data[4] not in (1, 2) or data[5] not in (1, 2):
        return None
    endian = "<" if data[5] == 1 else ">"
    target = (64 if data[4] == 2 else 32, "little" if data[5] == 1 else "big",
              struct.unpack_from(endian + "H", data, 18)[0])
    try:
        headers = Headers(data)
    except struct.error:
        return Elf(target, False, False, None, None)
    programs, dynamic, loaded = headers.phnum > 0 and headers.phentsize >= 4, False, []
    if programs:
        try:
            kinds = [headers.program_type(index) for index in range(headers.phnum)]
            dynamic = PT_INTERP in kinds
            loaded = [index for index, kind in enumerate(kinds) if kind == PT_LOAD]
        except struct.error:
            programs = False
    loaded_end = None
    if programs and loaded:
        try:
            loaded_end = max(offset + size for _, offset, size in map(headers.program, loaded))
        except struct.error:
            # The program headers themselves are cut off.
            loaded_end = headers.phoff + headers.phnum * headers.phentsize
    return Elf(target, programs, dynamic, loaded_end, whole_end(headers))


def whole_end(headers):
    """Where the last of the headers, loaded segments and sections ends, or
    None where an entry cannot be read."""
    end = 64 if headers.wide else 52
    if headers.phnum:
        end = max(end, headers.phoff + headers.phnum * headers.phentsize)
    if headers.shnum:
        end = max(end, headers.shoff + headers.shnum * headers.shentsize)
    if end > len(headers.data):
        return end
    try:
        for index in range(headers.phnum):
            kind, offset, size = headers.program(index)
            if kind == PT_LOAD:
                end = max(end, offset + size)
        for index in range(headers.shnum):
            kind, offset, size = headers.section(index)
            if kind != SHT_NOBITS:
                end = max(end, offset + size)
    except struct.error:
        return None
    return end
