#!/bin/sh
# Installs from Debian's archive what building and testing exec-pid-check
# needs; see --help. Safe to run again: it changes nothing when everything
# is there. Works as root, or as a user who may use sudo.
set -eu

usage() {
	cat <<'USAGE'
usage: scripts/setup.sh [--all]

Installs what is missing on Debian 12 (amd64):
  (default)  what building, running and testing the default i386 check
             needs: the i686 cross compiler, CMake, Ninja, GoogleTest, and
             the i386 C library that the program runs on
  --all      everything the whole suite needs on every variant: the cross
             compilers of all targets, musl for i386 and x86-64,
             qemu-user-static and the qemu-system emulators of every
             architecture, the tools and sandboxes
             the tests run the program in (strace, valgrind, util-linux,
             bubblewrap, proot, systemd-nspawn, crun, firejail, fakechroot,
             gVisor, user-mode Linux), LAVA's dispatcher and busybox for the
             lab jobs, groff, man-db, dpkg-dev and the benchmark's hyperfine

Exit status: 0 done (or nothing to do), 1 an install failed or needs root,
2 bad usage.
USAGE
}

everything=""
case ${1-} in
"") ;;
--all) everything=yes ;;
-h|--help) usage; exit 0 ;;
*) usage >&2; exit 2 ;;
esac
[ $# -le 1 ] || { usage >&2; exit 2; }

# Debian's gcc cross compilers install side by side; the multilib compiler
# would conflict with every one of them.
packages="g++ g++-i686-linux-gnu cmake ninja-build libgtest-dev"
if [ -n "$everything" ]; then
	packages="$packages
	  g++-aarch64-linux-gnu g++-arm-linux-gnueabihf g++-riscv64-linux-gnu
	  g++-powerpc64le-linux-gnu g++-s390x-linux-gnu g++-mips64el-linux-gnuabi64
	  musl-dev musl-dev:i386
	  qemu-user-static qemu-system-x86 qemu-system-arm qemu-system-ppc
	  qemu-system-misc qemu-system-mips strace valgrind util-linux
	  bubblewrap proot systemd-container crun firejail fakechroot
	  libfakechroot:i386 runsc user-mode-linux
	  lava-dispatcher busybox-static kmod
	  groff-base man-db dpkg-dev hyperfine python3"
fi
# The i386 program runs here on the i386 C library, from the i386
# architecture; the package test installs against it too.
if [ "$(dpkg --print-architecture)" = amd64 ]; then
	packages="$packages libc6:i386"
fi

installed() {
	dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q ' installed$'
}

missing=""
for package in $packages; do
	installed "$package" || missing="$missing $package"
done
add_i386=""
case $missing in
*:i386*) dpkg --print-foreign-architectures | grep -qx i386 || add_i386=yes ;;
esac

if [ -z "$missing" ]; then
	echo "setup: everything needed is installed"
	exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
	as_root=""
elif command -v sudo >/dev/null 2>&1; then
	as_root="sudo"
else
	echo "setup: missing packages:$missing" >&2
	echo "setup: run this script as root, or install sudo" >&2
	exit 1
fi

if [ -n "$add_i386" ]; then
	echo "setup: enabling the i386 architecture"
	$as_root dpkg --add-architecture i386 || exit 1
fi
echo "setup: installing$missing"
$as_root apt-get update || exit 1
# shellcheck disable=SC2086
$as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing || exit 1
