"""One kernel's boot: the kernel (a file, or a Debian kernel fetched by
name), the check it runs, qemu's command, and the outcome."""
import datetime
import hashlib
import os
import shlex
import shutil
import tempfile
import time

from . import NotBootedHere, NoVerdict, TimedOut, architectures, building
from .console import kernel_finished, kernel_version, verdict_of
from .elf import elf_of
from .fetching import DEBIAN_PREFIX, cell_of, fetch_debian_kernel, parse_spec, qemu_arguments_of
from .files import Unreadable, read_regular_file as read_bytes
from .initramfs import elf_facts_of, initramfs_of, read_regular_file, static_check
from .kernel_build import build_kernel
from .kernel_images import (check_machines, compat_check, emulator_package, kernel_architecture,
                            machine_of, row_of, rows)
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
        # {kernel: why its check could not be built}, known before any fetch.
        self.check_failures = {}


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


# Installed, the package's static checks are beside its code, one folder
# an architecture: checks/ARCH/exec-pid-check.
INSTALLED_CHECKS = os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(__file__))), "checks")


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
    """Where the check of arch is looked for, the first found taken: in the
    source tree the builds of its static presets; installed, the package's
    check of arch, then the exec-pid-check beside this command."""
    top = source_tree(here)
    if top is None:
        return [os.path.join(INSTALLED_CHECKS, arch, building.TARGET), os.path.join(here, building.TARGET)]
    return [path for _, path in building.check_builds(top, arch)]


def find_program(here, arches):
    """The static check of the first of arches that there is: in the source
    tree its build (musl first, the smallest and quickest); installed, the
    package's, or the exec-pid-check beside this command if it is a static
    one."""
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
        preset = (building.static_presets(architectures.load(), arch) or [f"{arch}-static"])[0]
        raise NoVerdict(f"no static check for {arch} found: build one (cmake --preset {preset} && "
                        f"cmake --build --preset {preset}) or name it with --program PATH")
    if dynamic_beside:
        raise NoVerdict("the exec-pid-check beside this command is dynamically linked, and cannot "
                        "be init: install exec-pid-check-boot, which carries a static check of every "
                        "architecture it boots, or name a static check with --program PATH")
    if os.path.isdir(INSTALLED_CHECKS):
        raise NoVerdict(f"no static check for {arch} installed with this command, which carries one of "
                        "every architecture it boots: name one with --program PATH")
    raise NoVerdict(f"no static check for {arch} installed with this command: install "
                    "exec-pid-check-boot, which carries one of every architecture it boots, or name "
                    "one with --program PATH")


def expected_checks(options, kernel):
    """The architectures whose check the kernel may run, read before it is
    fetched (from a debian: name's row) or booted; None where that cannot
    be known yet, or the kernel is no kernel this script knows."""
    if options.arch:
        return [options.arch]
    if options.emulator:
        return None
    try:
        if (built := built_architecture(options, kernel)) is not None:
            kernel_arch = built
        elif kernel.startswith(DEBIAN_PREFIX):
            suite, flavour, row = parse_spec(kernel)
            cell = cell_of(row, suite, flavour)
            # A kernel the table says cannot boot here needs no check.
            booted = row.get("system") and not (cell and cell.get("cannot"))
            kernel_arch = row["name"] if booted else None
        else:
            kernel_arch = kernel_architecture(kernel)
    except NoVerdict:
        return None
    if kernel_arch is None:
        return None
    return checks_for(options, kernel_arch, machine_of(kernel_arch)[2])


def ready_check(top, arches, built, stop, say):
    """In the source tree, the build of the first of arches' checks that is
    there, brought up to date, or, when none is, the first one's built now;
    built: what each preset's build gave this run, so it runs once."""
    table = architectures.load()
    builds = [(arch, preset, path) for arch in arches
              for preset, path in building.check_builds(top, arch, table)]
    if not builds:
        return
    with building.tree_locked(top, stop):
        # Looked for under the lock: another run may have just built it.
        arch, preset, path = next((found for found in builds if os.path.isfile(found[2])), builds[0])
        if preset not in built:
            if not os.path.isfile(path):
                say(f"no static check for {arch} is built: building the preset {preset} first")
            try:
                building.build_check(top, preset, os.path.dirname(path), stop)
                built[preset] = None
            except NoVerdict as reason:
                built[preset] = reason
    if built[preset] is not None:
        raise built[preset]


def prepare_checks(settings, outcomes, stop, say):
    """Before any fetch or boot, in a source tree: the check each kernel
    needs, built once a run if it is missing and brought up to date if it
    is there. A build that fails is the no verdict of each kernel that
    needs it, with its reason."""
    options = settings.options
    top = source_tree(settings.here)
    if options.program or top is None:
        return
    built = {}
    for outcome in outcomes:
        arches = expected_checks(options, outcome.kernel)
        if arches is None:
            continue
        try:
            ready_check(top, arches, built, stop, say)
        except NoVerdict as reason:
            settings.check_failures[outcome.kernel] = reason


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


