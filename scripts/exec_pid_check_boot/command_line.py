"""The command line: options, the check to boot, and the one line and exit
status the user gets."""
import argparse
import json
import math
import os
import re
import shutil
import sys
import tempfile

from . import NoVerdict
from .console import verdict_of
from .initramfs import elf_facts_of, initramfs_of, read_regular_file, static_check
from .kernel_images import check_machines, emulator_package, kernel_architecture, machine_of, read_header
from .qemu import Stopped, StopSignals, boot

NO_VERDICT = 2
USAGE = ("%(prog)s [--arch ARCH] [--program PATH] [--timeout SECONDS] [--kvm]\n"
         "       [--emulator QEMU [--console DEVICE]] [--qemu-arg ARG]... KERNEL [-- ARG...]")
DESCRIPTION = """\
Boots a Linux kernel under qemu-system with a static exec-pid-check as the
initramfs's /init, and passes on the check's verdict and status.

The emulator and its machine follow the kernel image, read from its header
(x86, arm64, armhf, riscv64, ppc64le, s390x, mips64el); the check follows
--arch, by default the kernel's own architecture's (i386 for x86 kernels).
The words after -- reach init, and so the check, as its arguments: '-- 5'
runs the verifier, which must say FAIL. The check's own line (verdict or
failure report) is printed on standard error as the program wrote it.
"""
EPILOG = """\
--qemu-arg takes the next word whatever it starts with: --qemu-arg -serial
and --qemu-arg=-serial are the same.

Exit status: 0 the OK verdict; 1 the FAIL verdict or a failure the program
reported, with its line; 2 no verdict: the kernel did not boot, could not
run the check as init, is not a kernel this script knows, qemu failed, the
time ran out, a signal (SIGINT, SIGTERM, SIGHUP) stopped it, or bad usage.
"""
# The kernel reads the console's name into its command line.
CONSOLE_DEVICE = re.compile(r"[A-Za-z0-9_.,:/-]+")


class UsageError(Exception):
    pass


class Parser(argparse.ArgumentParser):
    def error(self, message):
        raise UsageError(message)


