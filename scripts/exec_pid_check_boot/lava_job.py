"""Fills one of lava/'s job templates for a kernel and an initramfs on one
architecture of architectures.json, and prints the job on standard output.

usage: lava/render-job --arch ARCH --kernel FILE --initramfs FILE --base-url URL
                       [--definitions URL] [--check-args ARGS] [--identity ID]
                       TEMPLATE > job.yaml

The kernel's and the initramfs's URLs are BASE-URL/ and their file names
(copy both there); their SHA-256 digests are computed from FILE. ARCH is a
name (x86-64, aarch64...) or Debian architecture (amd64, arm64...) of the
table: its LAVA qemu architecture, memory, kernel console, machine and CPU
and the overlay drive's interface fill the job's context. --definitions is
the git URL of the test definition's repository (lava-test-shell jobs);
--check-args the check's arguments there ("5": the negative control).

Each job gets a nonce of its own (JOB_NONCE: 32 hexadecimal digits drawn
here), which lava/run-check prints at the end of its verdict line and
which the program under test is not given: the check passed only if the
job is Complete, its case exec-pid-check pass, no case of the lava suite
fail, and the log holds "exec-pid-check: pass NONCE".

Every value filled in is one line of printable characters: a control
character, a blank or a quote where LAVA would cut the value short is
refused, and so is a base URL with a query or fragment, which the file
names would land in. A template that would keep a placeholder is refused
(one in a block scalar's line that starts with "#" too: only comments are
left as they are). The job is then
validated: by the server with lavacli jobs validate when --identity names a
lavacli identity, otherwise with LAVA's own job schema where lava-common is
installed, otherwise not (said on standard error).

Exit status: 0 printed; 1 the job is invalid (nothing printed); 2 bad usage,
a file missing or unusable, a placeholder left, or no validation possible
with the identity given.
"""
import hashlib
import json
import os
import re
import secrets
import shutil
import subprocess
import sys
import urllib.parse

from .lava_tool import Refused, failed, load_table, parser as tool_parser, read_regular

# Each placeholder the templates hold, and the option that fills it when
# the table does not.
OPTION_OF = {
    "KERNEL_URL": "--kernel", "KERNEL_SHA256": "--kernel",
    "INITRAMFS_URL": "--initramfs", "INITRAMFS_SHA256": "--initramfs",
    "LAVA_ARCH": "--arch", "MEMORY": "--arch", "CONSOLE": "--arch", "DRIVE": "--arch",
    "DEFINITIONS_REPOSITORY": "--definitions", "CHECK_ARGS": "--check-args",
    "JOB_NONCE": "no option: render-job draws it",
}
DEBIAN_PACKAGES = "/usr/lib/python3/dist-packages"
PLACEHOLDER = re.compile(r"\b(" + "|".join(OPTION_OF) + r")\b")


class Invalid(Exception):
    """The job as LAVA refuses it."""


def architecture(name):
    table = load_table()
    for row in table["architectures"]:
        if name in (row["name"], row["debian_arch"]):
            lava = row.get("lava") or {}
            if not lava.get("device_arch"):
                raise Refused(f"{name}: no LAVA job here: {lava.get('note', 'no lava field in the table')}")
            return row
    names = ", ".join(row["name"] for row in table["architectures"])
    raise Refused(f"no architecture {name} in architectures.json ({names})")


def file_url(base_url, path):
    return base_url.rstrip("/") + "/" + urllib.parse.quote(os.path.basename(path))


def one_line(option, value, refused=""):
    """value, unless it holds a control character or one of refused."""
    for character in value:
        if ord(character) < 0x20 or 0x7f <= ord(character) <= 0x9f:
            raise Refused(f"{option} holds the control character U+{ord(character):04X}: give one line")
        if character in refused:
            raise Refused(f"{option} holds {character!r}, which the job cannot carry")
    return value


def base_url(value):
    """The base URL, which goes into the job unquoted: one word, and no
    query or fragment that the file names would be appended to."""
    one_line("--base-url", value, " \"'<>\\^`{|}")
    if not re.match(r"[a-z][a-z0-9+.-]*://.", value):
        raise Refused(f"--base-url {value} is not a URL (http://, https://, file:///)")
    if "?" in value or "#" in value:
        raise Refused(f"--base-url {value} has a query or fragment: give the folder's URL alone")
    return value


def template_lines(template):
    """Each line of the template and whether it is a comment: a line whose
    first character is "#" outside a block scalar (| or >); in one, it is
    the scalar's text."""
    block_indent = None
    for line in template.splitlines(keepends=True):
        indent = len(line) - len(line.lstrip(" "))
        if block_indent is not None and (not line.strip() or indent > block_indent):
            yield line, False
            continue
        block_indent = None
        comment = line.lstrip().startswith("#")
        if not comment and re.search(r"(^|[:-])\s*[|>][0-9+-]*\s*(#.*)?$", line.rstrip("\n")):
            block_indent = indent
        yield line, comment


def fill(template, values, context_lines):
    """The template with each placeholder outside its comments replaced,
    and context_lines after the context's arch line."""
    lines = []
    for line, comment in template_lines(template):
        if comment:
            lines.append(line)
            continue
        arch_line = re.match(r"(\s*)arch: LAVA_ARCH\s*$", line)
        lines.append(PLACEHOLDER.sub(lambda found: values.get(found.group(1), found.group(1)), line))
        if arch_line:
            lines += [f"{arch_line.group(1)}{line}\n" for line in context_lines]
    return "".join(lines)


