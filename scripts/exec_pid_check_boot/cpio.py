"""cpio archives in the newc format, the one the kernel unpacks as an
initramfs (archives appended to one another included)."""


def cpio_entry(name, mode, data=b"", rdev=(0, 0)):
    name_bytes = name.encode() + b"\0"
    header = "070701" + "".join(f"{value:08x}" for value in (
        0, mode, 0, 0, 1, 0, len(data), 0, 0, rdev[0], rdev[1], len(name_bytes), 0))
    entry = header.encode() + name_bytes
    entry += b"\0" * (-len(entry) % 4) + data
    return entry + b"\0" * (-len(entry) % 4)


TRAILER = cpio_entry("TRAILER!!!", 0)


def cpio_entries(data):
    """[(name, mode, contents)] of a newc archive's entries up to its
    trailer; ValueError at the offset of a missing header."""
    entries, offset = [], 0
    while True:
        if data[offset:offset + 6] != b"070701":
            raise ValueError(offset)
        fields = [int(data[offset + 6 + 8 * i:offset + 14 + 8 * i], 16) for i in range(13)]
        mode, size, name_size = fields[1], fields[6], fields[11]
        name = data[offset + 110:offset + 110 + name_size - 1].decode()
        offset += 110 + name_size
        offset += -offset % 4
        if name == "TRAILER!!!":
            return entries
        entries.append((name, mode, data[offset:offset + size]))
        offset += size + (-size % 4)
