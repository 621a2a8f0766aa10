"""The console verdict: what the check wrote before init's exit, and the
exit status the kernel's panic reports for init."""
import errno
import os
import re

from . import NoVerdict, TimedOut
from .kernel_images import compat_of
from .verdict import read_lines


# A line of the program's counts only when it is a whole console line that
# init wrote: nothing but the carriage returns of its line end (gone when
# the console is read) is taken from it. The kernel's console writes a line
# of the kernel's at once, even in the middle of a line of init's, which is
# then none of the check's; the reason shows it.
#
# printk's time (CONFIG_PRINTK_TIME; CONFIG_PRINTK_CALLER's id after it)
# begins every line of a kernel that has it, its banner first: there, a line
# without it is init's.
PRINTK_TIME = re.compile(r"\[ *[0-9]+\.[0-9]+\](?:\[ *[CT][0-9]+\])? ")
BANNER = re.compile(rf"({PRINTK_TIME.pattern})?Linux version \S")
# Without printk's time, the kernel's lines known to come before init's:
# its banner, its echo of its command line and of the unknown words it
# passes on, and with dynamic debug the words it runs init with, one a line,
# indented.
KERNEL_LINE = re.compile(r"Linux version |(?:Kernel c|C)ommand line: |Unknown kernel command line parameters "
                         r"|Run /init as init process$|  with (?:arguments|environment):$|    ")
# The kernel's own words begin a console line, or follow printk's time (in
# a line that init left unended): not init's words that the kernel echoes
# from its command line.
KERNEL_SAYS = rf"(?:^|{PRINTK_TIME.pattern})"
INIT_EXIT = re.compile(KERNEL_SAYS + r"Kernel panic - not syncing: Attempted to kill init! exitcode=0x([0-9a-fA-F]+)")
INIT_FAILED = re.compile(KERNEL_SAYS + r"Failed to execute /init \(error (-?[0-9]+)\)")
PANIC = re.compile(KERNEL_SAYS + r"Kernel panic - not syncing: (.*)")
LINUX_VERSION = re.compile(r"Linux version (\S+)")
# The kernel's echo of the command line it runs with, whatever the machine's
# firmware or the kernel itself added to the one qemu was given.
COMMAND_LINE_ECHO = re.compile(KERNEL_SAYS + r"Kernel command line: (.*?)\s*$")
# What a no-verdict reason shows of init's lines: its last few, each cut.
SHOWN_LINES, SHOWN_LENGTH = 3, 80


def kernel_finished(line):
    """Whether this console line says the kernel is done: init exited or
    could not run, or another panic. qemu.py ends qemu soon after."""
    return PANIC.search(line.replace("\r", "")) is not None


def kernel_version(lines):
    """The release the kernel's banner names, or None."""
    for line in lines:
        if (found := LINUX_VERSION.search(line)):
            return found.group(1)
    return None


def cannot_run_init(error, kernel_arch, check_machine):
    reason = f"error -{error}: {os.strerror(error)}"
    # The kernel tries /init only when it is there: ENOENT is then what an
    # exec returns when no format handler takes the program.
    if error == errno.ENOENT:
        return (f"the kernel cannot run the check as init ({reason}): it has no support for ELF "
                "programs (CONFIG_BINFMT_ELF)")
    compat = compat_of(kernel_arch)
    if compat is not None and compat[0] == check_machine:
        return (f"the kernel cannot run the 32-bit check as init ({reason}): it needs "
                f"{compat[1]}; or boot the 64-bit check, --arch {kernel_arch}")
    return (f"the kernel cannot run the check as init ({reason}): a check of another "
            "architecture, or a 64-bit check on a kernel without support for it")


def qemu_error(boot):
    """qemu's own words when it ended without booting the kernel, or None."""
    own = re.compile(r"^(?:qemu(?:-system-[\w-]+)?|" + re.escape(boot.emulator) + r"): \S")
    said = [line.strip() for line in boot.lines if own.match(line.strip())]
    errors = [line for line in said if ": warning: " not in line]
    if errors:
        return errors[0]
    if boot.status not in (0, None) and not boot.timed_out:
        text = [line.strip() for line in boot.lines if line.strip()]
        if boot.status < 0:
            how = f"was killed by signal {-boot.status}"
        else:
            how = f"ended with status {boot.status}"
        if not text:
            return f"{boot.emulator} {how} before the kernel wrote a word"
        return f"{boot.emulator} {how}: {text[-1]}"
    return None


def wait_status(exit_code):
    """init's exit status from the wait status that the kernel prints."""
    if exit_code > 0xFFFF:
        raise NoVerdict(f"init's exit code 0x{exit_code:08x} is no wait status")
    if exit_code & 0x7F:
        raise NoVerdict(f"the check was killed by signal {exit_code & 0x7F}")
    if exit_code & 0x80:
        raise NoVerdict(f"init's exit code 0x{exit_code:08x} is neither an exit nor a signal")
    return exit_code >> 8


