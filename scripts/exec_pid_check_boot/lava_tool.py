"""What lava/make-initramfs and lava/render-job share: their refusals,
their usage errors and how they read the files they are given."""
import argparse
import sys

from . import architectures
from .files import Unreadable, read_regular_file


class Refused(Exception):
    """A fault in what was asked: its one line goes to standard error."""


def read_regular(path, what):
    """The bytes of a regular file; a FIFO or device is refused unopened
    for reading, so it cannot block."""
    try:
        return read_regular_file(path)
    except Unreadable as error:
        if error.reason is None:
            raise Refused(f"{path} is not a regular file ({what})")
        raise Refused(f"{path}: {error.reason} ({what})")


def failed(prog, error):
    """The one line of a Refused or OSError on standard error; status 2."""
    if isinstance(error, Refused):
        print(f"{prog}: {error}", file=sys.stderr)
    else:
        print(f"{prog}: {error.filename or ''}: {error.strerror}", file=sys.stderr)
    return 2


def load_table():
    try:
        return architectures.load()
    except architectures.TableError as error:
        raise Refused(str(error))


def parser(prog, description):
    """The tool's parser: a usage error is one line and status 2."""
    class Parser(argparse.ArgumentParser):
        def error(self, message):
            self.exit(2, f"{prog}: {message} (--help for usage)\n")
    return Parser(prog=prog, description=description, formatter_class=argparse.RawDescriptionHelpFormatter)
