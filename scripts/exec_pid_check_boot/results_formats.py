"""The forms of a run's results that harnesses read, one class each: its
option and help line, where it goes (standard output, or the file its
option names), its writer, and for a file how one of this command's begins,
so that a run that ends without results removes such a file and no other.
A new form is one class here, listed in FORMATS; the command line, the
run's writing and its clean-up take every form from FORMATS."""
import hashlib
import json
import os
import re
import stat
import urllib.parse

from .results import console_tail, host, iso_time, one_line, printable, test_path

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
    def refusal(cls, options):
        """Why the options cannot make this form, or None."""
        return None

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
    def refusal(cls, options):
        return None

    @classmethod
    def text(cls, outcomes, options):
        raise NotImplementedError

    @classmethod
    def is_ours(cls, head):
        """Whether a file that begins with head holds this form's results."""
        raise NotImplementedError


class Ktap(OnStandardOutput):
    option, name = "--ktap", "KTAP"
    help = "write KTAP version 1 on standard output, a test for each kernel"

    @classmethod
    def header(cls, count):
        return f"KTAP version 1\n1..{count}\n"

    @classmethod
    def result(cls, number, outcome):
        """One test's lines: its diagnostics, then its result, named by its
        test path (which holds no '#', no blank)."""
        lines = [f"# kernel: {one_line(outcome.kernel)}"]
        if outcome.start_time is not None:
            lines.append(f"# start_time: {iso_time(outcome.start_time)}")
        lines += [f"# {one_line(note)}" for note in outcome.notes]
        if outcome.line is not None:
            lines += [f"# {one_line(part)}" for part in outcome.line.splitlines()]
        if outcome.reason is not None:
            lines.append(f"# {one_line(outcome.reason)}")
        name = test_path(outcome)
        if outcome.status == 0:
            lines.append(f"ok {number} {name}")
        elif outcome.status == 1:
            lines.append(f"not ok {number} {name}")
        elif outcome.timed_out:
            lines.append(f"not ok {number} {name} # TIMEOUT")
        elif outcome.not_booted_here:
            lines.append(f"ok {number} {name} # SKIP {one_line(outcome.reason).replace('#', '_')}")
        else:
            lines.append(f"not ok {number} {name} # ERROR {one_line(outcome.reason).replace('#', '_')}")
        return "".join(line + "\n" for line in lines)


class Json(ToFile):
    option = "--results-json"
    help = "write the results as JSON to FILE (doc/results.schema.json)"
    VERSION = {"major": 2, "minor": 0}
    START = b'{\n  "version": {\n    "major": '
    # How the results began before they had a version.
    FIRST_START = b'{\n  "results": ['

    @staticmethod
    def json_text(value):
        return None if value is None else printable(value)

    @classmethod
    def entry(cls, outcome):
        text = cls.json_text
        return {"test_path": test_path(outcome), "kernel": text(outcome.kernel), "arch": outcome.arch,
                "kernel_version": text(outcome.version), "package_version": text(outcome.package_version),
                "image_sha256": outcome.image_sha256,
                "check": {"arch": outcome.check_arch, "file": text(outcome.program)},
                "qemu": {"emulator": text(outcome.emulator), "machine": text(outcome.machine)},
                "host": {key: printable(value) for key, value in host().items()},
                "start_time": iso_time(outcome.start_time), "duration": round(outcome.seconds, 3),
                "verdict": outcome.verdict, "status": outcome.status, "line": text(outcome.line),
                "reason": text(outcome.reason), "console_log": text(outcome.console_log),
                "notes": [printable(note) for note in outcome.notes]}

    @classmethod
    def text(cls, outcomes, options):
        return json.dumps({"version": cls.VERSION, "results": [cls.entry(outcome) for outcome in outcomes]},
                          indent=2) + "\n"

    @classmethod
    def is_ours(cls, head):
        return head.startswith(cls.FIRST_START) or (head.startswith(cls.START) and b'\n  "results": [' in head)


