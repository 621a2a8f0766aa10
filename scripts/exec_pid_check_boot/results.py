"""The results of a run over kernels: one outcome per kernel, the consoles
kept whole, and the summary table for a person (the forms harnesses read
are results_formats.py). Files are written under a name of their own
beside their place and renamed into it, so that a reader finds a whole
file or none."""
import os
import re
import secrets

from .fetching import DEBIAN_PREFIX

PASS, FAIL, ERROR, TIMEOUT, SKIP = "pass", "fail", "error", "timeout", "skip"


class Outcome:
    """One kernel's boot: what it was given and what it gave. status is the
    check's 0 or 1 with its line, or 2 with the reason there was no verdict.
    version is the release the kernel's banner names, package_version the
    Debian package's; start_time the UTC time qemu started (or the kernel's
    turn began, when it never did)."""

    def __init__(self, kernel):
        self.kernel = kernel
        self.arch = None
        self.version = None
        self.package_version = None
        self.program = None
        self.check_arch = None
        self.emulator = None
        self.machine = None
        self.image_sha256 = None
        self.start_time = None
        self.console_log = None
        self.not_booted_here = False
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
        if self.status in (0, 1):
            return {0: PASS, 1: FAIL}[self.status]
        if self.timed_out:
            return TIMEOUT
        return SKIP if self.not_booted_here else ERROR

    def word(self):
        """The verdict as the summary and the progress lines show it."""
        if self.status == 0:
            return "OK"
        if self.status == 1:
            return "FAIL"
        return "TIMEOUT" if self.timed_out else "SKIP" if self.not_booted_here else "ERROR"


# The first part of every result's test path: the check.
TEST_SUITE = "exec-pid-check"
# What a test path's part may hold, as KCIDB's test paths allow.
NOT_IN_PATH = re.compile(r"[^A-Za-z0-9_-]+")


def path_part(text):
    return NOT_IN_PATH.sub("_", str(text)).strip("_") or "kernel"


def test_path(outcome):
    """exec-pid-check.ARCH.KERNEL: ARCH the check's architecture (the one it
    would have been, or the kernel's, when no check was taken), KERNEL a
    debian: kernel's name (debian_SUITE_FLAVOUR[_ARCH]) or an image file's
    name, each character outside letters, digits, '-' and '_' made '_'."""
    arch = outcome.check_arch or outcome.arch or "unknown"
    if outcome.kernel.startswith(DEBIAN_PREFIX):
        kernel = "debian_" + path_part(outcome.kernel[len(DEBIAN_PREFIX):])
    else:
        kernel = path_part(os.path.basename(outcome.kernel.rstrip("/")))
    return f"{TEST_SUITE}.{path_part(arch)}.{kernel}"


def host():
    """The machine that ran qemu, as uname tells it."""
    system = os.uname()
    return {"name": system.nodename, "machine": system.machine, "kernel": system.release}


def iso_time(moment):
    """An aware UTC datetime in RFC 3339's form, microseconds and all."""
    return moment.isoformat(timespec="microseconds") if moment is not None else None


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


def console_log_name(number, outcome):
    """The console's file in --console-log's folder: the kernel's number in
    the run and its name, made a plain file name."""
    safe = re.sub(r"[^A-Za-z0-9._+-]+", "_", outcome.kernel).strip("._") or "kernel"
    return f"{number}-{safe[-80:]}.log"


def console_log_path(folder, number, outcome):
    return os.path.join(folder, console_log_name(number, outcome))


# What the formats that hold a console's part keep of it: its end, where the
# verdict is.
CONSOLE_TAIL = 60


def console_tail(outcome):
    return "\n".join(outcome.console[-CONSOLE_TAIL:]).strip("\n")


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


def summary(outcomes):
    """The table at the end of a run over several kernels."""
    header = ("kernel", "version", "arch", "verdict", "seconds", "line")
    rows = [header]
    for outcome in outcomes:
        said = outcome.line.splitlines()[-1] if outcome.line else one_line(outcome.reason or "")
        version = outcome.version or outcome.package_version or "-"
        rows.append((one_line(outcome.kernel), version, outcome.arch or "-",
                     outcome.word(), f"{outcome.seconds:.1f}", said))
    widths = [max(len(row[column]) for row in rows) for column in range(5)]
    lines = []
    for row in rows:
        cells = [row[column].ljust(widths[column]) if column != 4 else row[column].rjust(widths[column])
                 for column in range(5)]
        lines.append("  ".join(cells + [row[5]]).rstrip())
    return lines
