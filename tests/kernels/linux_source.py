"""Debian's linux-source-6.1, downloaded with apt-get download into the
kernel cache and unpacked there whole, once; never installed. The KTAP
parser's test reads its kunit.py, the own-kernel cases build it.

As a program: linux_source.py prints the tree's path (status 0), or the
reason it cannot be had (status 77)."""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
from exec_pid_check_boot.fetching import cache_folder  # noqa: E402

NAME = "linux-source-6.1"
# Written last into the unpacked tree: a tree without it is half unpacked
# (or the KTAP parser alone, as an older cache kept it).
WHOLE = ".unpacked-whole"


class Unavailable(Exception):
    pass


def linux_source(cache=None):
    """The unpacked tree's path; raises Unavailable with the reason."""
    cache = cache or cache_folder()
    tree = os.path.join(cache, NAME)
    if os.path.isfile(os.path.join(tree, WHOLE)):
        return tree
    try:
        os.makedirs(cache, exist_ok=True)
    except OSError as error:
        raise Unavailable(f"cannot make the kernel cache {cache}: {error.strerror}")
    work = tempfile.mkdtemp(prefix=".linux-source.", dir=cache)
    try:
        fetched = subprocess.run(["apt-get", "-q", "download", NAME], cwd=work, capture_output=True)
        debs = [name for name in os.listdir(work) if name.endswith(".deb")]
        if fetched.returncode != 0 or not debs:
            raise Unavailable(f"cannot download {NAME}: apt-get download said "
                              f"{fetched.stderr.decode(errors='replace').strip()[-200:]!r}")
        subprocess.run(["dpkg-deb", "-x", os.path.join(work, debs[0]), os.path.join(work, "deb")], check=True)
        subprocess.run(["tar", "-xf", os.path.join(work, "deb", "usr", "src", f"{NAME}.tar.xz"), "-C", work],
                       check=True)
        open(os.path.join(work, NAME, WHOLE), "w").close()
        # Two runs may unpack at once: the one renamed first is kept.
        old = tempfile.mkdtemp(prefix=".linux-source-old.", dir=cache)
        if os.path.lexists(tree):
            os.rename(tree, os.path.join(old, NAME))
        try:
            os.rename(os.path.join(work, NAME), tree)
        except OSError:
            if not os.path.isfile(os.path.join(tree, WHOLE)):
                raise
        shutil.rmtree(old, ignore_errors=True)
    except (OSError, subprocess.CalledProcessError) as error:
        raise Unavailable(f"cannot unpack {NAME}: {error}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return tree


if __name__ == "__main__":
    try:
        print(linux_source())
    except Unavailable as reason:
        print(f"skipped: {reason}")
        sys.exit(77)