class Kcidb(ToFile):
    """A KCIDB I/O schema v5.0 report: a checkout and a build for each
    kernel image (named by its SHA-256), a test for each boot."""
    option = "--results-kcidb"
    help = "write the results as a KCIDB v5 report to FILE; needs --origin"
    VERSION = {"major": 5, "minor": 0}
    START = b'{\n  "version": {\n    "major": 5,'
    GENERATOR = "exec-pid-check-boot"
    # KCIDB's origin names, and the longest log excerpt it takes.
    ORIGIN = re.compile(r"[a-z0-9_]+")
    EXCERPT_MOST = 16384
    STATUS = {"pass": "PASS", "fail": "FAIL", "error": "ERROR", "timeout": "ERROR", "skip": "SKIP"}

    @classmethod
    def usage(cls):
        return f"[{cls.option} FILE --origin NAME]"

    @classmethod
    def add_option(cls, parser):
        parser.add_argument(cls.option, metavar="FILE", help=cls.help)
        parser.add_argument("--origin", metavar="NAME",
                            help="the CI system's name in KCIDB: lower-case letters, digits and '_'")

    @classmethod
    def refusal(cls, options):
        if options.origin is None:
            return f"{cls.option} needs --origin NAME" if options.results_kcidb is not None else None
        if options.results_kcidb is None:
            return f"--origin goes with {cls.option}"
        if not cls.ORIGIN.fullmatch(options.origin):
            return (f"--origin takes a KCIDB origin, lower-case letters, digits and '_', "
                    f"not '{printable(options.origin)}'")
        return None

    @staticmethod
    def image_key(outcome):
        """What names the kernel's checkout and build: its image's SHA-256, or
        for an image that could not be read, that of its name."""
        if outcome.image_sha256 is not None:
            return outcome.image_sha256
        return "name-" + hashlib.sha256(printable(outcome.kernel).encode("utf-8")).hexdigest()

    @classmethod
    def log_excerpt(cls, outcome):
        """The check's line or the reason there was none, then the end of
        the console; cut from the console's start to fit."""
        said = (printable(outcome.line if outcome.line is not None else outcome.reason or "") + "\n")
        said = said[:cls.EXCERPT_MOST]
        tail = printable(console_tail(outcome))
        room = cls.EXCERPT_MOST - len(said) - 2
        return said + ("\n" + tail[-room:] + "\n" if tail and room > 0 else "")

    @staticmethod
    def without_none(mapping):
        return {key: value for key, value in mapping.items() if value is not None}

    @classmethod
    def test(cls, origin, number, outcome):
        key = cls.image_key(outcome)
        moment = outcome.start_time.strftime("%Y%m%dT%H%M%S%fZ")
        emulator = printable(outcome.emulator) if outcome.emulator else None
        machine = printable(outcome.machine) if outcome.machine else None
        where = host()
        qemu = (emulator or "no emulator") + (f" -M {machine}" if machine else "")
        environment = {"comment": f"{qemu} on {where['name']} ({where['machine']}, Linux {where['kernel']})",
                       "misc": cls.without_none({"emulator": emulator, "machine": machine, "host": where})}
        test = {"build_id": f"{origin}:{key}", "id": f"{origin}:{key}.{moment}.{number}", "origin": origin,
                "path": test_path(outcome), "comment": printable(outcome.kernel),
                "status": cls.STATUS[outcome.verdict], "start_time": iso_time(outcome.start_time),
                "duration": round(outcome.seconds, 3), "log_excerpt": cls.log_excerpt(outcome),
                "environment": environment,
                "misc": cls.without_none({"verdict": outcome.verdict, "exit_status": outcome.status,
                                          "kernel_version": outcome.version and printable(outcome.version),
                                          "package_version": outcome.package_version,
                                          "check_arch": outcome.check_arch,
                                          "check_file": outcome.program and printable(outcome.program)})}
        if outcome.console_log is not None:
            test["log_url"] = "file://" + urllib.parse.quote(printable(outcome.console_log))
        return test

    @classmethod
    def report(cls, origin, outcomes):
        checkouts, builds = {}, {}
        for outcome in outcomes:
            key = cls.image_key(outcome)
            if key in checkouts:
                continue
            checkouts[key] = {"misc": cls.without_none({"generated_by": cls.GENERATOR,
                                                        "image_sha256": outcome.image_sha256}),
                              "id": f"{origin}:{key}", "origin": origin,
                              "comment": f"the kernel image {printable(outcome.kernel)}"}
            builds[key] = cls.without_none({
                "checkout_id": f"{origin}:{key}", "id": f"{origin}:{key}", "origin": origin,
                "comment": printable(outcome.kernel),
                "architecture": outcome.arch and outcome.arch.replace("-", "_"),
                "misc": cls.without_none({"package_version": outcome.package_version}) or None})
        return {"version": cls.VERSION, "checkouts": list(checkouts.values()), "builds": list(builds.values()),
                "tests": [cls.test(origin, number, outcome) for number, outcome in enumerate(outcomes, 1)]}

    @classmethod
    def text(cls, outcomes, options):
        return json.dumps(cls.report(options.origin, outcomes), indent=2) + "\n"

    @classmethod
    def is_ours(cls, head):
        return head.startswith(cls.START) and f'"generated_by": "{cls.GENERATOR}"'.encode() in head


