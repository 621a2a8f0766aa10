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
