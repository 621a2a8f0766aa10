#!/bin/sh
# Installs the build under a scratch prefix and runs the installed program.
# An emulated variant's program runs here only through the binfmt_misc
# handler that the test driver registers: then the installed file must be
# the one the suite ran.
# usage: check_install.sh BUILD_DIR EMULATED
set -eu
. "$(dirname "$0")/expect_ok_run.sh"
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$1" --prefix "$prefix" >/dev/null
found=$(cd "$prefix" && find . -type f | sort)
expected="./bin/exec-pid-check
./bin/exec-pid-check-boot
./share/doc/exec-pid-check/results.schema.json
./share/exec-pid-check/architectures.json
./share/exec-pid-check/exec_pid_check_boot/__init__.py
./share/exec-pid-check/exec_pid_check_boot/architectures.py
./share/exec-pid-check/exec_pid_check_boot/batch.py
./share/exec-pid-check/exec_pid_check_boot/booting.py
./share/exec-pid-check/exec_pid_check_boot/building.py
./share/exec-pid-check/exec_pid_check_boot/command_line.py
./share/exec-pid-check/exec_pid_check_boot/console.py
./share/exec-pid-check/exec_pid_check_boot/cpio.py
./share/exec-pid-check/exec_pid_check_boot/elf.py
./share/exec-pid-check/exec_pid_check_boot/fetching.py
./share/exec-pid-check/exec_pid_check_boot/files.py
./share/exec-pid-check/exec_pid_check_boot/initramfs.py
./share/exec-pid-check/exec_pid_check_boot/kernel_build.py
./share/exec-pid-check/exec_pid_check_boot/kernel_images.py
./share/exec-pid-check/exec_pid_check_boot/qemu.py
./share/exec-pid-check/exec_pid_check_boot/results.py
./share/exec-pid-check/exec_pid_check_boot/results_formats.py
./share/exec-pid-check/exec_pid_check_boot/verdict.py
./share/man/man1/exec-pid-check-boot.1
./share/man/man1/exec-pid-check.1"
if [ "$found" != "$expected" ]; then
	printf 'installed files:\n%s\nexpected:\n%s\n' "$found" "$expected"
	exit 1
fi
if [ "$2" = true ]; then
	cmp "$1/exec-pid-check" "$prefix/bin/exec-pid-check"
	echo "installed program is the tested one: $1/exec-pid-check"
else
	expect_ok_run "$prefix/bin/exec-pid-check"
fi
# The boot command finds its code from its real path, also through a link.
"$prefix/bin/exec-pid-check-boot" --help >/dev/null
ln -s "$prefix/bin/exec-pid-check-boot" "$prefix/boot-link"
"$prefix/boot-link" --help >/dev/null
