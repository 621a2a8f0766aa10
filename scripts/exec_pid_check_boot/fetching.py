"""Debian's kernels by name: debian:SUITE/FLAVOUR[:ARCH] is downloaded from
the Debian mirror of the machine's own apt sources through package lists
kept in a cache, and unpacked there; the machine's apt sources, lists and
dpkg are never touched. Downloads are verified with Debian's archive
keyring, as apt verifies its own; what the cache keeps is checked on every
use, the image against its package's md5sums and the lists against what
apt left, and fetched again when it does not match."""
import errno
import fcntl
import glob
import hashlib
import os
import re
import shutil
import signal
import subprocess
import tarfile
import tempfile
import threading
import time

from . import NoVerdict, NotBootedHere
from .kernel_images import rows
from .qemu import dies_with_this_process

DEBIAN_PREFIX = "debian:"
SPEC = re.compile(r"debian:(?P<suite>[a-z][a-z0-9-]*)/(?P<flavour>[a-z0-9][a-z0-9.+-]*)"
                  r"(?::(?P<arch>[a-z0-9-]+))?")
KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"
SOURCES = ("/etc/apt/sources.list.d/debian.sources", "/etc/apt/sources.list")
RELEASES = ("bullseye", "bookworm", "trixie", "forky")
# A day: the lists of a suite change when Debian publishes a new kernel.
LISTS_LIFETIME = 86400
IMAGE = re.compile(r"\./(?:boot/vmlinu[xz]-[^/]+|usr/lib/modules/[^/]+/vmlinu[xz])")
SPEC_HINT = "debian:SUITE/FLAVOUR or debian:SUITE/FLAVOUR:ARCH, e.g. debian:bookworm/686-pae"
# The workers of one run share the cache: each fetch holds it alone.
CACHE_LOCK = threading.Lock()
WORK_PREFIX = ".fetch."
# Beside the cached image: the package's own md5sums line of it.
IMAGE_SUM = "vmlinuz.md5sums"
# Beside a suite's lists: the SHA256 of each file apt left there.
LISTS_SUMS = "lists.sha256"
# How apt says a file is not on the mirror, rather than that it could not ask.
NOT_THERE = re.compile(r"\b(?:404|410)\b|File not found")


def cache_folder():
    """$EXEC_PID_CHECK_KERNEL_CACHE, made absolute; for root
    /var/cache/exec-pid-check/kernels; else under $XDG_CACHE_HOME, by
    default ~/.cache. apt takes a relative folder as one under its own
    /var/lib/apt or /var/cache/apt, so every path given it is absolute."""
    if os.environ.get("EXEC_PID_CHECK_KERNEL_CACHE"):
        return os.path.abspath(os.environ["EXEC_PID_CHECK_KERNEL_CACHE"])
    if os.geteuid() == 0:
        return "/var/cache/exec-pid-check/kernels"
    # The XDG rule: a relative $XDG_CACHE_HOME is ignored.
    base = os.environ.get("XDG_CACHE_HOME", "")
    if not os.path.isabs(base):
        base = os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.abspath(os.path.join(base, "exec-pid-check", "kernels"))


def debian_mirror():
    """The first Debian archive URL of the machine's own apt sources, and
    its security archive's (None if it has none)."""
    found = []
    paths = list(SOURCES) + sorted(glob.glob("/etc/apt/sources.list.d/*.sources")) + \
        sorted(glob.glob("/etc/apt/sources.list.d/*.list"))
    for path in dict.fromkeys(paths):
        try:
            with open(path) as sources:
                text = sources.read()
        except (OSError, UnicodeDecodeError):
            continue
        if path.endswith(".sources"):
            for stanza in re.split(r"\n\s*\n", text):
                fields = {}
                for line in stanza.splitlines():
                    if (field := re.match(r"([A-Za-z-]+):\s*(.*)", line)):
                        fields[field.group(1).lower()] = field.group(2).split()
                if "deb" in fields.get("types", []) and "main" in fields.get("components", []):
                    found += [(uri, fields.get("suites", [])) for uri in fields.get("uris", [])]
        else:
            for line in text.splitlines():
                words = re.sub(r"\[[^]]*\]", "", line.split("#")[0]).split()
                if len(words) >= 4 and words[0] == "deb" and "main" in words[3:]:
                    found.append((words[1], [words[2]]))
    found = [(uri.rstrip("/"), suites) for uri, suites in found
             if suites and uri.startswith(("http://", "https://", "file:/"))]
    security = next((uri for uri, suites in found
                     if any(suite.endswith("-security") for suite in suites)), None)
    for uri, suites in found:
        if not any(suite.endswith("-security") for suite in suites):
            return uri, security
    raise NoVerdict("no Debian mirror in the machine's apt sources (/etc/apt/sources.list.d/"
                    "debian.sources or /etc/apt/sources.list) to fetch a kernel from")


