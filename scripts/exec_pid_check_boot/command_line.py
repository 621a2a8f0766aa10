"""The command line: options, the kernels to boot, and the lines, results
and exit status the user gets."""
import argparse
import math
import os
import re
import shutil
import stat
import sys
import textwrap

from . import NoVerdict, results, results_formats
from .batch import run_kernels
from .booting import Settings, UsageError, check_candidates, kernel_command_line
from .fetching import DEBIAN_PREFIX
from .kernel_images import check_machines, flavours, known_images, rows
from .qemu import Stopped, StopSignals

NO_VERDICT = 2
BISECT_SKIP, BISECT_STOP = 125, 128
USAGE = ("%(prog)s [--arch ARCH] [--program PATH] [--timeout SECONDS] [--kvm]\n"
         "       [--emulator QEMU [--console DEVICE]] [--qemu-arg ARG]... [-j N]\n"
         f"       {results_formats.usage()} [--console-log DIR]\n"
         "       [--verbose] KERNEL... [-- ARG...]\n"
         "       %(prog)s --build SRC [--arch ARCH]... [--config-fragment FILE] [--bisect]\n"
         "       [other options as above] [-- ARG...]")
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

Exit status: 0 OK from every kernel; 1 FAIL (or a reported failure) from
any; 2 no verdict or bad usage (with --bisect 125 and 128). Every
option, reason and results field: man exec-pid-check-boot.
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
    parser.add_argument("--arch", choices=sorted(check_machines()), action="append",
                        help="the check's architecture; with --build, a kernel's (repeat for more)")
    parser.add_argument("--program", metavar="PATH", help="the static check to run as init")
    parser.add_argument("--timeout", type=seconds, metavar="SECONDS",
                        help="seconds to wait for each verdict, above 0 (default 120; 30 with --kvm)")
    parser.add_argument("--kvm", action="store_true", help="use KVM instead of TCG")
    parser.add_argument("--emulator", metavar="QEMU", help="another qemu-system program: a kernel this "
                        "script knows keeps its row's machine; for one it does not, the machine comes "
                        "from --qemu-arg")
    parser.add_argument("--console", metavar="DEVICE",
                        help="the kernel's console device with --emulator (default the row's, or ttyS0)")
    parser.add_argument("--qemu-arg", metavar="ARG", help="one more argument for qemu; repeat for more")
    parser.add_argument("-j", "--jobs", type=jobs, default=1, metavar="N",
                        help="boot N kernels at once, at most 100 (default 1)")
    results_formats.add_options(parser)
    parser.add_argument("--console-log", metavar="DIR",
                        help="keep each kernel's whole console in DIR, as N-KERNEL.log")
    parser.add_argument("--verbose", action="store_true",
                        help="show each qemu command and the console as it comes, on standard error")
    add_build_options(parser)
    parser.add_argument("kernels", nargs="*", metavar="KERNEL")
    return parser


def add_build_options(parser):
    parser.add_argument("--build", metavar="SRC", help="build a kernel from the Linux source tree SRC "
                        "for each --arch (default x86-64) and boot it")
    parser.add_argument("--config-fragment", metavar="FILE",
                        help="with --build: more CONFIG_NAME=value lines for every kernel it builds")
    parser.add_argument("--bisect", action="store_true", help="for git bisect run: no verdict "
                        "gives status 125 (skip this commit), a usage error 128 (stop bisecting)")


def build_usage(options):
    """Checks the build options; --arch, which --build takes once per
    kernel, is left as the one check architecture of a run without it."""
    arches = options.arch or []
    if options.build is None:
        if options.config_fragment is not None:
            raise UsageError("--config-fragment needs --build")
        if len(arches) > 1:
            raise UsageError("--arch once, or once per kernel with --build")
        if not options.kernels:
            raise UsageError("the following arguments are required: KERNEL")
        options.arch, options.build_arches = (arches[0] if arches else None), []
        return
    if options.kernels:
        raise UsageError("--build boots the kernels it builds: no KERNEL beside it")
    if options.emulator:
        raise UsageError("--build boots in each architecture's own machine: no --emulator beside it")
    options.build_arches = list(dict.fromkeys(arches)) or [next(
        row["name"] for row in rows() if row["native"] and row["gnu_triple"] is None)]
    options.arch = None
    options.kernels = [f"{arch}:{options.build}" for arch in options.build_arches]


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
    command opens takes its number; the numbers that were closed."""
    closed = set()
    for number in (0, 1, 2):
        try:
            os.fstat(number)
        except OSError:
            closed.add(number)
            null = os.open(os.devnull, os.O_RDWR)
            if null != number:
                os.dup2(null, number)
                os.close(null)
    return closed


def say(text, stderr_open):
    """Writes one line on standard error; whether it could."""
    if not stderr_open:
        return False
    data = results.printable(text + "\n").encode("utf-8")
    try:
        while data:
            data = data[os.write(2, data):]
    except OSError:
        return False
    return True


def check_usage(settings, stdout_closed):
    """Refuses, before any boot, what no kernel of the run could use."""
    options = settings.options
    if options.console is not None and not options.emulator:
        raise UsageError("--console needs --emulator: a kernel this script knows has its own console")
    if options.console is not None and not CONSOLE_DEVICE.fullmatch(options.console):
        raise UsageError(f"--console takes a device name such as ttyS0, not '{options.console}'")
    if options.emulator and not options.arch and not options.program:
        raise UsageError("--emulator needs --arch or --program: the kernel's type is not read")
    console_device, kernel_words = longest_start(options)
    kernel_command_line(console_device, settings.init_arguments, settings.whole_console, kernel_words)
    if (refused := results_formats.refusal(options)) is not None:
        raise UsageError(refused)
    for form in results_formats.on_standard_output(options):
        if stdout_closed:
            raise NoVerdict(f"cannot write {form.name} on standard output: it is closed")
    check_outputs(settings)


def longest_start(options):
    """What the run's kernel command line begins with, or the longest of
    any machine's: (its console device, the words its row adds)."""
    if options.emulator:
        return options.console or "ttyS0", []
    starts = [("ttyS0", [])] + [(row["system"]["console"], row["system"].get("command_line", []))
                                 for row in rows() if row.get("system")]
    return max(starts, key=lambda start: len(start[0]) + sum(len(word) + 1 for word in start[1]))


def input_files(options, here):
    """The files the run reads, by identity (device, inode): the words that
    name each. A check looked for is one whether or not it is taken."""
    named = [(f"the kernel {kernel}", kernel) for kernel in options.kernels
             if not kernel.startswith(DEBIAN_PREFIX)]
    if options.program:
        named.append((f"the check {options.program}", options.program))
    else:
        named += [(f"the check {path}", path) for arch in sorted(check_machines())
                  for path in check_candidates(here, arch)]
    if options.emulator and (emulator := shutil.which(options.emulator)):
        named.append((f"the emulator {options.emulator}", emulator))
    identities = {}
    for words, path in named:
        try:
            found = os.stat(path)
        except OSError:
            continue
        identities.setdefault((found.st_dev, found.st_ino), words)
    return identities


def output_files(options):
    """Each file the run writes: (the words that name it, its path, the start
    of the line that refuses it)."""
    files = [(form.option, path, f"cannot write the results to {path}")
             for form, path in results_formats.files(options)]
    if options.console_log is not None:
        for number, kernel in enumerate(options.kernels, 1):
            path = results.console_log_path(options.console_log, number, results.Outcome(kernel))
            files.append((f"the console of {kernel}", path, f"cannot keep the console of {kernel} in {path}"))
    return files


def place_of(path, found):
    """What tells two paths of one file: its identity if it is there, else
    its folder's and its name."""
    if found is not None:
        return found.st_dev, found.st_ino
    folder = os.path.dirname(path) or "."
    try:
        held = os.stat(folder)
    except OSError:
        return os.path.abspath(path)
    return held.st_dev, held.st_ino, os.path.basename(path)


