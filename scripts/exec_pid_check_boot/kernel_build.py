"""A kernel of one architecture built from a source tree (boot-check
--build): tinyconfig, the lines every check needs, the architecture's own
from its row's build field and the user's fragment, olddefconfig, then
make with Debian's cross compiler on every core, out of tree in a folder
of the kernel cache kept per tree and architecture, so that a tree built
before rebuilds only what changed."""
import fcntl
import hashlib
import os
import re
import shutil
import signal
import subprocess
import threading
import time

from . import NoVerdict
from .fetching import cache_folder
from .kernel_images import row_of
from .qemu import dies_with_this_process

# What any kernel needs to run the check as init and show its verdict: the
# initramfs, ELF programs, a console, printk (the panic that shows init's
# exit status) and devtmpfs (/dev/console in an initramfs without it).
EVERY_CHECK = ["BLK_DEV_INITRD=y", "BINFMT_ELF=y", "TTY=y", "PRINTK=y", "DEVTMPFS=y"]
BUILDS = "builds"
LINE = re.compile(r"(?:CONFIG_)?([A-Za-z0-9_]+)=(.*)")
# What a failed step shows of its log: its first errors, or its last lines.
FIRST_ERRORS, TAIL_LINES = 3, 8
# Each build takes every core: the kernels of one run build one at a time,
# while those built boot beside them.
ONE_AT_A_TIME = threading.Lock()


def build_row(arch):
    build = row_of(arch).get("build")
    if not build:
        raise NoVerdict(f"architectures.json has no build facts for {arch}")
    return build


def fragment_lines(text, origin):
    """The NAME=value lines of a fragment; blank lines and comments are
    skipped, except "# CONFIG_X is not set", which is X=n."""
    lines = []
    for number, line in enumerate(text.splitlines(), 1):
        line = line.strip()
        if (unset := re.fullmatch(r"# CONFIG_([A-Za-z0-9_]+) is not set", line)):
            lines.append(f"{unset.group(1)}=n")
            continue
        if not line or line.startswith("#"):
            continue
        found = LINE.fullmatch(line)
        if found is None:
            raise NoVerdict(f"{origin}, line {number}, is no CONFIG_NAME=value line: {line!r}")
        lines.append(f"{found.group(1)}={found.group(2)}")
    return lines


def read_fragment(path):
    try:
        with open(path, encoding="utf-8", errors="surrogateescape") as fragment:
            return fragment_lines(fragment.read(), f"the config fragment {path}")
    except OSError as error:
        raise NoVerdict(f"cannot read the config fragment {path}: {error.strerror}")


def wanted_config(arch, fragment):
    """Every line the kernel's .config must keep: the later of two lines of
    one name is the one that counts, as in kconfig."""
    lines = EVERY_CHECK + build_row(arch)["config"] + (fragment or [])
    wanted = {}
    for line in lines:
        name, value = line.split("=", 1)
        wanted.pop(name, None)
        wanted[name] = value
    return wanted


def lost_lines(config_text, wanted):
    """The wanted lines that olddefconfig did not keep, as CONFIG_ lines."""
    have = {}
    for line in config_text.splitlines():
        if (unset := re.fullmatch(r"# CONFIG_([A-Za-z0-9_]+) is not set", line)):
            have[unset.group(1)] = "n"
        elif (found := re.fullmatch(r"CONFIG_([A-Za-z0-9_]+)=(.*)", line)):
            have[found.group(1)] = found.group(2)
    lost = []
    for name, value in wanted.items():
        kept = have.get(name, "n")
        if kept != value and not (value.startswith('"') and kept == value):
            lost.append(f"CONFIG_{name}={value}")
    return lost


def compiler_prefix(arch):
    """CROSS_COMPILE for the row's Debian cross compiler; "" for the build
    machine's own."""
    triple = row_of(arch)["gnu_triple"]
    if triple is None:
        if shutil.which("gcc") is None:
            raise NoVerdict("gcc is not installed: apt-get install gcc")
        return ""
    if shutil.which(f"{triple}-gcc") is None:
        raise NoVerdict(f"{triple}-gcc is not installed: apt-get install gcc-{triple}")
    return f"{triple}-"


def cores():
    """The cores this process may run on: a build under taskset keeps to them."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def build_folder(tree, arch):
    """The cache's folder for this tree and architecture."""
    key = hashlib.sha256(os.path.realpath(tree).encode("utf-8", "surrogateescape")).hexdigest()[:16]
    return os.path.join(cache_folder(), BUILDS, f"{arch}-{key}")


# make's own lines on the folders it works in tell nothing of the fault.
MAKE_FOLDERS = re.compile(r"make(?:\[[0-9]+\])?: (?:Entering|Leaving) directory ")