def parse_spec(spec):
    """(suite, flavour, the architecture's row) of a debian: kernel."""
    found = SPEC.fullmatch(spec)
    if not found:
        raise NoVerdict(f"'{spec}' is no Debian kernel's name: {SPEC_HINT}")
    suite, flavour, arch = found.group("suite"), found.group("flavour"), found.group("arch")
    if arch is not None:
        row = next((row for row in rows() if arch in (row["debian_arch"], row["name"])), None)
        # A Debian architecture of no row is fetched all the same; only its
        # boot needs a row.
        return suite, flavour, row or {"name": arch, "debian_arch": arch}
    listed = [row for row in rows()
              if any(kernel["flavour"] == flavour for kernels in row.get("kernels", {}).values()
                     for kernel in kernels)]
    own = [row for row in rows() if row["debian_arch"] == flavour]
    if listed or own:
        return suite, flavour, (listed or own)[0]
    raise NoVerdict(f"{spec}: the architecture of the flavour {flavour} is not known: name it, "
                    f"debian:{suite}/{flavour}:ARCH")


def cell_of(row, suite, flavour):
    return next((kernel for kernel in row.get("kernels", {}).get(suite, [])
                 if kernel["flavour"] == flavour), None)


class Tool:
    """apt and dpkg-deb run so that a stop signal ends them at once, and so
    that they die with this process however it dies."""

    def __init__(self, stop):
        self.stop = stop

    def run(self, command, cwd=None, stdout=subprocess.PIPE):
        """(exit status, standard output, the error lines of standard error)."""
        try:
            child = subprocess.Popen(command, cwd=cwd, stdin=subprocess.DEVNULL, stdout=stdout,
                                     stderr=subprocess.PIPE, start_new_session=True,
                                     preexec_fn=dies_with_this_process())
        except OSError as error:
            raise NoVerdict(f"cannot run {command[0]}: {error.strerror}")
        try:
            while True:
                try:
                    output, errors = child.communicate(timeout=0.1)
                    break
                except subprocess.TimeoutExpired:
                    self.stop.check()
        except BaseException:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
            raise
        said = [line for line in errors.decode("utf-8", "replace").splitlines()
                if line.startswith(("E: ", "Err:", "dpkg-deb: error"))]
        return child.returncode, (output or b"").decode("utf-8", "replace"), said


def apt_errors(output):
    """[(the URI, the suite, the reason)] of each Err: of apt's progress,
    which apt-get writes on standard output, the reason on the next line:
    "Err:1 http://deb.debian.org/debian bookworm InRelease" then
    "  Temporary failure resolving 'deb.debian.org'"."""
    lines = output.splitlines()
    found = []
    for index, line in enumerate(lines):
        words = line.split()
        if not line.startswith("Err:") or len(words) < 3:
            continue
        reason = lines[index + 1].strip() if index + 1 < len(lines) and lines[index + 1][:1].isspace() else ""
        found.append((words[1], words[2].split("/")[0], reason))
    return found


def reason_of(status, output, said, command):
    """Why an apt command failed, in one line."""
    errors = apt_errors(output)
    reason = next((reason for _, _, reason in errors if reason), None) or \
        next((line[3:] for line in said if line.startswith("E: ")), None)
    return " ".join((reason or f"{command} ended with status {status}").split())


def digest_of(path, name):
    digest = hashlib.new(name)
    with open(path, "rb") as data:
        while (block := data.read(1 << 20)):
            digest.update(block)
    return digest.hexdigest()