class Junit(ToFile):
    option = "--results-junit"
    help = "write the results as JUnit XML to FILE"
    START = b'<?xml version="1.0" encoding="UTF-8"?>\n<testsuites '
    SUITE = b'<testsuite name="boot-check" '

    @staticmethod
    def xml_text(text):
        text = NOT_XML.sub("", printable(text))
        return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")

    @staticmethod
    def timestamp(outcomes):
        """The first kernel's start, in UTC: JUnit's timestamp has no zone."""
        moments = [outcome.start_time for outcome in outcomes if outcome.start_time is not None]
        return min(moments).strftime("%Y-%m-%dT%H:%M:%S") if moments else None

    @classmethod
    def text(cls, outcomes, options):
        xml_text = cls.xml_text
        failures = sum(outcome.status == 1 for outcome in outcomes)
        skipped = sum(outcome.not_booted_here for outcome in outcomes)
        errors = sum(outcome.status not in (0, 1) for outcome in outcomes) - skipped
        total = sum(outcome.seconds for outcome in outcomes)
        counts = f'tests="{len(outcomes)}" failures="{failures}" errors="{errors}" time="{total:.2f}"'
        started = cls.timestamp(outcomes)
        when = f' timestamp="{started}"' if started else ""
        lines = ['<?xml version="1.0" encoding="UTF-8"?>', f"<testsuites {counts}>",
                 f'  <testsuite name="boot-check" {counts} skipped="{skipped}"{when} '
                 f'hostname="{xml_text(host()["name"])}">']
        for outcome in outcomes:
            lines.append(f'    <testcase classname="boot-check.{xml_text(outcome.arch or "unknown")}" '
                         f'name="{xml_text(test_path(outcome))}" time="{outcome.seconds:.2f}">')
            if outcome.status == 1:
                lines.append(f'      <failure type="FAIL" message="{xml_text(outcome.line)}"/>')
            elif outcome.not_booted_here:
                lines.append(f'      <skipped message="{xml_text(outcome.reason)}"/>')
            elif outcome.status != 0:
                kind = "TIMEOUT" if outcome.timed_out else "ERROR"
                lines.append(f'      <error type="{kind}" message="{xml_text(outcome.reason)}"/>')
            tail = console_tail(outcome)
            if tail:
                lines.append(f"      <system-out>{xml_text(tail)}</system-out>")
            lines.append("    </testcase>")
        lines += ["  </testsuite>", "</testsuites>"]
        return "\n".join(lines) + "\n"

    @classmethod
    def is_ours(cls, head):
        return head.startswith(cls.START) and cls.SUITE in head


# In the order of the usage, the help and the writing.
FORMATS = (Ktap, Json, Junit, Kcidb)


def refusal(options):
    """Why the options cannot make the forms asked for, or None."""
    return next((found for form in FORMATS if (found := form.refusal(options)) is not None), None)


# The usage's lines, after their indent.
USAGE_WIDTH = 64


def usage():
    """The forms' options, in lines of the usage, the later ones indented."""
    lines = [""]
    for form in FORMATS:
        if lines[-1] and len(lines[-1]) + 1 + len(form.usage()) > USAGE_WIDTH:
            lines.append("")
        lines[-1] = f"{lines[-1]} {form.usage()}".lstrip()
    return "\n       ".join(lines)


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