def check_architecture(program_data, preferred):
    """The architecture of the check's bytes: the first of preferred whose
    ELF target it has (armhf and armel share one), else the table's first."""
    found = elf_of(program_data)
    if found is None:
        return None
    target = tuple(found.target)
    matching = [row["name"] for row in rows()
                if (row["elf"]["class"], row["elf"]["byte_order"], row["elf"]["machine"]) == target]
    return next((arch for arch in preferred if arch in matching), matching[0] if matching else None)


def given_check_architecture(program):
    """The architecture of the check --program names, read before the kernel
    is, so that a kernel that fails still has it; None if it cannot be read."""
    if program is None:
        return None
    try:
        return check_architecture(read_bytes(program), [])
    except Unreadable:
        return None


def named_machine(command):
    """The machine qemu's command names (-M or -machine, the last one
    counting), without its properties; None for qemu's default."""
    machine = None
    for option, value in zip(command, command[1:]):
        if option in ("-M", "-machine", "--machine"):
            machine = value
        elif option.startswith(("-machine=", "--machine=")):
            machine = option.split("=", 1)[1]
    if machine is None:
        return None
    return machine.split(",")[0].removeprefix("type=") or None


def image_digest(path):
    """The SHA-256 of the kernel image's bytes, or None if it cannot be read."""
    try:
        return hashlib.sha256(read_bytes(path)).hexdigest()
    except Unreadable:
        return None


def utc_now():
    return datetime.datetime.now(datetime.timezone.utc)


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
    outcome.start_time = utc_now()
    outcome.check_arch = options.arch or given_check_architecture(options.program)
    try:
        kernel, table_arguments = outcome.kernel, []
        if kernel in settings.check_failures:
            raise settings.check_failures[kernel]
        built_arch = built_architecture(options, kernel)
        if built_arch is not None:
            outcome.state, outcome.arch = "building", built_arch
            kernel, table_arguments = built_kernel(options, built_arch, stop, notice)
        elif kernel.startswith(DEBIAN_PREFIX):
            outcome.state = "fetching"
            try:
                outcome.arch = parse_spec(kernel)[2]["name"]
            except NoVerdict:
                pass
            kernel, outcome.package_version, outcome.arch = fetch_debian_kernel(kernel, stop, notice=notice)
            table_arguments = qemu_arguments_of(outcome.kernel)
        outcome.image_sha256 = image_digest(kernel)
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
        arches = checks_for(options, kernel_arch, default_check)
        outcome.check_arch = outcome.check_arch or arches[0]
        append = kernel_command_line(console_device, settings.init_arguments, settings.whole_console,
                                     kernel_words_of(kernel_arch))
        program = options.program or find_program(settings.here, arches)
        outcome.program = program
        program_data, check_machine = static_check(program, options.arch, check_machines())
        outcome.check_arch = check_architecture(program_data, arches) or outcome.check_arch
        find_emulator(emulator[0])
        outcome.emulator = emulator[0]
        stop.check()
        outcome.state = "booting"
        outcome.start_time = utc_now()
        began = outcome.started = time.monotonic()
        with unlinked_initramfs(initramfs_of(program_data)) as initramfs:
            command = emulator + [
                "-accel", "kvm" if options.kvm else "tcg", "-nographic", "-no-reboot", "-nic", "none",
                "-kernel", kernel, "-initrd", f"/dev/fd/{initramfs.fileno()}", "-append", append] + \
                table_arguments + settings.qemu_arguments
            outcome.machine = named_machine(command)
            if said is not None:
                said(f"running: {shlex.join(command)}")
            console = boot(command, settings.timeout, stop, echo, pass_fds=(initramfs.fileno(),),
                           done=kernel_finished)
        outcome.console = console.lines
        outcome.version = kernel_version(console.lines)
        stop.check()
        outcome.line, outcome.status = verdict_of(console, settings.timeout, kernel_arch, check_machine,
                                                  append if settings.init_arguments else None)
    except TimedOut as reason:
        outcome.status, outcome.reason, outcome.timed_out = 2, str(reason), True
    except NotBootedHere as reason:
        outcome.status, outcome.reason, outcome.not_booted_here = 2, str(reason), True
    except (NoVerdict, UsageError) as reason:
        outcome.status, outcome.reason = 2, str(reason)
    finally:
        if began is not None:
            outcome.seconds = time.monotonic() - began
        outcome.state = "done"
    return outcome
