"""One kernel's boot: the kernel (a file, or a Debian kernel fetched by
name), the check it runs, qemu's command, and the outcome."""
import json
import os
import shlex
import shutil
import tempfile
import time

from . import NoVerdict, TimedOut
from .console import kernel_finished, kernel_version, verdict_of
from .fetching import DEBIAN_PREFIX, fetch_debian_kernel, qemu_arguments_of
from .initramfs import elf_facts_of, initramfs_of, read_regular_file, static_check
from .kernel_build import build_kernel
from .kernel_images import (check_machines, compat_check, emulator_package, kernel_architecture,
                            machine_of, row_of)
from .qemu import boot


# The longest kernel command line that every machine here hands the kernel
# whole. COMMAND_LINE_SIZE, its NUL included, is 2048 bytes on x86, arm64
# and ppc64le, 1024 on armhf and riscv64 (the generic 512 in older riscv64
# kernels) and 256 on alpha and m68k; qemu's Malta hands a mips kernel 256,
# the initramfs's address and size first. A longer line is cut short, and
# init does not get its arguments whole.
COMMAND_LINE_MOST = 200


class UsageError(Exception):
    pass


class Settings:
    """What every kernel of a run is booted with."""

    def __init__(self, options, qemu_arguments, init_arguments, here, name):
        self.options, self.qemu_arguments, self.init_arguments = options, qemu_arguments, init_arguments
        self.here, self.name = here, name
        self.timeout = options.timeout or (30 if options.kvm else 120)
        # Without a log level the kernel's notices, its banner among them,
        # are kept off the console; a whole console is asked for by name.
        self.whole_console = bool(options.verbose or options.console_log)
        # The folders made for --console-log, to remove if no console is kept.
        self.made_folders = []


def kernel_words_of(kernel_arch):
    """The words the row's system puts on its kernels' command line."""
    return row_of(kernel_arch)["system"].get("command_line", []) if kernel_arch else []


def kernel_command_line(console_device, init_arguments, whole_console=False, kernel_words=()):
    """The kernel's command line. An argument of init's is quoted if it has
    blanks; one the kernel cannot be given intact is refused. loglevel=6
    shows the banner with the kernel's version and hides the many lines of
    information a boot prints, which a serial console under TCG is slow to
    pass."""
    words = [f"console={console_device}", "panic=-1"] + ([] if whole_console else ["loglevel=6"]) + \
        list(kernel_words)
    if init_arguments:
        words.append("--")
    for argument in init_arguments:
        if '"' in argument or any(ord(character) < 32 for character in argument):
            raise UsageError(f"the kernel cannot pass an argument with a quote or a control "
                             f"character to init: {argument!r}")
        words.append(f'"{argument}"' if argument == "" or " " in argument else argument)
    line = " ".join(words)
    size = len(line.encode("utf-8", "surrogateescape"))
    if size > COMMAND_LINE_MOST:
        raise UsageError(f"init's arguments make the kernel's command line {size} bytes long, and "
                         f"{COMMAND_LINE_MOST} is the most that every machine passes on whole")
    return line


def source_tree(here):
    """The source tree this script is in, or None when it is installed."""
    top = os.path.dirname(here)
    return top if os.path.isfile(os.path.join(top, "CMakePresets.json")) else None


def build_hint(top, arch):
    """How to build the static check of arch in the source tree."""
    try:
        with open(os.path.join(top, "CMakePresets.json")) as presets:
            names = {preset.get("name") for preset in json.load(presets).get("buildPresets", [])}
    except (OSError, ValueError, AttributeError):
        names = set()
    preset = next((name for name in (f"{arch}-musl", f"{arch}-static") if name in names),
                  f"{arch}-static")
    return f"cmake --preset {preset} && cmake --build --preset {preset}"


def static_of(candidate, machine):
    """Whether the file is a static program of this ELF machine; None if it
    is a dynamic one of it."""
    try:
        facts = elf_facts_of(read_regular_file(candidate, "the check", None))
    except NoVerdict:
        return False
    if not facts or facts[0] != machine:
        return False
    return None if facts[1] else True


def check_candidates(here, arch):
    """Where the check of arch is looked for, the first found taken."""
    top = source_tree(here)
    if top is None:
        return [os.path.join(here, "exec-pid-check")]
    return [os.path.join(top, "build", f"{arch}-{kind}", "exec-pid-check") for kind in ("musl", "static")]


def find_program(here, arches):
    """The static check of the first of arches that there is: in the source
    tree its build (musl first, the smallest and quickest); installed, the
    exec-pid-check beside this command, which a package installs for its
    own architecture, if it is a static one."""
    top = source_tree(here)
    machines = check_machines()
    dynamic_beside = False
    for arch in arches:
        for candidate in check_candidates(here, arch):
            if not os.path.isfile(candidate):
                continue
            found = static_of(candidate, machines[arch])
            if found:
                return os.path.normpath(candidate)
            dynamic_beside = dynamic_beside or (found is None and top is None)
    arch = arches[0]
    if top is not None:
        raise NoVerdict(f"no static check for {arch} found: build one ({build_hint(top, arch)}) "
                        "or name it with --program PATH")
    if dynamic_beside:
        raise NoVerdict("the exec-pid-check beside this command is dynamically linked, and cannot "
                        "be init: install exec-pid-check-static or exec-pid-check-musl, or name a "
                        "static check with --program PATH")
    raise NoVerdict(f"no static check for {arch} found beside this command: name one with "
                    "--program PATH (the exec-pid-check of the package exec-pid-check-static or "
                    f"exec-pid-check-musl of {arch})")


def find_emulator(name):
    if shutil.which(name) is not None:
        return
    if os.sep in name:
        raise NoVerdict(f"cannot run the emulator {name}: it is no executable file")
    package = emulator_package(name)
    raise NoVerdict(f"{name} is not installed: apt-get install {package}")


def checks_for(options, kernel_arch, default_check):
    """The architectures whose check this kernel may run, the first the one
    it runs if it is there: --arch, or its default, then its own and its
    32-bit one."""
    if options.arch:
        return [options.arch]
    arches = [default_check]
    if kernel_arch is not None:
        compat = compat_check(kernel_arch)
        arches += [kernel_arch] + ([compat] if compat else [])
    return list(dict.fromkeys(arches))


def unlinked_initramfs(data):
    """The initramfs in a file of TMPDIR that has no name from the start, so
    nothing of it is left however this command ends, SIGKILL included; qemu
    opens it as /dev/fd/N."""
    try:
        archive = tempfile.TemporaryFile(prefix="boot-check.")
        archive.write(data)
        archive.flush()
    except OSError as error:
        raise NoVerdict(f"cannot write the initramfs in {tempfile.gettempdir()}: {error.strerror}")
    return archive


def built_architecture(options, kernel):
    """The architecture of a kernel that --build makes, or None."""
    return next((arch for arch in getattr(options, "build_arches", [])
                 if kernel == f"{arch}:{options.build}"), None)


def built_kernel(options, arch, stop, notice):
    """Builds it: (the image, qemu's arguments for it)."""
    began = time.monotonic()
    image, arguments = build_kernel(options.build, arch, options.config_fragment, stop)
    if notice is not None:
        notice(f"{arch}: built {image} in {time.monotonic() - began:.0f} s")
    return image, arguments


def boot_one(settings, outcome, stop, echo=None, said=None, notice=None):
    """Boots the kernel of outcome and fills it in. A stop signal is let
    through; every other fault is the kernel's no verdict."""
    options = settings.options
    began = None
    try:
        kernel, package_version, table_arguments = outcome.kernel, None, []
        built_arch = built_architecture(options, kernel)
        if built_arch is not None:
            outcome.state, outcome.arch = "building", built_arch
            kernel, table_arguments = built_kernel(options, built_arch, stop, notice)
        elif kernel.startswith(DEBIAN_PREFIX):
            outcome.state = "fetching"
            kernel, package_version, outcome.arch = fetch_debian_kernel(kernel, stop, notice=notice)
            table_arguments = qemu_arguments_of(outcome.kernel)
        kernel_arch = built_arch or kernel_architecture(kernel, options.arch, bool(options.emulator))
        outcome.arch = kernel_arch or outcome.arch or options.arch
        if kernel_arch is not None:
            emulator, console_device, default_check = machine_of(kernel_arch)
        else:
            emulator, console_device, default_check = [None], "ttyS0", None
        if options.emulator:
            # Another program for the same machine: the row's machine,
            # CPU, memory and console are kept.
            emulator = [options.emulator] + emulator[1:]
            console_device = options.console or console_device
        append = kernel_command_line(console_device, settings.init_arguments, settings.whole_console,
                                     kernel_words_of(kernel_arch))
        program = options.program or find_program(settings.here, checks_for(options, kernel_arch,
                                                                               default_check))
        outcome.program = program
        program_data, check_machine = static_check(program, options.arch, check_machines())
        find_emulator(emulator[0])
        stop.check()
        outcome.state = "booting"
        began = outcome.started = time.monotonic()
        with unlinked_initramfs(initramfs_of(program_data)) as initramfs:
            command = emulator + [
                "-accel", "kvm" if options.kvm else "tcg", "-nographic", "-no-reboot", "-nic", "none",
                "-kernel", kernel, "-initrd", f"/dev/fd/{initramfs.fileno()}", "-append", append] + \
                table_arguments + settings.qemu_arguments
            if said is not None:
                said(f"running: {shlex.join(command)}")
            console = boot(command, settings.timeout, stop, echo, pass_fds=(initramfs.fileno(),),
                           done=kernel_finished)
        outcome.console = console.lines
        outcome.version = kernel_version(console.lines) or package_version
        stop.check()
        outcome.line, outcome.status = verdict_of(console, settings.timeout, kernel_arch, check_machine,
                                                  append if settings.init_arguments else None)
    except TimedOut as reason:
        outcome.status, outcome.reason, outcome.timed_out = 2, str(reason), True
    except (NoVerdict, UsageError) as reason:
        outcome.status, outcome.reason = 2, str(reason)
    finally:
        if began is not None:
            outcome.seconds = time.monotonic() - began
        outcome.state = "done"
    if outcome.version is None and package_version is not None:
        outcome.version = package_version
    return outcome
