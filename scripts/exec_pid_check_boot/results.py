"""The results of a run over kernels: one outcome per kernel, and the forms
harnesses read: KTAP, JSON and JUnit XML, the consoles kept whole, and the
summary table for a person. Files are written under a name of their own
beside their place and renamed into it, so that a reader finds a whole
file or none."""
import json
import os
import re
import secrets
import stat

PASS, FAIL, ERROR = "pass", "fail", "error"
# JUnit's <system-out> holds the end of the console, where the verdict is.
CONSOLE_TAIL = 60
# XML 1.0 cannot hold these, not even escaped; terminal escapes go too.
NOT_XML = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]|[\x00-\x08\x0b\x0c\x0e-\x1f\ufffe\uffff]")
# How a file of this command's results begins: what a run that ends without
# results removes, and nothing else.
JSON_START = b'{\n  "results": ['
JUNIT_START = b'<?xml version="1.0" encoding="UTF-8"?>\n<testsuites '
JUNIT_SUITE = b'<testsuite name="boot-check" '


class Outcome:
    """One kernel's boot: what it was given and what it gave. status is the
    check's 0 or 1 with its line, or 2 with the reason there was no verdict."""

    def __init__(self, kernel):
        self.kernel = kernel
        self.arch = None
        self.version = None
        self.program = None
        self.status = None
        self.line = None
        self.reason = None
        self.timed_out = False
        self.seconds = 0.0
        self.console = []
        self.state = "waiting"
        self.started = None
        self.notes = []

    @property
    def verdict(self):
        return {0: PASS, 1: FAIL}.get(self.status, ERROR)

    def word(self):
        """The verdict as the summary and the progress lines show it."""
        if self.status == 0:
            return "OK"
        if self.status == 1:
            return "FAIL"
        return "TIMEOUT" if self.timed_out else "ERROR"


def run_status(outcomes):
    """1 if any kernel gave FAIL, else 2 if any gave no verdict, else 0."""
    statuses = {outcome.status for outcome in outcomes}
    if 1 in statuses:
        return 1
    return 2 if statuses - {0} else 0


def printable(text):
    """text as UTF-8 holds it: a byte of a name that is no UTF-8 (which
    Python reads from the command line as a lone surrogate) shown as \\xNN."""
    text = str(text)
    try:
        data = text.encode("utf-8", "surrogateescape")
    except UnicodeEncodeError:
        data = text.encode("utf-8", "backslashreplace")
    return data.decode("utf-8", "backslashreplace")


def one_line(text):
    return " ".join(str(text).split())


def ktap_name(outcome):
    # A '#' would start a directive, and a line break a new line.
    return one_line(outcome.kernel).replace("#", "_") or "-"


def ktap_result(number, outcome):
    """One test's lines: its diagnostics, then its result."""
    lines = [f"# {one_line(note)}" for note in outcome.notes]
    if outcome.line is not None:
        lines += [f"# {one_line(part)}" for part in outcome.line.splitlines()]
    if outcome.reason is not None:
        lines.append(f"# {one_line(outcome.reason)}")
    name = ktap_name(outcome)
    if outcome.status == 0:
        lines.append(f"ok {number} {name}")
    elif outcome.status == 1:
        lines.append(f"not ok {number} {name}")
    elif outcome.timed_out:
        lines.append(f"not ok {number} {name} # TIMEOUT")
    else:
        lines.append(f"not ok {number} {name} # ERROR {one_line(outcome.reason).replace('#', '_')}")
    return "".join(line + "\n" for line in lines)


def ktap_header(count):
    return f"KTAP version 1\n1..{count}\n"


def json_text(value):
    return None if value is None else printable(value)


def json_results(outcomes):
    entries = [{"kernel": json_text(outcome.kernel), "arch": outcome.arch,
                "kernel_version": json_text(outcome.version), "program": json_text(outcome.program),
                "verdict": outcome.verdict, "status": outcome.status, "line": json_text(outcome.line),
                "seconds": round(outcome.seconds, 2), "reason": json_text(outcome.reason),
                "notes": [printable(note) for note in outcome.notes]}
               for outcome in outcomes]
    return json.dumps({"results": entries}, indent=2) + "\n"


def xml_text(text):
    text = NOT_XML.sub("", printable(text))
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")


def junit_results(outcomes):
    failures = sum(outcome.status == 1 for outcome in outcomes)
    errors = sum(outcome.status not in (0, 1) for outcome in outcomes)
    total = sum(outcome.seconds for outcome in outcomes)
    counts = f'tests="{len(outcomes)}" failures="{failures}" errors="{errors}" time="{total:.2f}"'
    lines = ['<?xml version="1.0" encoding="UTF-8"?>', f"<testsuites {counts}>",
             f'  <testsuite name="boot-check" {counts} skipped="0">']
    for outcome in outcomes:
        lines.append(f'    <testcase classname="boot-check.{xml_text(outcome.arch or "unknown")}" '
                     f'name="{xml_text(outcome.kernel)}" time="{outcome.seconds:.2f}">')
        if outcome.status == 1:
            lines.append(f'      <failure type="FAIL" message="{xml_text(outcome.line)}"/>')
        elif outcome.status != 0:
            kind = "TIMEOUT" if outcome.timed_out else "ERROR"
            lines.append(f'      <error type="{kind}" message="{xml_text(outcome.reason)}"/>')
        tail = "\n".join(outcome.console[-CONSOLE_TAIL:]).strip("\n")
        if tail:
            lines.append(f"      <system-out>{xml_text(tail)}</system-out>")
        lines.append("    </testcase>")
    lines += ["  </testsuite>", "</testsuites>"]
    return "\n".join(lines) + "\n"


