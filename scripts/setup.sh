#!/bin/sh
# Installs what building and testing exec-pid-check needs on Debian 12 or
# Ubuntu: the 32-bit toolchain, CMake, Ninja and GoogleTest's sources, and the
# tools the tests run. Safe to run again: it installs only what is missing.
# Works as root, or as a user who may use sudo.
set -eu

packages="
  g++ g++-multilib cmake ninja-build googletest
"

missing=""
for package in $packages; do
	status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
	case $status in
	*" installed") ;;
	*) missing="$missing $package" ;;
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

echo "setup: installing$missing"
$as_root apt-get update
# shellcheck disable=SC2086
$as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing
