#!/bin/sh
# Installs what building and testing exec-pid-check needs on Debian 12 or
# Ubuntu: the 32-bit toolchain, CMake, Ninja and GoogleTest's sources, the
# tools the tests run the program under, the benchmark's hyperfine, and the
# i386 C library that the i386 package test installs against. Safe to run
# again: it changes nothing when everything is there. Works as root, or as a user who may use sudo.
set -eu

packages="
  g++ g++-multilib cmake ninja-build googletest
  strace valgrind qemu-user util-linux
  groff-base man-db dpkg-dev
  hyperfine python3
"
# The i386 package is installed for real by the tests; on amd64 its C library
# comes from the i386 architecture.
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
	$as_root dpkg --add-architecture i386
fi
echo "setup: installing$missing"
$as_root apt-get update
# shellcheck disable=SC2086
$as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing
