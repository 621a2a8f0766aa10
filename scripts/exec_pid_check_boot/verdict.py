"""The lines the program writes on standard error, in one place for the host
tools: its two verdicts and its failure reports, each with the status the
program ends with after it. console.py finds them on a console;
lava/run-check, which runs on the device in busybox sh, keeps a copy of
them that tests/lava/hostile-cases holds to this table."""
import re
from collections import namedtuple

# A form's text has fields in braces. A field named twice in a line is the
# same value twice; two id fields of one line must differ.
Form = namedtuple("Form", "name kind text status")
FORMS = (
    Form("OK", "verdict", "OK: Fork PID {id} == Exec PID {id}", 0),
    Form("FAIL", "verdict", "FAIL: Fork PID {fork} != Exec PID {exec}", 1),
    # perror's words: the call, ": ", the error's text. asprintf's call
    # ends in a line feed, so its report is two lines.
    Form("fork", "report", "fork: {reason}", 1),
    Form("asprintf", "report", "asprintf\n: {reason}", 1),
    Form("execv", "report", "execv: {reason}", 1),
    Form("waitpid", "report", "waitpid: {reason}", 1),
    Form("gettid", "report", "gettid: {reason}", 1),
)


def up_to(limit):
    """A regular expression for the numbers 1 to limit as %d writes them:
    ASCII digits, no leading zero."""
    digits = str(limit)
    shorter = [f"[1-9][0-9]{{0,{len(digits) - 2}}}"] if len(digits) > 1 else []
    # A number of as many digits as limit: its digits up to one that is
    # less than limit's there, then any; or limit itself.
    same = [digits[:at] + f"[{'1' if at == 0 else '0'}-{int(digit) - 1}]" + f"[0-9]{{{len(digits) - at - 1}}}"
            for at, digit in enumerate(digits) if int(digit) > (1 if at == 0 else 0)]
    return "(?:" + "|".join(shorter + same + [digits]) + ")"


# %d of a 32-bit id. An id the kernel gave is above 0; the fork side's id in
# a FAIL line is the verifier's argument, whatever strtol made of it,
# clamped to 32 bits.
KERNEL_ID = up_to(2**31 - 1)
ANY_ID = f"0|{KERNEL_ID}|-{up_to(2**31)}"
FIELDS = {"id": KERNEL_ID, "exec": KERNEL_ID, "fork": ANY_ID, "reason": r"[^\n]+"}
IDS = ("id", "exec", "fork")
FIELD = re.compile(r"\{(\w+)\}")


def line_patterns(form):
    """A regular expression for each line of the form, without anchors,
    each field a named group."""
    patterns = []
    for line in form.text.split("\n"):
        pattern, seen, at = "", [], 0
        for field in FIELD.finditer(line):
            pattern += re.escape(line[at:field.start()])
            name = field.group(1)
            # An id ends where its digits end: 7 is not the start of 77.
            end = "(?![0-9])" if name in IDS else ""
            if name in seen:
                pattern += f"(?P={name}){end}"
            else:
                if name in IDS:
                    pattern += "".join(f"(?!(?P={other})(?![0-9]))" for other in seen if other in IDS)
                pattern += f"(?P<{name}>{FIELDS[name]}){end}"
                seen.append(name)
            at = field.end()
        patterns.append(pattern + re.escape(line[at:]))
    return patterns


PATTERNS = [(form, re.compile("\n".join(line_patterns(form)))) for form in FORMS]


def example(form, **values):
    """The form's text with its fields filled in."""
    return form.text.format(**values)


def read_lines(lines):
    """What each of these lines is, in order: (the form, its text) for the
    program's line or lines, (None, the line) for any other line."""
    found, at = [], 0
    while at < len(lines):
        for form, pattern in PATTERNS:
            size = form.text.count("\n") + 1
            if pattern.fullmatch("\n".join(lines[at:at + size])):
                found.append((form, "\n".join(lines[at:at + size])))
                at += size
                break
        else:
            found.append((None, lines[at]))
            at += 1
    return found


def sequence(text):
    """The names of the forms that text is, whole line after whole line
    (every line ends with its line feed), or None if it is anything else."""
    if text and not text.endswith("\n"):
        return None
    found = read_lines(text.split("\n")[:-1])
    if any(form is None for form, _ in found):
        return None
    return [form.name for form, _ in found]
