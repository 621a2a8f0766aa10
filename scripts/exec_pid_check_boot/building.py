"""The static checks of a source tree: which presets build them, where
their builds are, and the build itself, which boot-check runs when the
check a kernel needs is not built, and scripts/build-boot-package for every
architecture the boot tool boots."""
import contextlib
import errno
import fcntl
import json
import os
import re
import shutil
import signal
import subprocess
import time

from . import NoVerdict, architectures
from .qemu import dies_with_this_process

PRESETS = "CMakePresets.json"
LOG = "boot-check-build.log"
# The build's TMPDIR, in its folder.
SCRATCH = ".boot-check-tmp"
# The one target a check needs: not the tests, their driver or the benchmark.
TARGET = "exec-pid-check"


def boot_arches(table):
    """The architectures whose checks boot: those of every row with kernels,
    and the checks those kernels run by default or as their 32-bit one."""
    found = []
    for row in table["architectures"]:
        if row.get("kernel_image"):
            found += [row["name"], row.get("default_check") or row["name"]]
            found += [row["compat"]["check"]] if row.get("compat") else []
    return [row["name"] for row in table["architectures"] if row["name"] in found]


def static_presets(table, arch):
    """The presets of arch whose build can be init, the first the one to
    build: musl, the smallest and quickest, then static glibc."""
    kinds = {kind: name for name, row, kind in architectures.variants(table) if row["name"] == arch}
    return [kinds[kind] for kind in ("musl", "static") if kind in kinds]


def binary_folders(top):
    """{configure preset: its build folder} of the source tree's presets."""
    try:
        with open(os.path.join(top, PRESETS)) as presets:
            configure = json.load(presets)["configurePresets"]
        by_name = {preset["name"]: preset for preset in configure}
    except (OSError, ValueError, KeyError, TypeError) as error:
        raise NoVerdict(f"cannot read {os.path.join(top, PRESETS)}: {error}")

    def folder(name, seen=()):
        preset = by_name.get(name, {})
        if "binaryDir" in preset:
            return preset["binaryDir"]
        inherits = preset.get("inherits", [])
        for parent in [inherits] if isinstance(inherits, str) else inherits:
            if parent not in seen and (found := folder(parent, seen + (name,))):
                return found
        return None

    found = {}
    for name in by_name:
        template = folder(name)
        if template:
            found[name] = os.path.normpath(template.replace("${sourceDir}", top)
                                           .replace("${presetName}", name))
    return found


def check_builds(top, arch, table=None):
    """[(preset, the check's path in its build)] of arch, in the order they
    are taken."""
    folders = binary_folders(top)
    return [(preset, os.path.join(folders[preset], TARGET))
            for preset in static_presets(table or architectures.load(), arch) if preset in folders]


@contextlib.contextmanager
def tree_locked(top, stop):
    """Builds of one tree, by this or any other process, one at a time: a
    lock on the presets file, which every source tree has and which no
    build removes."""
    path = os.path.join(top, PRESETS)
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    except OSError as error:
        raise NoVerdict(f"cannot open {path}: {error.strerror}")
    try:
        while True:
            try:
                fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except OSError as error:
                if error.errno not in (errno.EWOULDBLOCK, errno.EAGAIN):
                    raise NoVerdict(f"cannot lock {path}: {error.strerror}")
            time.sleep(0.1)
            if stop is not None:
                stop.check()
        yield
    finally:
        os.close(descriptor)


def run_logged(command, top, log, stop, scratch=None):
    """Runs command in top with its output appended to log; its status. A
    stop signal ends it, and it dies with this process. scratch: its
    TMPDIR, where a compiler that is killed leaves its files."""
    log.write(f"$ {' '.join(command)}\n")
    log.flush()
    environment = dict(os.environ, TMPDIR=scratch) if scratch else None
    try:
        child = subprocess.Popen(command, cwd=top, stdin=subprocess.DEVNULL, stdout=log,
                                 stderr=subprocess.STDOUT, start_new_session=True, env=environment,
                                 preexec_fn=dies_with_this_process())
    except OSError as error:
        raise NoVerdict(f"cannot run {command[0]}: {error.strerror}")
    try:
        while True:
            try:
                return child.wait(timeout=0.1)
            except subprocess.TimeoutExpired:
                if stop is not None:
                    stop.check()
    except BaseException:
        os.killpg(child.pid, signal.SIGKILL)
        child.wait()
        raise


def first_error(text):
    """The line of a build log that says what went wrong: the compiler's
    first error, CMake's message, or the last line."""
    lines = [line.rstrip() for line in text.splitlines() if line.strip()]
    for index, line in enumerate(lines):
        if re.search(r"\berror: ", line) and not line.startswith("$ "):
            return line.strip()
        if line.startswith("CMake Error"):
            message = []
            for following in lines[index + 1:]:
                if not following.startswith(" "):
                    break
                message.append(following.strip())
            return " ".join(message) or line
    return lines[-1].strip() if lines else "no output"


def configured(folder):
    return os.path.isfile(os.path.join(folder, "CMakeCache.txt")) and any(
        os.path.isfile(os.path.join(folder, name)) for name in ("build.ninja", "Makefile"))


def build_check(top, preset, folder, stop=None):
    """Configures the preset in folder unless it is configured there, then
    builds the check: cmake --build decides what is out of date. The
    check's path; NoVerdict with the reason and the log's path if it fails.
    The caller holds tree_locked."""
    log_path, scratch = os.path.join(folder, LOG), os.path.join(folder, SCRATCH)
    try:
        # One a run that was killed left is removed: the caller holds the lock.
        shutil.rmtree(scratch, ignore_errors=True)
        os.makedirs(scratch)
        log = open(log_path, "w")
    except OSError as error:
        raise NoVerdict(f"cannot build the preset {preset} in {folder}: {error.strerror}")
    steps = [] if configured(folder) else [["cmake", "--preset", preset, "-B", folder]]
    steps.append(["cmake", "--build", folder, "--target", TARGET])
    try:
        with log:
            for step in steps:
                status = run_logged(step, top, log, stop, scratch)
                if status != 0:
                    log.flush()
                    with open(log_path, errors="replace") as written:
                        said = first_error(written.read())
                    raise NoVerdict(f"cannot build the check of the preset {preset}: {' '.join(step[:3])} "
                                    f"ended with status {status}: {said} (the whole log: {log_path})")
    except NoVerdict:
        raise
    except BaseException:
        # Stopped: the build is left to the next run, not its log.
        os.unlink(log_path)
        raise
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    os.unlink(log_path)
    return os.path.join(folder, TARGET)
