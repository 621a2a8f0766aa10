"""The qemu run: qemu in a process group of its own, its console read until
it ends, the time runs out or a signal asks this command to stop; then
nothing of it is left running."""
import ctypes
import os
import select
import signal
import subprocess
import time

from . import NoVerdict

# How a terminal (^C, ^\, a closed window), a CI job's timeout or a service
# manager stops a command.
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)
# select() refuses a wait longer than its C type holds.
LONGEST_WAIT = 3600.0
# Once the kernel has said it is done, the seconds its console is given to
# pass on what it still writes before qemu is ended: a machine that cannot
# reboot (sparc64's sun4u) would otherwise run until the time is out.
GRACE = 0.5


class Stopped(Exception):
    """A stop signal came: the command ends, leaving nothing behind."""

    def __init__(self, number):
        super().__init__(number)
        self.name = signal.Signals(number).name


class StopSignals:
    """Notes the stop signals rather than dying of them, so that qemu and the
    scratch folder are always cleaned up; the wakeup descriptor ends a wait
    in select() when one comes."""

    def __init__(self):
        self.received = []
        self.wakeup, writer = os.pipe()
        os.set_blocking(self.wakeup, False)
        os.set_blocking(writer, False)
        signal.set_wakeup_fd(writer, warn_on_full_buffer=False)
        for number in STOP_SIGNALS:
            # A signal ignored on arrival (nohup) stays ignored.
            if signal.getsignal(number) != signal.SIG_IGN:
                signal.signal(number, self.note)

    def note(self, number, frame):
        self.received.append(number)

    def check(self):
        if self.received:
            raise Stopped(self.received[0])

    def settle(self):
        """The wakeup descriptor is readable: the handler, which runs in the
        main thread, notes the signal at once there and a moment later seen
        from another thread. The byte stays, so that every boot wakes."""
        if not self.received:
            time.sleep(0.01)


PR_SET_PDEATHSIG = 1
try:
    PRCTL = ctypes.CDLL(None, use_errno=True).prctl
except (OSError, AttributeError):
    PRCTL = None


def dies_with_this_process():
    """A preexec_fn that makes the child get SIGKILL when this process
    dies, even of SIGKILL, which no handler sees. The kernel sends it when
    the thread that started the child ends, and every child is waited for
    by the thread that started it."""
    parent = os.getpid()

    def bind():
        if PRCTL is not None:
            PRCTL(PR_SET_PDEATHSIG, int(signal.SIGKILL), 0, 0, 0)
        # This process may have died before the call: no signal would come.
        if os.getppid() != parent:
            os.kill(os.getpid(), signal.SIGKILL)
    return bind


class Boot:
    """What one run of qemu left: its console lines, whether the time ran
    out, its exit status and its name; console.py reads the verdict from it."""

    def __init__(self, lines, timed_out, status, emulator, ended=False):
        self.lines, self.timed_out, self.status, self.emulator = lines, timed_out, status, emulator
        # Whether qemu was ended after the kernel said it was done; its
        # status is then None.
        self.ended = ended


def end_group(console):
    """Kills qemu and whatever it started, then reaps qemu. The group is
    killed before qemu is reaped, while its id cannot belong to another."""
    try:
        os.killpg(console.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass
    console.wait()
    console.stdout.close()


def exited(pid):
    """Whether the process has ended, without reaping it."""
    return os.waitid(os.P_PID, pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None


def boot(command, timeout, stop, echo=None, pass_fds=(), done=None):
    """Runs qemu, with the descriptors pass_fds open in it; returns its
    console lines, whether the time ran out, and its exit status. echo, if
    given, gets each piece of the console as it comes. done, if given, says
    from a console line whether the kernel has finished (init exited, a
    panic): qemu is then ended GRACE seconds later, if it has not ended."""
    stop.check()
    try:
        console = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, start_new_session=True,
                                   preexec_fn=dies_with_this_process(), pass_fds=pass_fds)
    except OSError as error:
        raise NoVerdict(f"cannot run {command[0]}: {error.strerror}")
    deadline = time.monotonic() + timeout
    text = b""
    timed_out = False
    reading = True
    finished_at, ended, seen = None, False, 0
    try:
        while True:
            stop.check()
            # qemu ended and its console closed: its exit status is known.
            if not reading and exited(console.pid):
                break
            now = time.monotonic()
            if finished_at is not None and now >= finished_at:
                ended = True
                break
            left = min(deadline, finished_at or deadline) - now
            if left <= 0:
                timed_out = True
                break
            watched = [stop.wakeup] + ([console.stdout] if reading else [])
            wait = min(left, LONGEST_WAIT) if reading else min(left, 0.01)
            ready, _, _ = select.select(watched, [], [], wait)
            if stop.wakeup in ready:
                stop.settle()
            if console.stdout in ready:
                chunk = os.read(console.stdout.fileno(), 65536)
                if chunk:
                    text += chunk
                    if echo is not None:
                        echo(chunk)
                    if done is not None and finished_at is None:
                        # Whole lines only, each looked at once.
                        end = text.rfind(b"\n") + 1
                        if end > seen:
                            if any(done(line) for line in text[seen:end].decode("utf-8", "replace").split("\n")):
                                finished_at = time.monotonic() + GRACE
                            seen = end
                else:
                    reading = False
    finally:
        end_group(console)
    lines = text.decode("utf-8", "replace").replace("\r", "").split("\n")
    return Boot(lines, timed_out, None if timed_out or ended else console.returncode,
                os.path.basename(command[0]), ended)