class Lists:
    """The private package lists of one suite and architecture."""

    def __init__(self, cache, suite, debian_arch, tool):
        self.folder = os.path.join(cache, "apt", f"{suite}-{debian_arch}")
        self.suite, self.debian_arch, self.tool = suite, debian_arch, tool
        sources = os.path.join(self.folder, "sources.list")
        self.options = []
        for option in (f"Dir::State::Lists={self.folder}/lists", f"Dir::Cache={self.folder}/cache",
                       f"Dir::Etc::SourceList={sources}", "Dir::Etc::SourceParts=/dev/null",
                       "Dir::Etc::Preferences=/dev/null", "Dir::Etc::PreferencesParts=/dev/null",
                       "Dir::State::status=/dev/null", f"APT::Architecture={debian_arch}",
                       f"APT::Architectures::={debian_arch}", "APT::Sandbox::User=root"):
            self.options += ["-o", option]

    def list_files(self):
        """The files apt keeps in the lists folder, but its lock."""
        try:
            names = os.listdir(os.path.join(self.folder, "lists"))
        except FileNotFoundError:
            return []
        return sorted(name for name in names if name != "lock" and
                      os.path.isfile(os.path.join(self.folder, "lists", name)))

    def sums(self):
        return "".join(f"{digest_of(os.path.join(self.folder, 'lists', name), 'sha256')}  {name}\n"
                       for name in self.list_files())

    def intact(self):
        """Whether the lists are the ones apt left after its last update,
        which it had verified against the signed Release file: a list cut
        short, changed or gone since is caught here, before apt reads it."""
        try:
            with open(os.path.join(self.folder, LISTS_SUMS)) as recorded:
                return recorded.read() == self.sums() != ""
        except (OSError, UnicodeDecodeError):
            return False

    def record(self, updated):
        """Notes the lists apt left, and, when the update went well, when."""
        write_replacing(os.path.join(self.folder, LISTS_SUMS), self.sums())
        if updated:
            write_replacing(os.path.join(self.folder, "updated"), "")

    def clear(self):
        for name in [LISTS_SUMS, "updated"]:
            try:
                os.unlink(os.path.join(self.folder, name))
            except FileNotFoundError:
                pass
        for name in self.list_files():
            os.unlink(os.path.join(self.folder, "lists", name))

    def update(self):
        stamp = os.path.join(self.folder, "updated")
        intact = self.intact()
        if not intact:
            # apt-get update keeps a damaged list whose Release file is
            # unchanged: the lists start afresh.
            self.clear()
        try:
            if intact and time.time() - os.stat(stamp).st_mtime < LISTS_LIFETIME:
                return
        except FileNotFoundError:
            pass
        mirror, security = debian_mirror()
        for folder in ("lists/partial", "cache/archives/partial"):
            os.makedirs(os.path.join(self.folder, folder), exist_ok=True)
        with open(os.path.join(self.folder, "sources.list"), "w") as sources:
            sources.write(f"deb [signed-by={KEYRING}] {mirror} {self.suite} main\n")
            # A release's kernel is updated through its security suite.
            if security is not None and self.suite in RELEASES:
                sources.write(f"deb [signed-by={KEYRING}] {security} {self.suite}-security main\n")
        status, output, said = self.tool.run(["apt-get", "-q"] + self.options + ["update"])
        # The security archive of an old release may not serve every
        # architecture: the suite's own list is what is needed.
        own = glob.glob(os.path.join(self.folder, "lists", f"*_dists_{self.suite}_main_binary-*_Packages*"))
        # apt-get update ends with 0 when it could not reach the mirror.
        own_errors = [reason for _, suite, reason in apt_errors(output) if suite == self.suite]
        if own_errors or (status != 0 and not own):
            self.record(False)
            if own and intact:
                # The lists of the last update serve until the mirror can
                # be reached, which the next run tries again.
                return
            reason = own_errors[0] if own_errors and own_errors[0] else \
                reason_of(status, output, said, "apt-get update")
            raise NoVerdict(f"cannot fetch the {self.suite} package lists for {self.debian_arch} "
                            f"from {mirror}: {' '.join(reason.split())}")
        if not own:
            raise NoVerdict(f"the mirror {mirror} has no {self.suite} packages for {self.debian_arch}")
        self.record(True)

    def apt_cache(self, *words):
        status, output, said = self.tool.run(["apt-cache"] + self.options + list(words))
        broken = [line[3:] for line in said if line.startswith("E: ") and
                  not line.startswith("E: No packages found")]
        if broken:
            raise NoVerdict(f"cannot read the {self.suite} package lists for {self.debian_arch} "
                            f"in {self.folder}: {broken[0]}")
        return output if status == 0 else ""

    def image_packages(self, flavour):
        """The flavour's kernel image packages, the one its meta-package
        names first, then the others newest first."""
        meta = re.findall(r"^\s*Depends: (linux-image-\d[^\s:]*)", self.apt_cache(
            "depends", f"linux-image-{flavour}"), re.MULTILINE)
        # The version's parts, never a word of another flavour (cloud-amd64, rt-amd64).
        named = re.compile(r"linux-image-\d+\.\d+[\d.]*(?:-\d+|\+[a-z]+\d*)*-" + re.escape(flavour))
        others = [name for name in self.apt_cache("pkgnames", "linux-image-").split()
                  if named.fullmatch(name)]
        others.sort(key=version_key, reverse=True)
        return list(dict.fromkeys(meta[:1] + others))

    def download(self, package, folder):
        """The .deb's path, verified by apt against the lists' SHA256 of
        it, or None when the mirror does not have it."""
        status, output, said = self.tool.run(["apt-get", "-q"] + self.options + ["download", package],
                                             cwd=folder)
        debs = glob.glob(os.path.join(folder, f"{package}_*.deb"))
        if status == 0 and debs:
            return debs[0]
        reason = reason_of(status, output, said, "apt-get download")
        if NOT_THERE.search(reason) or NOT_THERE.search(" ".join(said)):
            return None
        raise NoVerdict(f"cannot fetch {package} from the mirror: {reason}")

    def cached_deb(self, package, folder):
        """The .deb of package kept in folder if it is the one the lists
        give now (its SHA256; apt names the file with the version's epoch,
        the lists do not); None otherwise, and an older one kept there is
        removed."""
        sha256 = re.search(r"^SHA256: ([0-9a-f]{64})$", self.apt_cache("show", "--no-all-versions", package),
                           re.MULTILINE)
        if sha256 is None:
            return None
        try:
            names = sorted(name for name in os.listdir(folder) if name.startswith(f"{package}_"))
        except FileNotFoundError:
            return None
        found = None
        for name in names:
            path = os.path.join(folder, name)
            if found is None and digest_of(path, "sha256") == sha256.group(1):
                found = path
            else:
                os.unlink(path)
        return found


def version_key(name):
    return [(int(part), "") if part.isdigit() else (-1, part) for part in re.findall(r"\d+|[a-z]+", name)]


def deb_field(tool, deb, field):
    status, output, said = tool.run(["dpkg-deb", "-f", deb, field])
    return output.strip() if status == 0 else ""


def write_replacing(path, text):
    """Writes the file under a scratch name and renames it into place, so
    that it is whole or not there."""
    scratch = f"{path}.new"
    with open(scratch, "w") as written:
        written.write(text)
    os.replace(scratch, path)


def image_intact(folder):
    """Whether the cached image is the package's own: its MD5 is the one the
    package's md5sums gives it."""
    try:
        with open(os.path.join(folder, IMAGE_SUM)) as recorded:
            expected = recorded.read().split()[0]
        return digest_of(os.path.join(folder, "vmlinuz"), "md5") == expected
    except (OSError, UnicodeDecodeError, IndexError):
        return False


def package_sums(tool, deb):
    """{path: MD5} of the package's own md5sums (paths without "./")."""
    status, output, said = tool.run(["dpkg-deb", "--info", deb, "md5sums"])
    sums = {}
    for line in output.splitlines() if status == 0 else []:
        words = line.split(None, 1)
        if len(words) == 2:
            sums[words[1].strip()] = words[0].lower()
    return sums


def extract_image(tool, deb, destination):
    """Copies the kernel image of the .deb to destination; its md5sums
    line, or None if it has none. The package's files are read as they
    come, and no further than the image."""
    try:
        child = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", deb], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True,
                                 preexec_fn=dies_with_this_process())
    except OSError as error:
        raise NoVerdict(f"cannot run dpkg-deb: {error.strerror}")
    found = None
    try:
        with tarfile.open(fileobj=child.stdout, mode="r|") as archive:
            for member in archive:
                tool.stop.check()
                if member.isfile() and IMAGE.fullmatch(member.name):
                    digest = hashlib.md5()
                    with archive.extractfile(member) as image, open(destination, "wb") as copy:
                        while (block := image.read(1 << 20)):
                            digest.update(block)
                            copy.write(block)
                    found = (member.name[2:], digest.hexdigest())
                    break
    except tarfile.TarError as error:
        raise NoVerdict(f"cannot unpack {os.path.basename(deb)}: {error}")
    finally:
        os.killpg(child.pid, signal.SIGKILL)
        child.wait()
        child.stdout.close()
    if found is None:
        return None
    path, digest = found
    expected = package_sums(tool, deb).get(path)
    if expected is not None and expected != digest:
        raise NoVerdict(f"the kernel image {path} of {os.path.basename(deb)} does not match "
                        "the package's md5sums")
    # A package whose md5sums has no line for it: the MD5 of the image as
    # unpacked from the .deb that apt verified.
    return f"{expected or digest}  {path}\n"