def tail(path, offset):
    """What the log from offset on shows of the fault, in one line."""
    try:
        with open(path, "rb") as log:
            log.seek(offset)
            text = log.read().decode("utf-8", "replace")
    except OSError:
        return ""
    lines = [line.strip() for line in text.splitlines()[1:] if line.strip() and not MAKE_FOLDERS.match(line)]
    # The compiler's first errors say more than make's lines after them.
    errors = [line for line in lines if "error:" in line]
    return " | ".join(errors[:FIRST_ERRORS] if errors else lines[-TAIL_LINES:])


def run_make(arguments, log_path, stop, what):
    """make, its output added to the log; a fault is the build's no verdict
    with the log's last lines. A stop signal ends make's whole group."""
    stop.check()
    with open(log_path, "ab") as log:
        offset = log.tell()
        log.write(f"$ {' '.join(arguments)}\n".encode("utf-8", "surrogateescape"))
        log.flush()
        try:
            make = subprocess.Popen(arguments, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                    start_new_session=True, preexec_fn=dies_with_this_process())
        except OSError as error:
            raise NoVerdict(f"cannot run make: {error.strerror}")
        try:
            while True:
                try:
                    status = make.wait(timeout=0.2)
                    break
                except subprocess.TimeoutExpired:
                    stop.check()
        finally:
            if make.returncode is None:
                try:
                    os.killpg(make.pid, signal.SIGKILL)
                except (ProcessLookupError, PermissionError):
                    pass
                make.wait()
    if status != 0:
        raise NoVerdict(f"the kernel's {what} failed (make status {status}; {log_path}): {tail(log_path, offset)}")


def build_kernel(tree, arch, fragment_path, stop, notice=None):
    """Builds the kernel; (its image's path, qemu's arguments for it)."""
    if not os.path.isfile(os.path.join(tree, "Makefile")) or not os.path.isdir(os.path.join(tree, "arch")):
        raise NoVerdict(f"{tree} is not a Linux source tree: it has no Makefile and arch folder")
    build = build_row(arch)
    wanted = wanted_config(arch, read_fragment(fragment_path) if fragment_path else [])
    prefix = compiler_prefix(arch)
    folder = build_folder(tree, arch)
    objects = os.path.join(folder, "objects")
    try:
        os.makedirs(objects, exist_ok=True)
        lock = os.open(os.path.join(folder, ".lock"), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
    except OSError as error:
        raise NoVerdict(f"cannot make the build folder {folder}: {error.strerror}")
    taken = False
    try:
        # Two runs building one tree for one architecture take turns.
        while not ONE_AT_A_TIME.acquire(timeout=0.2):
            stop.check()
        taken = True
        while True:
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                stop.check()
                time.sleep(0.2)
        log_path = os.path.join(folder, "build.log")
        open(log_path, "w").close()
        make = ["make", "-C", os.path.realpath(tree), f"O={objects}", f"ARCH={build['make_arch']}",
                f"CROSS_COMPILE={prefix}"]
        fragment_text = "".join(f"CONFIG_{name}={value}\n" for name, value in wanted.items())
        config, fragment_file = os.path.join(objects, ".config"), os.path.join(folder, "fragment")
        try:
            with open(fragment_file) as old:
                same_fragment = old.read() == fragment_text
        except OSError:
            same_fragment = False
        if not (same_fragment and os.path.isfile(config)):
            # A new configuration: written whole before its fragment is kept.
            if notice:
                notice(f"configuring {arch} in {folder}")
            run_make(make + ["tinyconfig"], log_path, stop, "configuration (tinyconfig)")
            with open(config, "a") as written:
                written.write(fragment_text)
            run_make(make + ["olddefconfig"], log_path, stop, "configuration (olddefconfig)")
            with open(fragment_file, "w") as kept:
                kept.write(fragment_text)
        with open(config) as read:
            lost = lost_lines(read.read(), wanted)
        if lost:
            # The fragment is kept only when it holds: a next run configures again.
            os.unlink(fragment_file)
            raise NoVerdict(f"the kernel's configuration did not keep {', '.join(lost)} (a "
                            f"dependency is not met; {config})")
        targets = build.get("targets") or [os.path.basename(build["image"])]
        run_make(make + [f"-j{cores()}"] + targets, log_path, stop, "build")
    except OSError as error:
        raise NoVerdict(f"cannot build in {folder}: {error.strerror}")
    finally:
        os.close(lock)
        if taken:
            ONE_AT_A_TIME.release()
    image = os.path.join(objects, build["image"])
    if not os.path.isfile(image):
        raise NoVerdict(f"the kernel's build made no {build['image']} in {objects}")
    qemu_arguments = [os.path.join(objects, word) if word.startswith(("arch/", "vmlinux")) else word
                      for word in build.get("qemu_args", [])]
    return image, qemu_arguments
