"""The forms of a run's results that harnesses read, one class each: its
option and help line, where it goes (standard output, or the file its
option names), its writer, and for a file how one of this command's begins,
so that a run that ends without results removes such a file and no other.
A new form is one class here, listed in FORMATS; the command line, the
run's writing and its clean-up take every form from FORMATS."""
import json
import os
import re
import stat

from .results import printable, one_line

# JUnit's <system-out> holds the end of the console, where the verdict is.
CONSOLE_TAIL = 60
# XML 1.0 cannot hold these, not even escaped; terminal escapes go too.
NOT_XML = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]|[\x00-\x08\x0b\x0c\x0e-\x1f\ufffe\uffff]")
# What is read of an existing file to tell whether it is one of this
# command's results.
HEAD_SIZE = 512


class OnStandardOutput:
    """A form written on standard output as the kernels finish: its header
    once the run knows how many there are, then one result per kernel in
    their order. name: the form's name in the line of a failure."""
    to_file = False
    option = name = help = None

    @classmethod
    def dest(cls):
        return cls.option[2:].replace("-", "_")

    @classmethod
    def usage(cls):
        return f"[{cls.option}]"

    @classmethod
    def add_option(cls, parser):
        parser.add_argument(cls.option, action="store_true", help=cls.help)

    @classmethod
    def header(cls, count):
        return ""

    @classmethod
    def result(cls, number, outcome):
        raise NotImplementedError

    @classmethod
    def whole(cls, outcomes):
        return cls.header(len(outcomes)) + "".join(
            cls.result(number, outcome) for number, outcome in enumerate(outcomes, 1))


class ToFile:
    """A form written whole, at the end of the run, to the file its option
    names."""
    to_file = True
    option = help = None

    @classmethod
    def dest(cls):
        return cls.option[2:].replace("-", "_")

    @classmethod
    def usage(cls):
        return f"[{cls.option} FILE]"

    @classmethod
    def add_option(cls, parser):
        parser.add_argument(cls.option, metavar="FILE", help=cls.help)

    @classmethod
    def text(cls, outcomes):
        raise NotImplementedError

    @classmethod
    def is_ours(cls, head):
        """Whether a file that begins with head holds this form's results."""
        raise NotImplementedError


class Ktap(OnStandardOutput):
    option, name = "--ktap", "KTAP"
    help = "write KTAP version 1 on standard output, a test for each kernel"

    @staticmethod
    def test_name(outcome):
        # A '#' would start a directive, and a line break a new line.
        return one_line(outcome.kernel).replace("#", "_") or "-"

    @classmethod
    def header(cls, count):
        return f"KTAP version 1\n1..{count}\n"

    @classmethod
    def result(cls, number, outcome):
        """One test's lines: its diagnostics, then its result."""
        lines = [f"# {one_line(note)}" for note in outcome.notes]
        if outcome.line is not None:
            lines += [f"# {one_line(part)}" for part in outcome.line.splitlines()]
        if outcome.reason is not None:
            lines.append(f"# {one_line(outcome.reason)}")
        name = cls.test_name(outcome)
        if outcome.status == 0:
            lines.append(f"ok {number} {name}")
        elif outcome.status == 1:
            lines.append(f"not ok {number} {name}")
        elif outcome.timed_out:
            lines.append(f"not ok {number} {name} # TIMEOUT")
        else:
            lines.append(f"not ok {number} {name} # ERROR {one_line(outcome.reason).replace('#', '_')}")
        return "".join(line + "\n" for line in lines)


class Json(ToFile):
    option = "--results-json"
    help = "write the results as JSON to FILE"
    START = b'{\n  "results": ['

    @staticmethod
    def json_text(value):
        return None if value is None else printable(value)

    @classmethod
    def text(cls, outcomes):
        entries = [{"kernel": cls.json_text(outcome.kernel), "arch": outcome.arch,
                    "kernel_version": cls.json_text(outcome.version),
                    "program": cls.json_text(outcome.program), "verdict": outcome.verdict,
                    "status": outcome.status, "line": cls.json_text(outcome.line),
                    "seconds": round(outcome.seconds, 2), "reason": cls.json_text(outcome.reason),
                    "notes": [printable(note) for note in outcome.notes]}
                   for outcome in outcomes]
        return json.dumps({"results": entries}, indent=2) + "\n"

    @classmethod
    def is_ours(cls, head):
        return head.startswith(cls.START)


class Junit(ToFile):
    option = "--results-junit"
    help = "write the results as JUnit XML to FILE"
    START = b'<?xml version="1.0" encoding="UTF-8"?>\n<testsuites '
    SUITE = b'<testsuite name="boot-check" '

    @staticmethod
    def xml_text(text):
        text = NOT_XML.sub("", printable(text))
        return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")

    @classmethod
    def text(cls, outcomes):
        xml_text = cls.xml_text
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

    @classmethod
    def is_ours(cls, head):
        return head.startswith(cls.START) and cls.SUITE in head


# In the order of the usage, the help and the writing.
FORMATS = (Ktap, Json, Junit)


def usage():
    return " ".join(form.usage() for form in FORMATS)


def add_options(parser):
    for form in FORMATS:
        form.add_option(parser)


def on_standard_output(options):
    """The forms asked for that go on standard output."""
    return [form for form in FORMATS if not form.to_file and getattr(options, form.dest())]


def files(options):
    """[(form, its path)] of the forms asked for that go to a file."""
    return [(form, getattr(options, form.dest())) for form in FORMATS
            if form.to_file and getattr(options, form.dest()) is not None]


def file_options():
    return [form.option for form in FORMATS if form.to_file]


def remove_earlier_results(path):
    """Removes the file at path if it holds results of this command, from an
    earlier run: a run that ends without results must leave none that read
    as its own. Any other file stays."""
    try:
        if not stat.S_ISREG(os.lstat(path).st_mode):
            return
        descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError:
        return
    try:
        head = os.read(descriptor, HEAD_SIZE) if stat.S_ISREG(os.fstat(descriptor).st_mode) else b""
    except OSError:
        head = b""
    finally:
        os.close(descriptor)
    if any(form.is_ours(head) for form in FORMATS if form.to_file):
        try:
            os.unlink(path)
        except OSError:
            pass


def abandon_outputs(paths, made_folders):
    """What a run that ends without results leaves: no results of an earlier
    run at its paths, and none of the folders it made that stayed empty."""
    for path in paths:
        if path:
            remove_earlier_results(path)
    for folder in made_folders:
        try:
            os.rmdir(folder)
        except OSError:
            pass
