#!/bin/sh
# Installs from Debian's archive what building and testing exec-pid-check
# needs; see --help. Safe to run again: it changes nothing when everything
# is there. Works as root, or as a user who may use sudo.
set -eu

usage() {
	cat <<'USAGE'
usage: scripts/setup.sh [--all | --target VARIANT | --lab]

Installs what is missing on Debian 12 (amd64), reading each architecture's
packages from architectures.json:
  (default)  what building, running and testing the default check
             (the table's default variant) needs: its compiler, CMake,
             Ninja, GoogleTest, and the C library that it runs on; and
             what scripts/boot-check needs to build the static check of
             that architecture itself (musl, where the table has it) and
             boot kernels with it: the qemu-system emulator; and what
             building a kernel from a tree needs (make, flex, bison, bc,
             libelf-dev, libssl-dev)
  --target VARIANT
             what building and testing one variant (a preset's name, such
             as aarch64-static or x86-64-musl) needs: its compiler, its
             C library, qemu-user-static for a foreign one and the
             qemu-system emulator of its kernels
  --all      everything the whole suite needs on every variant: the cross
             compilers of all targets, musl where the table has it,
             qemu-user-static and the qemu-system emulators of every
             architecture, the tools and sandboxes
             the tests run the program in (strace, valgrind, util-linux,
             bubblewrap, proot, systemd-nspawn, crun, firejail, fakechroot,
             gVisor, user-mode Linux), LAVA's dispatcher and busybox for the
             lab jobs, debootstrap for the lab's root, groff, man-db,
             dpkg-dev, the benchmark's hyperfine, python3-jsonschema (the
             results files' schemas), what building a kernel needs, and
             patch and git for the own-kernel cases
  --lab      what the lab test (tests/lava/lab, label lab) runs on this
             machine: debootstrap, the lab variant's compiler and C library,
             the cross compilers of the check of each architecture with a
             LAVA row, CMake, Ninja, kmod, iproute2 and util-linux (the
             lab's LAVA stack and qemu go into its own Debian root, not here)

Exit status: 0 done (or nothing to do), 1 an install failed or needs root,
2 bad usage or an unknown variant.
USAGE
}

choice="" target=""
case ${1-} in
"") [ $# -eq 0 ] || { usage >&2; exit 2; } ;;
--all) [ $# -eq 1 ] || { usage >&2; exit 2; }; choice=--all ;;
--target) [ $# -eq 2 ] || { usage >&2; exit 2; }; choice=--target target=$2 ;;
--lab) [ $# -eq 1 ] || { usage >&2; exit 2; }; choice=--lab ;;
-h|--help) usage; exit 0 ;;
*) usage >&2; exit 2 ;;
esac

here=$(dirname "$0")
# The table is read with Python, which a minimal Debian lacks: then Python
# comes first, and the script starts again.
no_python=""
command -v python3 >/dev/null 2>&1 || no_python=yes
if [ -n "$no_python" ] && [ -n "${EXEC_PID_CHECK_SETUP_AGAIN-}" ]; then
	echo "setup: python3 is installed but not found on PATH" >&2
	exit 1
fi
# Debian's gcc cross compilers install side by side; the multilib compiler
# would conflict with every one of them. A program the machine runs itself
# but of another Debian architecture runs on that architecture's C library,
# a package named ARCH-qualified in the table.
packages="g++ cmake ninja-build libgtest-dev python3"
# What building a kernel from a source tree needs (boot-check --build).
kernel_build="make flex bison bc libelf-dev libssl-dev"
if [ -z "$no_python" ] && [ "$choice" = --lab ]; then
	# The lab names what it runs here itself, from the table.
	table=$(python3 "$here/../tests/lava/lab" --host-packages) || exit 2
	packages="$packages $table"
elif [ -z "$no_python" ]; then
	table=$(python3 "$here/architectures.py" packages ${choice:+"$choice"} ${target:+"$target"}) ||
		exit 2
	packages="$packages $table"
	if [ -z "$choice" ]; then
		boot=$(python3 "$here/architectures.py" packages --boot) || exit 2
		packages="$packages $boot $kernel_build"
	fi
fi
if [ "$choice" = --all ]; then
	packages="$packages
	  strace valgrind util-linux
	  bubblewrap proot systemd-container crun firejail fakechroot
	  runsc user-mode-linux
	  lava-dispatcher busybox-static kmod debootstrap iproute2
	  groff-base man-db dpkg-dev hyperfine python3-jsonschema
	  $kernel_build patch git xz-utils"
fi

installed() {
	dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q ' installed$'
}

missing=""
for package in $packages; do
	case " $missing " in
	*" $package "*) continue ;;
	esac
	installed "$package" || missing="$missing $package"
done
# The foreign architectures that the missing packages come from.
add_architectures=""
for package in $missing; do
	case $package in
	*:*)
		architecture=${package#*:}
		dpkg --print-foreign-architectures | grep -qx "$architecture" ||
			case " $add_architectures " in
			*" $architecture "*) ;;
			*) add_architectures="$add_architectures $architecture" ;;
			esac ;;
	esac
done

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

for architecture in $add_architectures; do
	echo "setup: enabling the $architecture architecture"
	$as_root dpkg --add-architecture "$architecture" || exit 1
done
echo "setup: installing$missing"
$as_root apt-get update || exit 1
# shellcheck disable=SC2086
$as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing || exit 1
if [ -n "$no_python" ]; then
	EXEC_PID_CHECK_SETUP_AGAIN=1 exec "$0" "$@"
fi