def check_outputs(settings):
    """Refuses a results or console file that is a folder, a FIFO or a
    device, a file the run reads, another output too, or in a folder where
    no file can be made; makes --console-log's folder."""
    options = settings.options
    named = [(form.option, path, "file") for form, path in results_formats.files(options)]
    for option, path, kind in named + [("--console-log", options.console_log, "folder")]:
        if path == "":
            raise UsageError(f"{option} takes a {kind}'s path, not ''")
    if options.console_log is not None:
        try:
            settings.made_folders = make_folders(options.console_log)
        except OSError as error:
            raise UsageError(f"cannot keep the consoles in {options.console_log}: {error.strerror}")
    inputs = input_files(options, settings.here)
    places, probed = {}, set()
    for words, path, refusal in output_files(options):
        results_file = words.startswith("--")
        try:
            found = os.stat(path)
        except FileNotFoundError:
            found = None
        except OSError as error:
            raise UsageError(refusal if results_file else f"{refusal}: {error.strerror}")
        if found is not None:
            if stat.S_ISDIR(found.st_mode):
                raise UsageError(refusal if results_file else f"{refusal}: it is a folder")
            if not stat.S_ISREG(found.st_mode):
                raise UsageError(f"{refusal}: it is not a regular file")
            if (found.st_dev, found.st_ino) in inputs:
                raise UsageError(f"{refusal}: it is {inputs[(found.st_dev, found.st_ino)]}")
        place = place_of(path, found)
        if place in places:
            raise UsageError(f"{places[place]} and {words} name the same file: {path}")
        places[place] = words
        folder = os.path.dirname(path) or "."
        if folder not in probed:
            probed.add(folder)
            if (fault := results.probe_folder(path)) is not None:
                if results_file:
                    raise UsageError(refusal)
                raise UsageError(f"cannot keep the consoles in {options.console_log}: {fault.strerror}")


def make_folders(folder):
    """Makes folder and the missing ones above it; those made, deepest first."""
    missing, path = [], os.path.abspath(folder)
    while not os.path.lexists(path):
        missing.append(path)
        path = os.path.dirname(path)
    os.makedirs(folder, exist_ok=True)
    return missing


def named_results(words):
    """The results files the words name, read without the parser, which
    refused them."""
    try:
        words = split_arguments(words)[0]
    except UsageError:
        pass
    paths = []
    for index, word in enumerate(words):
        if word == "--":
            break
        for option in results_formats.file_options():
            if word == option and index + 1 < len(words):
                paths.append(words[index + 1])
            elif word.startswith(option + "="):
                paths.append(word[len(option) + 1:])
    return paths


def main(here, name):
    """here: the real folder of the command, where it looks for the check;
    name: the name it was run by, which starts its lines."""
    closed = standard_descriptors()
    stderr_open = 2 not in closed
    stop = StopSignals()
    words = sys.argv[1:]
    # What a run that ends without results cleans up: its results paths,
    # where an earlier run's results must not pass for its own, and the
    # folders it made.
    outputs, made_folders, finished = None, [], False
    try:
        try:
            parser = make_parser(name)
            parsed_words, qemu_arguments, init_arguments = split_arguments(words)
            if "-h" in parsed_words or "--help" in parsed_words:
                finished = True
                return 0 if write_help(parser) else NO_VERDICT
            options = parser.parse_args(parsed_words)
            build_usage(options)
            outputs = [path for _, path in results_formats.files(options)]
            settings = Settings(options, qemu_arguments, init_arguments, here, name)
            try:
                check_usage(settings, 1 in closed)
            finally:
                made_folders = settings.made_folders
            status = run_kernels(settings, stop, lambda text: say(text, stderr_open))
            finished = True
            return bisect_status(status, words)
        except UsageError as error:
            say(f"{name}: {error} (see {name} --help)", stderr_open)
            return bisect_status(NO_VERDICT, words, usage=True)
        except NoVerdict as reason:
            say(f"{name}: {reason}", stderr_open)
            return bisect_status(NO_VERDICT, words)
        except Stopped as stopped:
            say(f"{name}: stopped by {stopped.name}: qemu ended, nothing left behind", stderr_open)
            return NO_VERDICT
    except Exception as error:  # a fault of this command's own: one line, no traceback
        say(f"{name}: internal error: {type(error).__name__}: {error}", stderr_open)
        return NO_VERDICT
    finally:
        if not finished:
            results_formats.abandon_outputs(named_results(words) if outputs is None else outputs, made_folders)


def bisect_status(status, words, usage=False):
    """With --bisect, git bisect run's statuses: no verdict is 125, this
    commit skipped; bad usage is 128, which ends the bisection, since no
    commit could be judged."""
    if "--bisect" not in split_arguments_quietly(words):
        return status
    if usage:
        return BISECT_STOP
    return BISECT_SKIP if status == NO_VERDICT else status


def split_arguments_quietly(words):
    try:
        return split_arguments(words)[0]
    except UsageError:
        return words


def write_help(parser):
    """Writes the help on standard output, where it was asked for."""
    try:
        sys.stdout.write(parser.format_help())
        sys.stdout.flush()
    except (OSError, AttributeError, ValueError):
        return False
    return True