def left_over(job):
    for line, comment in template_lines(job):
        found = None if comment else PLACEHOLDER.search(line)
        if found:
            return found.group(1)
    return None


def validate_with_lavacli(identity, job):
    if shutil.which("lavacli") is None:
        raise Refused("--identity needs lavacli, which is not installed (apt-get install lavacli)")
    try:
        done = subprocess.run(["lavacli", "-i", identity, "jobs", "validate", "-"], input=job,
                              capture_output=True, text=True, timeout=120)
    except subprocess.TimeoutExpired:
        raise Refused(f"lavacli -i {identity} jobs validate: no answer in 120 s")
    if done.returncode == 0:
        return
    found = dict(re.findall(r"^(key|msg): (.*)$", done.stdout, re.MULTILINE))
    if "msg" in found:
        raise Invalid(f"{found['msg']} (at {found.get('key', '?')})")
    lines = (done.stderr + done.stdout).strip().splitlines()
    raise Refused(f"lavacli -i {identity} jobs validate failed: {lines[-1] if lines else 'no message'}")


def validate_with_schema(job):
    """LAVA's own job schema, the one its server applies; False where
    lava-common is not installed."""
    try:
        import yaml
        from lava_common import schemas
        import voluptuous
    except ImportError:
        # Debian's lava-common is there, out of sight of another Python
        # (a virtual environment, pyenv) that runs this script.
        if DEBIAN_PACKAGES in sys.path or not os.path.isdir(os.path.join(DEBIAN_PACKAGES, "lava_common")):
            return False
        sys.path.append(DEBIAN_PACKAGES)
        return validate_with_schema(job)
    try:
        schemas.validate(yaml.safe_load(job), strict=True)
    except yaml.YAMLError as error:
        raise Invalid(f"not YAML: {' '.join(str(error).split())}")
    except voluptuous.Invalid as error:
        path = "".join(f"[{part!r}]" for part in error.path)
        raise Invalid(f"{error.msg} (at {path or 'the top'})")
    return True


def render(options):
    row = architecture(options.arch)
    system, lava = row["system"], row["lava"]
    base_url(options.base_url)
    # LAVA writes a test definition's parameters into a shell script
    # between single quotes.
    one_line("--check-args", options.check_args, "'")
    if options.definitions is not None:
        one_line("--definitions", options.definitions, " '")
    template = read_regular(options.template, "the template").decode("utf-8", "replace")
    kernel = read_regular(options.kernel, "the kernel")
    initramfs = read_regular(options.initramfs, "the initramfs")
    values = {
        "KERNEL_URL": file_url(options.base_url, options.kernel),
        "KERNEL_SHA256": hashlib.sha256(kernel).hexdigest(),
        "INITRAMFS_URL": file_url(options.base_url, options.initramfs),
        "INITRAMFS_SHA256": hashlib.sha256(initramfs).hexdigest(),
        "LAVA_ARCH": lava["device_arch"], "MEMORY": str(system["memory"]),
        "CONSOLE": system["console"], "DRIVE": lava["drive"],
        "CHECK_ARGS": json.dumps(options.check_args),
        "JOB_NONCE": secrets.token_hex(16),
    }
    if options.definitions is not None:
        values["DEFINITIONS_REPOSITORY"] = json.dumps(options.definitions)
    context_lines = [f"{key}: {json.dumps(system[key])}" for key in ("machine", "cpu") if system.get(key)]
    job = fill(template, values, context_lines)
    placeholder = left_over(job)
    if placeholder:
        option = OPTION_OF[placeholder]
        raise Refused(f"{options.template} would keep the placeholder {placeholder}: give {option}")
    if options.identity is not None:
        validate_with_lavacli(options.identity, job)
    elif not validate_with_schema(job):
        print("render-job: not validated: lava-common is not installed and no --identity names "
              "a lavacli identity", file=sys.stderr)
    return job


def main(arguments):
    parser = tool_parser("render-job", __doc__)
    parser.add_argument("--arch", required=True, help="a name or Debian architecture of architectures.json")
    parser.add_argument("--kernel", required=True, help="the kernel image")
    parser.add_argument("--initramfs", required=True, help="built by lava/make-initramfs")
    parser.add_argument("--base-url", required=True, help="where the lab's workers download both from")
    parser.add_argument("--definitions", help="the git URL of the test definition's repository")
    parser.add_argument("--check-args", default="", help="the check's arguments (\"5\": must fail)")
    parser.add_argument("--identity", help="a lavacli identity: the server validates the job")
    parser.add_argument("template", help="lava/job-interactive.yaml or lava/job-test-shell.yaml")
    options = parser.parse_args(arguments)
    try:
        job = render(options)
    except Invalid as invalid:
        print(f"render-job: LAVA refuses the job: {invalid}", file=sys.stderr)
        return 1
    except (Refused, OSError) as error:
        return failed("render-job", error)
    # Written through the descriptor: Python has no sys.stdout when it
    # starts with descriptor 1 closed.
    data = job.encode()
    try:
        while data:
            data = data[os.write(1, data):]
    except OSError as error:
        print(f"render-job: cannot write the job: {error.strerror}", file=sys.stderr)
        return 2
    return 0