def make_parser(name):
    parser = Parser(prog=name, usage=USAGE, description=DESCRIPTION, epilog=EPILOG,
                    allow_abbrev=False, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--arch", choices=sorted(check_machines()), help="the check's architecture")
    parser.add_argument("--program", metavar="PATH", help="the static check to run as init")
    parser.add_argument("--timeout", type=seconds, metavar="SECONDS",
                        help="seconds to wait for the verdict, above 0 (default 120; 30 with --kvm)")
    parser.add_argument("--kvm", action="store_true", help="use KVM instead of TCG")
    parser.add_argument("--emulator", metavar="QEMU", help="a qemu-system program for a kernel this "
                        "script does not recognise; its machine comes from --qemu-arg")
    parser.add_argument("--console", metavar="DEVICE",
                        help="the kernel's console device with --emulator (default ttyS0)")
    parser.add_argument("--qemu-arg", metavar="ARG", help="one more argument for qemu; repeat for more")
    parser.add_argument("kernel", metavar="KERNEL")
    return parser


def seconds(text):
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not math.isfinite(value) or value <= 0:
        raise argparse.ArgumentTypeError(f"a number of seconds above 0, not '{text}'")
    return value


def split_arguments(words):
    """(the words for the parser, qemu's extra arguments, init's arguments).
    --qemu-arg's value is the next word whatever it starts with, which the
    parser would read as an option."""
    rest, qemu_arguments = [], []
    index = 0
    while index < len(words):
        word = words[index]
        if word == "--":
            return rest, qemu_arguments, words[index + 1:]
        if word == "--qemu-arg":
            if index + 1 == len(words):
                raise UsageError("--qemu-arg needs a value")
            qemu_arguments.append(words[index + 1])
            index += 2
            continue
        if word.startswith("--qemu-arg="):
            qemu_arguments.append(word[len("--qemu-arg="):])
        else:
            rest.append(word)
        index += 1
    return rest, qemu_arguments, []


def kernel_command_line(console_device, init_arguments):
    """The kernel's command line. An argument of init's is quoted if it has
    blanks; one the kernel cannot be given intact is refused."""
    words = [f"console={console_device}", "panic=-1", "quiet"]
    if init_arguments:
        words.append("--")
    for argument in init_arguments:
        if '"' in argument or any(ord(character) < 32 for character in argument):
            raise UsageError(f"the kernel cannot pass an argument with a quote or a control "
                             f"character to init: {argument!r}")
        words.append(f'"{argument}"' if argument == "" or " " in argument else argument)
    return " ".join(words)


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


def find_program(here, arch):
    """The static check of arch: a build in this source tree (musl first,
    the smallest and quickest), or, installed, the program beside this
    command if it is a static one of arch."""
    top = source_tree(here)
    candidates = [os.path.join(here, "exec-pid-check")]
    if top is not None:
        candidates = [os.path.join(top, "build", f"{arch}-{kind}", "exec-pid-check")
                      for kind in ("musl", "static")]
    for candidate in candidates:
        if not os.path.isfile(candidate):
            continue
        try:
            facts = elf_facts_of(read_regular_file(candidate, "the check", None))
        except NoVerdict:
            continue
        if facts and facts[0] == check_machines()[arch] and not facts[1]:
            return os.path.normpath(candidate)
    if top is not None:
        raise NoVerdict(f"no static check for {arch} found: build one ({build_hint(top, arch)}) "
                        "or name it with --program PATH")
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


def run(options, qemu_arguments, init_arguments, here, stop):
    """(the check's line, its status)."""
    if options.console is not None and not options.emulator:
        raise UsageError("--console needs --emulator: a kernel this script knows has its own console")
    if options.console is not None and not CONSOLE_DEVICE.fullmatch(options.console):
        raise UsageError(f"--console takes a device name such as ttyS0, not '{options.console}'")
    timeout = options.timeout or (30 if options.kvm else 120)
    if options.emulator:
        if not options.arch and not options.program:
            raise UsageError("--emulator needs --arch or --program: the kernel's type is not read")
        read_header(options.kernel)
        kernel_arch = None
        emulator, console_device, default_check = [options.emulator], options.console or "ttyS0", None
    else:
        kernel_arch = kernel_architecture(options.kernel)
        emulator, console_device, default_check = machine_of(kernel_arch)
    append = kernel_command_line(console_device, init_arguments)
    program = options.program or find_program(here, options.arch or default_check)
    program_data, check_machine = static_check(program, options.arch, check_machines())
    find_emulator(emulator[0])
    stop.check()
    with tempfile.TemporaryDirectory(prefix="boot-check.") as scratch:
        initramfs = os.path.join(scratch, "initramfs.cpio")
        with open(initramfs, "wb") as archive:
            archive.write(initramfs_of(program_data))
        command = emulator + [
            "-accel", "kvm" if options.kvm else "tcg", "-nographic", "-no-reboot", "-nic", "none",
            "-kernel", options.kernel, "-initrd", initramfs, "-append", append]
        console = boot(command + qemu_arguments, timeout, stop)
    stop.check()
    return verdict_of(console, timeout, kernel_arch, check_machine)


def standard_descriptors():
    """Opens /dev/null on a closed standard descriptor, so that no file this
    command opens takes its number; says whether standard error was open."""
    stderr_open = True
    for number in (0, 1, 2):
        try:
            os.fstat(number)
        except OSError:
            if number == 2:
                stderr_open = False
            null = os.open(os.devnull, os.O_RDWR)
            if null != number:
                os.dup2(null, number)
                os.close(null)
    return stderr_open


def say(text, stderr_open):
    """Writes one line on standard error; whether it could."""
    if not stderr_open:
        return False
    data = (text + "\n").encode("utf-8", "replace")
    try:
        while data:
            data = data[os.write(2, data):]
    except OSError:
        return False
    return True


def main(here, name):
    """here: the real folder of the command, where it looks for the check;
    name: the name it was run by, which starts its lines."""
    stderr_open = standard_descriptors()
    stop = StopSignals()
    words = sys.argv[1:]
    try:
        try:
            parser = make_parser(name)
            parsed_words, qemu_arguments, init_arguments = split_arguments(words)
            if "-h" in parsed_words or "--help" in parsed_words:
                return 0 if write_help(parser) else NO_VERDICT
            options = parser.parse_args(parsed_words)
            line, status = run(options, qemu_arguments, init_arguments, here, stop)
        except UsageError as error:
            say(f"{name}: {error} (see {name} --help)", stderr_open)
            return NO_VERDICT
        except NoVerdict as reason:
            say(f"{name}: {reason}", stderr_open)
            return NO_VERDICT
        except Stopped as stopped:
            say(f"{name}: stopped by {stopped.name}: qemu ended, nothing left behind", stderr_open)
            return NO_VERDICT
        if not say(line, stderr_open):
            # A verdict nobody can read is no pass.
            return NO_VERDICT
        return status
    except Exception as error:  # a fault of this command's own: one line, no traceback
        say(f"{name}: internal error: {type(error).__name__}: {error}", stderr_open)
        return NO_VERDICT


def write_help(parser):
    """Writes the help on standard output, where it was asked for."""
    try:
        sys.stdout.write(parser.format_help())
        sys.stdout.flush()
    except (OSError, AttributeError, ValueError):
        return False
    return True
