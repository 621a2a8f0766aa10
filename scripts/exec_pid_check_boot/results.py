"""The results of a run over kernels: one outcome per kernel, and the forms
harnesses read: KTAP, JSON and JUnit XML, the consoles kept whole, and the
summary table for a person."""
import json
import os
import re

PASS, FAIL, ERROR = "pass", "fail", "error"
# JUnit's <system-out> holds the end of the console, where the verdict is.
CONSOLE_TAIL = 60
# XML 1.0 cannot hold these, not even escaped; terminal escapes go too.
NOT_XML = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]|[\x00-\x08\x0b\x0c\x0e-\x1f\ufffe\uffff]")


class Outcome:
    """One kernel's boot: what it was given and what it gave. status is the
    check's 0 or 1 with its line, or 2 with the reason there was no verdict."""

    def __init__(self, kernel):
        self.kernel = kernel
        self.arch = None
        self.version = None
        self.program = None
        self.status = None
        self.line = None
        self.reason = None
        self.timed_out = False
        self.seconds = 0.0
        self.console = []
        self.state = "waiting"
        self.started = None
        self.notes = []

    @property
    def verdict(self):
        return {0: PASS, 1: FAIL}.get(self.status, ERROR)

    def word(self):
        """The verdict as the summary and the progress lines show it."""
        if self.status == 0:
            return "OK"
        if self.status == 1:
            return "FAIL"
        return "TIMEOUT" if self.timed_out else "ERROR"


def run_status(outcomes):
    """1 if any kernel gave FAIL, else 2 if any gave no verdict, else 0."""
    statuses = {outcome.status for outcome in outcomes}
    if 1 in statuses:
        return 1
    return 2 if statuses - {0} else 0


def one_line(text):
    return " ".join(str(text).split())


def ktap_name(outcome):
    # A '#' would start a directive, and a line break a new line.
    return one_line(outcome.kernel).replace("#", "_") or "-"


def ktap_result(number, outcome):
    """One test's lines: its diagnostics, then its result."""
    lines = [f"# {one_line(note)}" for note in outcome.notes]
    if outcome.line is not None:
        lines += [f"# {one_line(part)}" for part in outcome.line.splitlines()]
    if outcome.reason is not None:
        lines.append(f"# {one_line(outcome.reason)}")
    name = ktap_name(outcome)
    if outcome.status == 0:
        lines.append(f"ok {number} {name}")
    elif outcome.status == 1:
        lines.append(f"not ok {number} {name}")
    elif outcome.timed_out:
        lines.append(f"not ok {number} {name} # TIMEOUT")
    else:
        lines.append(f"not ok {number} {name} # ERROR {one_line(outcome.reason).replace('#', '_')}")
    return "".join(line + "\n" for line in lines)


def ktap_header(count):
    return f"KTAP version 1\n1..{count}\n"


def json_results(outcomes):
    entries = [{"kernel": outcome.kernel, "arch": outcome.arch, "kernel_version": outcome.version,
                "program": outcome.program, "verdict": outcome.verdict, "status": outcome.status,
                "line": outcome.line, "seconds": round(outcome.seconds, 2), "reason": outcome.reason,
                "notes": outcome.notes}
               for outcome in outcomes]
    return json.dumps({"results": entries}, indent=2) + "\n"


def xml_text(text):
    text = NOT_XML.sub("", str(text))
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")


def junit_results(outcomes):
    failures = sum(outcome.status == 1 for outcome in outcomes)
    errors = sum(outcome.status not in (0, 1) for outcome in outcomes)
    total = sum(outcome.seconds for outcome in outcomes)
    counts = f'tests="{len(outcomes)}" failures="{failures}" errors="{errors}" time="{total:.2f}"'
    lines = ['<?xml version="1.0" encoding="UTF-8"?>', f"<testsuites {counts}>",
             f'  <testsuite name="boot-check" {counts} skipped="0">']
    for outcome in outcomes:
        lines.append(f'    <testcase classname="boot-check.{xml_text(outcome.arch or "unknown")}" '
                     f'name="{xml_text(outcome.kernel)}" time="{outcome.seconds:.2f}">')
        if outcome.status == 1:
            lines.append(f'      <failure type="FAIL" message="{xml_text(outcome.line)}"/>')
        elif outcome.status != 0:
            kind = "TIMEOUT" if outcome.timed_out else "ERROR"
            lines.append(f'      <error type="{kind}" message="{xml_text(outcome.reason)}"/>')
        tail = "\n".join(outcome.console[-CONSOLE_TAIL:]).strip("\n")
        if tail:
            lines.append(f"      <system-out>{xml_text(tail)}</system-out>")
        lines.append("    </testcase>")
    lines += ["  </testsuite>", "</testsuites>"]
    return "\n".join(lines) + "\n"


def console_log_name(number, outcome):
    """The console's file in --console-log's folder: the kernel's number in
    the run and its name, made a plain file name."""
    safe = re.sub(r"[^A-Za-z0-9._+-]+", "_", outcome.kernel).strip("._") or "kernel"
    return f"{number}-{safe[-80:]}.log"


def write_console_log(folder, number, outcome):
    path = os.path.join(folder, console_log_name(number, outcome))
    with open(path, "w", encoding="utf-8", errors="replace") as log:
        log.write("\n".join(outcome.console).rstrip("\n") + "\n" if outcome.console else "")


def summary(outcomes):
    """The table at the end of a run over several kernels."""
    header = ("kernel", "version", "arch", "verdict", "seconds", "line")
    rows = [header]
    for outcome in outcomes:
        said = outcome.line.splitlines()[-1] if outcome.line else one_line(outcome.reason or "")
        rows.append((one_line(outcome.kernel), outcome.version or "-", outcome.arch or "-",
                     outcome.word(), f"{outcome.seconds:.1f}", said))
    widths = [max(len(row[column]) for row in rows) for column in range(5)]
    lines = []
    for row in rows:
        cells = [row[column].ljust(widths[column]) if column != 4 else row[column].rjust(widths[column])
                 for column in range(5)]
        lines.append("  ".join(cells + [row[5]]).rstrip())
    return lines