def init_lines(lines):
    """The console lines that init wrote, of lines written before its exit:
    those after the kernel's banner that are not the kernel's. A console
    without the banner (a kernel without printk) is init's alone."""
    banner = next((at for at, line in enumerate(lines) if BANNER.match(line)), None)
    if banner is None:
        return lines
    kernel = PRINTK_TIME if BANNER.match(lines[banner]).group(1) else KERNEL_LINE
    return [line for line in lines[banner + 1:] if not kernel.match(line)]


def shown(lines):
    """init's last lines for a reason, or "" if it wrote none."""
    lines = [line for line in lines if line.strip()]
    if not lines:
        return ""
    cut = [line if len(line) <= SHOWN_LENGTH else line[:SHOWN_LENGTH - 3] + "..."
           for line in lines[-SHOWN_LINES:]]
    # A control character would act on the terminal the reason is shown on.
    quoted = ", ".join("'" + "".join(character if character.isprintable() else repr(character)[1:-1]
                                     for character in line) + "'" for line in cut)
    return f": its last lines: {quoted}" if len(lines) > 1 else f": its last line: {quoted}"


def arguments_arrived(lines, given):
    """Raises NoVerdict unless the kernel's echo of its command line ends
    with the line given it: words added after init's arguments (hppa's
    kernel adds earlycon=pdc to a line without earlycon) reach init as more
    arguments, and a foreign id among them is no longer the verifier's."""
    echoed = [found.group(1) for line in lines if (found := COMMAND_LINE_ECHO.search(line))]
    if not echoed:
        raise NoVerdict("the kernel did not echo its command line (Kernel command line: ...), so "
                        "whether init got its arguments as given is unknown")
    line = echoed[-1]
    if line.endswith(given):
        return
    at = line.find(given)
    if at >= 0:
        raise NoVerdict(f"init did not get its arguments as given: the kernel's command line has "
                        f"'{line[at + len(given):].strip()}' after them")
    raise NoVerdict(f"init did not get its arguments as given: the kernel's command line is '{line}'")


def verdict_of(boot, timeout, kernel_arch, check_machine, given=None):
    """(the program's line, its status 0 or 1), or raises NoVerdict. Only
    init's lines written before its exit count: later text is none of the
    check's. given: the kernel's command line when init has arguments,
    which must reach it whole for an OK to count."""
    before, exit_code, unended = [], None, []
    for line in boot.lines:
        if (exited := INIT_EXIT.search(line)):
            exit_code = int(exited.group(1), 16)
            # What init left of a line without its line feed is no line of
            # the check's, but is shown.
            unended = [line[:exited.start()]]
            break
        before.append(line)
        if (failed := INIT_FAILED.search(line)):
            raise NoVerdict(cannot_run_init(-int(failed.group(1)), kernel_arch, check_machine))
        if (panic := PANIC.search(line)):
            if panic.group(1).startswith("No working init found"):
                raise NoVerdict("the kernel found no /init: the initramfs was not unpacked (it needs "
                                "CONFIG_BLK_DEV_INITRD)")
            raise NoVerdict(f"the kernel panicked before the check ended: {panic.group(1).strip()}")
    written = init_lines(before)
    program_lines = [(form, text) for form, text in read_lines(written) if form is not None]
    written += unended
    line = program_lines[-1][1] if program_lines else None
    if exit_code is None:
        if (said := qemu_error(boot)):
            raise NoVerdict(said)
        if boot.timed_out:
            raise TimedOut(f"no verdict within {timeout:g} s")
        if line is not None:
            raise NoVerdict(f"the check wrote '{line.splitlines()[-1]}' but the kernel printed no "
                            "exit status for init: it needs CONFIG_PRINTK, so that the panic on "
                            "init's exit shows init's exit code")
        raise NoVerdict("the kernel stopped without running the check to its end")
    try:
        status = wait_status(exit_code)
    except NoVerdict as error:
        raise NoVerdict(f"{error}{shown(written)}") from None
    oks = sum(form.status == 0 for form, _ in program_lines)
    if status == 0 and (oks != 1 or len(program_lines) != 1):
        # The check writes its OK line alone: beside a FAIL line, a report
        # or another OK line it is none of the check's verdicts.
        alone = " alone" if oks else ""
        raise NoVerdict(f"init ended with status 0 without the check's OK line{alone}{shown(written)}")
    if status == 1 and line is None:
        raise NoVerdict(f"init ended with status 1 without a line of the check{shown(written)}")
    if status == 1 and program_lines[-1][0].status == 0:
        raise NoVerdict("the check wrote its OK line but ended with status 1")
    if given is not None and status == 0:
        # A FAIL is never a false pass; an OK with init's arguments is one
        # only if they arrived as given.
        arguments_arrived(before, given)
    if status not in (0, 1):
        raise NoVerdict(f"init ended with status {status}, which the check never gives{shown(written)}")
    return line, status