def console_log_name(number, outcome):
    """The console's file in --console-log's folder: the kernel's number in
    the run and its name, made a plain file name."""
    safe = re.sub(r"[^A-Za-z0-9._+-]+", "_", outcome.kernel).strip("._") or "kernel"
    return f"{number}-{safe[-80:]}.log"


def console_log_path(folder, number, outcome):
    return os.path.join(folder, console_log_name(number, outcome))


def console_text(outcome):
    return "\n".join(outcome.console).rstrip("\n") + "\n" if outcome.console else ""


def create_beside(path):
    """A new empty file in path's folder under a name no other file has:
    (its descriptor, its path). O_EXCL: it is never a file already there,
    nor a FIFO to wait on."""
    folder, base = os.path.split(path)
    while True:
        # A name within NAME_MAX wherever the final one fits.
        temporary = os.path.join(folder, f".{base[:200]}.{secrets.token_hex(6)}.tmp")
        try:
            flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
            return os.open(temporary, flags, 0o666), temporary
        except FileExistsError:
            continue


def probe_folder(path):
    """Whether a file can be made beside path: the OSError if not."""
    try:
        descriptor, temporary = create_beside(path)
    except OSError as error:
        return error
    os.close(descriptor)
    try:
        os.unlink(temporary)
    except OSError as error:
        return error
    return None


class WriteFault(Exception):
    """A file could not be written whole: the line that says so."""


class NewFiles:
    """Files written whole beside their places, then renamed into them
    together; if any cannot be written, none is left."""

    def __init__(self):
        self.pending = []

    def add(self, path, text, fault):
        """fault: the words that name the file in the line of a failure."""
        try:
            descriptor, temporary = create_beside(path)
        except OSError as error:
            raise WriteFault(f"{fault}: {error.strerror or error}")
        self.pending.append((temporary, path))
        try:
            try:
                data = memoryview(printable(text).encode("utf-8"))
                while data:
                    data = data[os.write(descriptor, data):]
                # Renamed before it is on the disk, a crash could leave it empty.
                os.fsync(descriptor)
            finally:
                os.close(descriptor)
        except OSError as error:
            raise WriteFault(f"{fault}: {error.strerror or error}")

    def commit(self, fault_of):
        """Renames every file into place; fault_of(path): the words of a failure."""
        folders = set()
        while self.pending:
            temporary, path = self.pending[0]
            try:
                os.rename(temporary, path)
            except OSError as error:
                raise WriteFault(f"{fault_of(path)}: {error.strerror or error}")
            self.pending.pop(0)
            folders.add(os.path.dirname(path) or ".")
        for folder in folders:
            sync_folder(folder)

    def discard(self):
        for temporary, _ in self.pending:
            try:
                os.unlink(temporary)
            except OSError:
                pass
        self.pending = []


def sync_folder(folder):
    """Puts a rename on the disk. Some file systems refuse an fsync of a
    folder; the files are whole all the same."""
    try:
        descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError:
        return
    try:
        os.fsync(descriptor)
    except OSError:
        pass
    finally:
        os.close(descriptor)


def remove_earlier_results(path):
    """Removes the file at path if it holds results of this command, from an
    earlier run: a run that ends without results must leave none that read
    as its own. Any other file stays."""
    try:
        if not stat.S_ISREG(os.lstat(path).st_mode):
            return
        descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError:
        return
    try:
        head = os.read(descriptor, 512) if stat.S_ISREG(os.fstat(descriptor).st_mode) else b""
    except OSError:
        head = b""
    finally:
        os.close(descriptor)
    if head.startswith(JSON_START) or (head.startswith(JUNIT_START) and JUNIT_SUITE in head):
        try:
            os.unlink(path)
        except OSError:
            pass


def abandon_outputs(paths, made_folders):
    """What a run that ends without results leaves: no results of an earlier
    run at its paths, and none of the folders it made that stayed empty."""
    for path in paths:
        if path:
            remove_earlier_results(path)
    for folder in made_folders:
        try:
            os.rmdir(folder)
        except OSError:
            pass


def summary(outcomes):
    """The table at the end of a run over several kernels."""
    header = ("kernel", "version", "arch", "verdict", "seconds", "line")
    rows = [header]
    for outcome in outcomes:
        said = outcome.line.splitlines()[-1] if outcome.line else one_line(outcome.reason or "")
        rows.append((one_line(outcome.kernel), outcome.version or "-", outcome.arch or "-",
                     outcome.word(), f"{outcome.seconds:.1f}", said))
    widths = [max(len(row[column]) for row in rows) for column in range(5)]
    lines = []
    for row in rows:
        cells = [row[column].ljust(widths[column]) if column != 4 else row[column].rjust(widths[column])
                 for column in range(5)]
        lines.append("  ".join(cells + [row[5]]).rstrip())
    return lines
