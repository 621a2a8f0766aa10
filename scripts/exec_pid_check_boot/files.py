"""The files the tools are given: a regular file's bytes, read once."""
import errno
import os
import stat


class Unreadable(Exception):
    """The file cannot be read: reason is the system's words, or None when
    it is not a regular file. Each tool words its own message."""

    def __init__(self, path, reason):
        super().__init__(path, reason)
        self.path, self.reason = path, reason


def read_regular_file(path, size=None):
    """The file's bytes (the first size of them), read once. O_NONBLOCK: a
    FIFO given by mistake must be refused, not waited on for a writer."""
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as error:
        raise Unreadable(path, error.strerror)
    try:
        if not stat.S_ISREG(os.fstat(descriptor).st_mode):
            raise Unreadable(path, None)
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
        raise Unreadable(path, error.strerror or errno.errorcode.get(error.errno, str(error)))
    finally:
        os.close(descriptor)


def same_file(first, second):
    """Whether two paths name one file (the same device and inode), or,
    where one is missing, the same place."""
    try:
        return os.path.samefile(first, second)
    except OSError:
        return os.path.abspath(first) == os.path.abspath(second)
