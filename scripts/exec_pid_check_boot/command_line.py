"""The command line: options, the kernels to boot, and the lines, results
and exit status the user gets."""
import argparse
import math
import os
import re
import sys
import textwrap

from . import NoVerdict
from .batch import run_kernels
from .booting import Settings, UsageError, kernel_command_line
from .kernel_images import check_machines, flavours, known_images
from .qemu import Stopped, StopSignals

NO_VERDICT = 2
USAGE = ("%(prog)s [--arch ARCH] [--program PATH] [--timeout SECONDS] [--kvm]\n"
         "       [--emulator QEMU [--console DEVICE]] [--qemu-arg ARG]... [-j N]\n"
         "       [--ktap] [--results-json FILE] [--results-junit FILE] [--console-log DIR]\n"
         "       [--verbose] KERNEL... [-- ARG...]")
DESCRIPTION = """\
Boots Linux kernels under qemu-system with a static exec-pid-check as the
initramfs's /init, and passes on the check's verdict and status.

The emulator and its machine follow the kernel image, read from its
header; the check follows --arch, by default the kernel's own
architecture's (i386 for x86 kernels). The images it knows:
{images}.
The words after -- reach init, and so the check, as its arguments: '-- 5'
runs the verifier, which must say FAIL. With one kernel the check's own
line (verdict or failure report) is printed on standard error as the
program wrote it; with several, a line for each and a summary table.

A KERNEL is a kernel image's file, or a Debian kernel by name,
debian:SUITE/FLAVOUR[:ARCH] (debian:bookworm/686-pae, debian:trixie/riscv64,
debian:bookworm/5kc-malta:mips64el), fetched from the Debian mirror of this
machine's apt sources into a cache: $EXEC_PID_CHECK_KERNEL_CACHE, for root
/var/cache/exec-pid-check/kernels, else $XDG_CACHE_HOME/exec-pid-check/kernels
(~/.cache/...). The machine's apt sources and dpkg are left alone.
"""
EPILOG = """\
--qemu-arg takes the next word whatever it starts with: --qemu-arg -serial
and --qemu-arg=-serial are the same.

Exit status: 0 the OK verdict (of every kernel); 1 the FAIL verdict or a
failure the program reported (of any kernel), with its line; 2 no verdict:
a kernel did not boot, could not run the check as init, is not a kernel
this script knows, qemu failed, the time ran out, a signal (SIGINT, SIGTERM,
SIGHUP) stopped it, or bad usage.
"""
# The kernel reads the console's name into its command line.
CONSOLE_DEVICE = re.compile(r"[A-Za-z0-9_.,:/-]+")


class Parser(argparse.ArgumentParser):
    def error(self, message):
        raise UsageError(message)


def flavour_lines():
    lines = ["Debian kernel flavours, by architecture (its Debian name):"]
    for name, debian_arch, names in flavours():
        lines.append(f"  {name} ({debian_arch}): {', '.join(names) or '-'}")
    return "\n".join(lines) + "\n"


def make_parser(name):
    parser = Parser(prog=name, usage=USAGE, description=DESCRIPTION.format(images=textwrap.fill(known_images(), 76)), epilog=EPILOG + "\n" + flavour_lines(),
                    allow_abbrev=False, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--arch", choices=sorted(check_machines()), help="the check's architecture")
    parser.add_argument("--program", metavar="PATH", help="the static check to run as init")
    parser.add_argument("--timeout", type=seconds, metavar="SECONDS",
                        help="seconds to wait for each verdict, above 0 (default 120; 30 with --kvm)")
    parser.add_argument("--kvm", action="store_true", help="use KVM instead of TCG")
    parser.add_argument("--emulator", metavar="QEMU", help="a qemu-system program for a kernel this "
                        "script does not recognise; its machine comes from --qemu-arg")
    parser.add_argument("--console", metavar="DEVICE",
                        help="the kernel's console device with --emulator (default ttyS0)")
    parser.add_argument("--qemu-arg", metavar="ARG", help="one more argument for qemu; repeat for more")
    parser.add_argument("-j", "--jobs", type=jobs, default=1, metavar="N",
                        help="boot N kernels at once (default 1)")
    parser.add_argument("--ktap", action="store_true",
                        help="write KTAP version 1 on standard output, a test for each kernel")
    parser.add_argument("--results-json", metavar="FILE", help="write the results as JSON to FILE")
    parser.add_argument("--results-junit", metavar="FILE", help="write the results as JUnit XML to FILE")
    parser.add_argument("--console-log", metavar="DIR",
                        help="keep each kernel's whole console in DIR, as N-KERNEL.log")
    parser.add_argument("--verbose", action="store_true",
                        help="show each qemu command and the console as it comes, on standard error")
    parser.add_argument("kernels", nargs="+", metavar="KERNEL")
    return parser


def jobs(text):
    if not re.fullmatch(r"[0-9]+", text) or int(text) < 1:
        raise argparse.ArgumentTypeError(f"a number of kernels above 0, not '{text}'")
    return int(text)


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


def check_usage(options, init_arguments):
    """Refuses, before any boot, what no kernel of the run could use."""
    if options.console is not None and not options.emulator:
        raise UsageError("--console needs --emulator: a kernel this script knows has its own console")
    if options.console is not None and not CONSOLE_DEVICE.fullmatch(options.console):
        raise UsageError(f"--console takes a device name such as ttyS0, not '{options.console}'")
    if options.emulator and not options.arch and not options.program:
        raise UsageError("--emulator needs --arch or --program: the kernel's type is not read")
    kernel_command_line("ttyS0", init_arguments)
    for path in (options.results_json, options.results_junit):
        folder = os.path.dirname(path or "") or "."
        if path is not None and (os.path.isdir(path) or not os.access(folder, os.W_OK)):
            raise UsageError(f"cannot write the results to {path}")
    if options.console_log is not None:
        try:
            os.makedirs(options.console_log, exist_ok=True)
        except OSError as error:
            raise UsageError(f"cannot keep the consoles in {options.console_log}: {error.strerror}")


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
            check_usage(options, init_arguments)
            settings = Settings(options, qemu_arguments, init_arguments, here, name)
            return run_kernels(settings, stop, lambda text: say(text, stderr_open))
        except UsageError as error:
            say(f"{name}: {error} (see {name} --help)", stderr_open)
            return NO_VERDICT
        except NoVerdict as reason:
            say(f"{name}: {reason}", stderr_open)
            return NO_VERDICT
        except Stopped as stopped:
            say(f"{name}: stopped by {stopped.name}: qemu ended, nothing left behind", stderr_open)
            return NO_VERDICT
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