def lock_cache(cache, stop):
    """The cache's lock, for the processes and the workers that share it."""
    try:
        os.makedirs(cache, exist_ok=True)
        descriptor = os.open(os.path.join(cache, ".lock"), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
    except OSError as error:
        raise NoVerdict(f"cannot use the kernel cache {cache}: {error.strerror}")
    while True:
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return descriptor
        except OSError as error:
            if error.errno not in (errno.EWOULDBLOCK, errno.EAGAIN):
                os.close(descriptor)
                raise NoVerdict(f"cannot lock the kernel cache {cache}: {error.strerror}")
        try:
            time.sleep(0.1)
            stop.check()
        except BaseException:
            os.close(descriptor)
            raise


def download_package(suite, debian_arch, package, folder, stop):
    """The path of package's .deb from Debian's suite for debian_arch,
    copied into folder: fetched once into the cache through its private
    package lists of that suite and architecture (updated as a kernel's
    fetch updates them), verified by apt with Debian's archive keyring, and
    taken from the cache again while the lists give it the same SHA256. It
    holds the cache's lock as a kernel's fetch does."""
    cache = cache_folder()
    tool = Tool(stop)
    with CACHE_LOCK:
        descriptor = lock_cache(cache, stop)
        try:
            remove_leftovers(cache)
            lists = Lists(cache, suite, debian_arch, tool)
            lists.update()
            kept = os.path.join(cache, "packages", f"{suite}-{debian_arch}")
            deb = lists.cached_deb(package, kept)
            if deb is None:
                work = tempfile.mkdtemp(prefix=WORK_PREFIX, dir=cache)
                try:
                    fetched = lists.download(package, work)
                    if fetched is None:
                        raise NoVerdict(f"Debian's {suite} has no package {package} for {debian_arch} "
                                        f"on the mirror")
                    os.makedirs(kept, exist_ok=True)
                    deb = os.path.join(kept, os.path.basename(fetched))
                    os.replace(fetched, deb)
                finally:
                    shutil.rmtree(work, ignore_errors=True)
        except OSError as error:
            raise NoVerdict(f"cannot write in the kernel cache {cache}: {error.strerror}")
        finally:
            os.close(descriptor)
    copy = os.path.join(folder, os.path.basename(deb))
    shutil.copyfile(deb, copy)
    return copy


def qemu_arguments_of(spec):
    """The qemu arguments the table gives a debian: kernel: the machine, CPU
    or memory it boots with when not its architecture's."""
    suite, flavour, row = parse_spec(spec)
    cell = cell_of(row, suite, flavour)
    return list(cell.get("qemu_args", [])) if cell else []


def fetch_debian_kernel(spec, stop, root=False, notice=None):
    """(the kernel image's path, the package's version, the architecture's
    name) of a debian: kernel, fetched once into the cache; with root, the
    path is instead the folder holding the whole package unpacked. notice
    gets what a person should know: an older image taken for a missing one."""
    suite, flavour, row = parse_spec(spec)
    cell = cell_of(row, suite, flavour)
    if cell is not None and cell.get("cannot"):
        raise NotBootedHere(f"{spec} is not booted here: {cell['cannot']}")
    cache = cache_folder()
    tool = Tool(stop)
    with CACHE_LOCK:
        descriptor = lock_cache(cache, stop)
        try:
            remove_leftovers(cache)
            return fetch_locked(spec, suite, flavour, row, cache, tool, root, notice)
        except OSError as error:
            raise NoVerdict(f"cannot write in the kernel cache {cache}: {error.strerror}")
        finally:
            os.close(descriptor)


def remove_leftovers(cache):
    """Every fetch works in a scratch folder of its own and holds the lock
    for as long as the folder is there: one seen under the lock is of a
    run that died before it could remove it."""
    for name in os.listdir(cache):
        if name.startswith(WORK_PREFIX):
            shutil.rmtree(os.path.join(cache, name), ignore_errors=True)


def fetch_locked(spec, suite, flavour, row, cache, tool, root, notice):
    lists = Lists(cache, suite, row["debian_arch"], tool)
    lists.update()
    packages = lists.image_packages(flavour)
    if not packages:
        raise NoVerdict(f"{spec}: Debian's {suite} has no kernel package linux-image-{flavour} "
                        f"for {row['debian_arch']}")
    missing = []
    for package in packages:
        folder = os.path.join(cache, package)
        image, unpacked = os.path.join(folder, "vmlinuz"), os.path.join(folder, "root")
        if image_intact(folder) and (not root or os.path.isdir(unpacked)):
            break
        # A package the mirror did not give is not asked for again for as
        # long as the lists are kept.
        stamp = os.path.join(cache, ".missing", package)
        try:
            if time.time() - os.stat(stamp).st_mtime < LISTS_LIFETIME:
                missing.append(package)
                continue
        except FileNotFoundError:
            pass
        work = tempfile.mkdtemp(prefix=WORK_PREFIX, dir=cache)
        try:
            if not fetch_package(lists, tool, package, folder, work, root):
                missing.append(package)
                os.makedirs(os.path.dirname(stamp), exist_ok=True)
                with open(stamp, "w"):
                    pass
                continue
        finally:
            shutil.rmtree(work, ignore_errors=True)
        break
    else:
        raise NoVerdict(f"{spec}: the mirror gives none of its images ({', '.join(missing)})")
    if missing and notice is not None:
        notice(f"{spec}: the mirror does not give {missing[0]}: booting the newest image of "
               f"{flavour} it gives, {package}")
    try:
        with open(os.path.join(folder, "version")) as version:
            found = version.read().strip() or None
    except OSError:
        found = None
    return (unpacked if root else image), found, row["name"]


def fetch_package(lists, tool, package, folder, work, root):
    """Downloads and unpacks package into folder; False if the mirror does
    not give it. From sid on the image may be in a linux-binary package
    that the linux-image one depends on."""
    deb = lists.download(package, work)
    if deb is None:
        return False
    debs = [deb]
    depends = deb_field(tool, deb, "Depends")
    for binary in re.findall(r"(?:^|,)\s*(linux-binary-[^\s,(|]+)", depends):
        found = lists.download(binary, work)
        if found is None:
            return False
        debs.append(found)
    image = os.path.join(work, "vmlinuz")
    image_sum = next((found for found in (extract_image(tool, each, image) for each in debs) if found),
                     None)
    if image_sum is None:
        raise NoVerdict(f"{package} holds no kernel image")
    if root:
        for each in debs:
            status, _, said = tool.run(["dpkg-deb", "-x", each, os.path.join(work, "root")])
            if status != 0:
                raise NoVerdict(f"cannot unpack {os.path.basename(each)}: "
                                f"{said[0] if said else f'dpkg-deb ended with status {status}'}")
    with open(os.path.join(work, "version"), "w") as version:
        version.write(deb_field(tool, deb, "Version") + "\n")
    os.makedirs(folder, exist_ok=True)
    if root:
        shutil.rmtree(os.path.join(folder, "root"), ignore_errors=True)
        os.rename(os.path.join(work, "root"), os.path.join(folder, "root"))
    os.replace(os.path.join(work, "version"), os.path.join(folder, "version"))
    # Without its sum the image is fetched again: a run that dies between
    # the two renames leaves no image that passes for whole.
    try:
        os.unlink(os.path.join(folder, IMAGE_SUM))
    except FileNotFoundError:
        pass
    os.replace(image, os.path.join(folder, "vmlinuz"))
    write_replacing(os.path.join(folder, IMAGE_SUM), image_sum)
    return True
