"""A run over the kernels given: one at a time or N at once, a progress line
for each on a terminal, the summary table, the results files, and the
run's exit status. One kernel alone is told as the check tells it: its
line, or the one reason there was no verdict."""
import os
import queue
import shutil
import threading
import time

from . import results, results_formats
from .booting import boot_one, prepare_checks
from .qemu import Stopped

REDRAW = 0.25
# qemu.py waits on the consoles with select(), which takes no descriptor
# number from 1024 on: a boot holds its console's pipe, and a few more while
# its kernel is fetched or qemu starts.
MOST_AT_ONCE = 100


class Writer:
    """Whole writes on a descriptor, from any thread; whether they all went."""

    def __init__(self, number):
        self.number, self.lock, self.failed = number, threading.Lock(), None

    def write(self, text):
        data = results.printable(text).encode("utf-8")
        with self.lock:
            try:
                while data:
                    data = data[os.write(self.number, data):]
            except OSError as error:
                self.failed = self.failed or error.strerror
                return False
        return True


class Echo:
    """The console as it comes, a whole line at a time, each line led by
    its kernel's name when several boot."""

    def __init__(self, stderr, prefix):
        self.stderr, self.prefix, self.rest = stderr, prefix, b""

    def __call__(self, chunk):
        text = self.rest + chunk
        *lines, self.rest = text.split(b"\n")
        if lines:
            self.stderr.write("".join(f"{self.prefix}{line.decode('utf-8', 'replace').rstrip()}\n"
                                      for line in lines))


def on_terminal():
    return os.isatty(2) and os.environ.get("TERM", "dumb") != "dumb"


def progress_text(outcome, now):
    if outcome.state == "done":
        return f"{outcome.word()} {outcome.seconds:.1f} s"
    if outcome.state == "booting" and outcome.started is not None:
        return f"booting {now - outcome.started:.0f} s"
    return outcome.state


class Progress:
    """One line per kernel on the terminal, redrawn in place."""

    def __init__(self, stderr, outcomes):
        self.stderr, self.outcomes, self.drawn = stderr, outcomes, False
        self.width = max(len(results.one_line(outcome.kernel)) for outcome in outcomes)

    def draw(self):
        columns = shutil.get_terminal_size((80, 24)).columns - 1
        now = time.monotonic()
        text = f"\x1b[{len(self.outcomes)}A" if self.drawn else ""
        for outcome in self.outcomes:
            line = f"{results.one_line(outcome.kernel).ljust(self.width)}  {progress_text(outcome, now)}"
            text += "\r\x1b[2K" + line[:columns] + "\n"
        self.drawn = True
        self.stderr.write(text)


def write_results(settings, outcomes, stdout, streamed, stop):
    """Writes what was asked for; the first fault, or None. The forms on
    standard output are written whole unless streamed as the kernels
    finished. The files are replaced whole or not at all; a stop signal
    while they are written leaves none."""
    options = settings.options
    fault = None
    for form in results_formats.on_standard_output(options):
        if not streamed:
            stdout.write(form.whole(outcomes))
        if stdout.failed and fault is None:
            fault = f"cannot write {form.name} on standard output: {stdout.failed}"
    files = results.NewFiles()
    faults = {}
    result_files = results_formats.files(options)
    if options.console_log:
        for number, outcome in enumerate(outcomes, 1):
            outcome.console_log = os.path.abspath(results.console_log_path(options.console_log, number, outcome))
    try:
        for form, path in result_files:
            faults[path] = f"cannot write {path}"
            files.add(path, form.text(outcomes, options), faults[path])
        if options.console_log:
            for number, outcome in enumerate(outcomes, 1):
                path = results.console_log_path(options.console_log, number, outcome)
                faults[path] = f"cannot keep the console in {options.console_log}"
                files.add(path, results.console_text(outcome), faults[path])
        stop.check()
        files.commit(faults.get)
    except results.WriteFault as written:
        files.discard()
        results_formats.abandon_outputs([path for _, path in result_files], settings.made_folders)
        return fault or str(written)
    except Stopped:
        files.discard()
        raise
    return fault


