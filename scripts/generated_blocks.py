"""The blocks of README.md, HACKING.md and doc/proven.md that a script
writes between its two markers, "<!-- NAME: begin -->" and
"<!-- NAME: end -->": read, compared with what the script would write, and
replaced in one rename."""
import difflib
import os
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class BlockError(Exception):
    pass


def shown(path):
    """path as the messages name it: relative to the tree."""
    return os.path.relpath(path, ROOT)


def markers(name):
    return f"<!-- {name}: begin -->", f"<!-- {name}: end -->"


def read(path, name):
    """(text before and with the begin marker, the block, the end marker and after)."""
    begin, end = markers(name)
    try:
        with open(path) as document:
            text = document.read()
    except (OSError, UnicodeDecodeError) as error:
        raise BlockError(f"cannot read {shown(path)}: {getattr(error, 'strerror', None) or error}")
    if text.count(begin) != 1 or text.count(end) != 1 or text.index(begin) > text.index(end):
        raise BlockError(f"{shown(path)} needs one {begin} line and after it one {end} line")
    start, stop = text.index(begin) + len(begin), text.index(end)
    return text[:start], text[start:stop], text[stop:]


def differences(path, name, block):
    """A unified diff from the block in path to block, empty when they are the same."""
    _, current, _ = read(path, name)
    wanted = "\n" + block
    if current == wanted:
        return ""
    where = shown(path)
    return "".join(difflib.unified_diff(current.splitlines(True), wanted.splitlines(True),
                                        f"{where} ({name}, as it is)", f"{where} ({name}, as generated)"))


def write(path, name, block):
    """Replaces the block in path, so that the file is never seen half written."""
    before, _, after = read(path, name)
    mode = os.stat(path).st_mode & 0o7777
    try:
        descriptor, temporary = tempfile.mkstemp(dir=os.path.dirname(path),
                                                 prefix=f".{os.path.basename(path)}.")
    except OSError as error:
        raise BlockError(f"cannot write beside {shown(path)}: {error.strerror}")
    try:
        with os.fdopen(descriptor, "w") as replacement:
            replacement.write(before + "\n" + block + after)
        os.chmod(temporary, mode)
        os.replace(temporary, path)
    except BaseException as error:
        os.unlink(temporary)
        if isinstance(error, OSError):
            raise BlockError(f"cannot write {shown(path)}: {error.strerror}")
        raise
