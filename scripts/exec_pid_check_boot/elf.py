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


def elf_of(data):
    """The facts of an ELF file's bytes, or None if they do not start with
    an ELF header."""
    if len(data) < 52 or data[:4] != b"\x7fELF" or data[4] not in (1, 2) or data[5] not in (1, 2):
        return None
    wide, endian = data[4] == 2, "<" if data[5] == 1 else ">"
    target = (64 if wide else 32, "little" if endian == "<" else "big",
              struct.unpack_from(endian + "H", data, 18)[0])
    word = "Q" if wide else "I"
    try:
        phoff, shoff = struct.unpack_from(endian + word + word, data, 32 if wide else 28)
        phentsize, phnum, shentsize, shnum = struct.unpack_from(endian + "HHHH", data, 54 if wide else 42)
    except struct.error:
        return Elf(target, False, False, None, None)
    programs, dynamic = phnum > 0 and phentsize >= 4, False
    loaded, loaded_end = [], None
    if programs:
        try:
            for index in range(phnum):
                at = phoff + index * phentsize
                kind = struct.unpack_from(endian + "I", data, at)[0]
                dynamic = dynamic or kind == PT_INTERP
                if kind == PT_LOAD:
                    loaded.append(at)
        except struct.error:
            programs, dynamic = False, False
    if programs and loaded:
        try:
            for at in loaded:
                if wide:
                    _, _, offset, _, _, size = struct.unpack_from(endian + "IIQQQQ", data, at)
                else:
                    _, offset, _, _, size = struct.unpack_from(endian + "IIIII", data, at)
                loaded_end = max(loaded_end or 0, offset + size)
        except struct.error:
            # The program headers themselves are cut off.
            loaded_end = phoff + phnum * phentsize
    return Elf(target, programs, dynamic, loaded_end, whole_end(data, wide, endian))


def whole_end(data, wide, endian):
    word = "Q" if wide else "I"
    try:
        phoff, shoff = struct.unpack_from(endian + word + word, data, 32 if wide else 28)
        phentsize, phnum, shentsize, shnum = struct.unpack_from(endian + "HHHH", data, 54 if wide else 42)
        end = 64 if wide else 52
        if phnum:
            end = max(end, phoff + phnum * phentsize)
        if shnum:
            end = max(end, shoff + shnum * shentsize)
        if end > len(data):
            return end
        for index in range(phnum):
            at = phoff + index * phentsize
            if wide:
                kind, _, offset, _, _, size = struct.unpack_from(endian + "IIQQQQ", data, at)
            else:
                kind, offset, _, _, size = struct.unpack_from(endian + "IIIII", data, at)
            if kind == PT_LOAD:
                end = max(end, offset + size)
        for index in range(shnum):
            at = shoff + index * shentsize
            if wide:
                _, kind, _, _, offset, size = struct.unpack_from(endian + "IIQQQQ", data, at)
            else:
                _, kind, _, _, offset, size = struct.unpack_from(endian + "IIIIII", data, at)
            if kind != SHT_NOBITS:
                end = max(end, offset + size)
        return end
    except struct.error:
        return None