def run_kernels(settings, stop, say):
    """Boots every kernel given; the run's exit status."""
    outcomes = [results.Outcome(kernel) for kernel in settings.options.kernels]
    stderr, stdout = Writer(2), Writer(1)
    prepare_checks(settings, outcomes, stop, lambda text: say(f"{settings.name}: {text}"))
    if len(outcomes) == 1:
        return run_alone(settings, outcomes[0], stop, say, stderr, stdout)
    return run_many(settings, outcomes, stop, say, stderr, stdout)


def run_alone(settings, outcome, stop, say, stderr, stdout):
    name, verbose = settings.name, settings.options.verbose
    boot_one(settings, outcome, stop, echo=Echo(stderr, "") if verbose else None,
             said=(lambda text: say(f"{name}: {text}")) if verbose else None,
             notice=lambda text: (outcome.notes.append(text), say(f"{name}: {text}")))
    if outcome.status in (0, 1):
        heard = say(outcome.line)
    else:
        heard = say(f"{name}: {outcome.reason}")
    fault = write_results(settings, [outcome], stdout, False, stop)
    if fault is not None:
        say(f"{name}: {fault}")
        return 2
    # A verdict nobody can read is no pass.
    return outcome.status if heard else 2


def run_many(settings, outcomes, stop, say_once, stderr, stdout):
    name, options = settings.name, settings.options
    unheard = []

    def say(text):
        """A line on standard error; a run whose lines are lost is no pass."""
        if not say_once(text):
            unheard.append(text)
    progress = Progress(stderr, outcomes) if on_terminal() and not options.verbose else None
    work = queue.Queue()
    for outcome in outcomes:
        work.put(outcome)

    def worker():
        while not stop.received:
            try:
                outcome = work.get_nowait()
            except queue.Empty:
                return
            prefix = f"{results.one_line(outcome.kernel)}| "
            try:
                boot_one(settings, outcome, stop,
                         echo=Echo(stderr, prefix) if options.verbose else None,
                         said=(lambda text: say(f"{name}: {prefix}{text}")) if options.verbose else None,
                         notice=outcome.notes.append)
            except Stopped:
                return
            except Exception as error:  # this command's own fault, that kernel's no verdict
                outcome.status, outcome.reason = 2, f"internal error: {type(error).__name__}: {error}"
                outcome.state = "done"

    threads = [threading.Thread(target=worker, daemon=True)
               for _ in range(min(options.jobs, len(outcomes), MOST_AT_ONCE))]
    for thread in threads:
        thread.start()
    told, next_streamed = set(), 0
    streams = results_formats.on_standard_output(options)
    for form in streams:
        stdout.write(form.header(len(outcomes)))
    while True:
        alive = any(thread.is_alive() for thread in threads)
        if not stop.received:
            for number, outcome in enumerate(outcomes, 1):
                if outcome.state == "done" and number not in told:
                    told.add(number)
                    if progress is None:
                        said = outcome.line.splitlines()[-1] if outcome.line else outcome.reason
                        say(f"{name}: {results.one_line(outcome.kernel)}: {outcome.word()} "
                            f"{outcome.seconds:.1f} s: {said}")
                        for note in outcome.notes:
                            say(f"{name}: {note}")
            while streams and next_streamed < len(outcomes) and outcomes[next_streamed].state == "done":
                for form in streams:
                    stdout.write(form.result(next_streamed + 1, outcomes[next_streamed]))
                next_streamed += 1
            if progress is not None:
                progress.draw()
        if not alive:
            break
        for thread in threads:
            thread.join(REDRAW / len(threads))
    stop.check()
    if progress is not None:
        for outcome in outcomes:
            for note in outcome.notes:
                say(f"{name}: {note}")
    for line in results.summary(outcomes):
        say(line)
    fault = write_results(settings, outcomes, stdout, True, stop)
    if fault is not None:
        say(f"{name}: {fault}")
        return 2
    return 2 if unheard or stderr.failed else results.run_status(outcomes)
