#!/bin/sh
# Builds the variant's Debian package, checks its control fields and files,
# then installs it for real, runs the installed program by its installed
# path, and removes it again.
# usage: check_package.sh BUILD_DIR PACKAGE ARCHITECTURE DEPENDS
set -eu
. "$(dirname "$0")/expect_ok_run.sh"
build=$1 package=$2 architecture=$3 depends=$4
version=1.0.0-1
for tool in cpack dpkg-deb; do
	command -v "$tool" >/dev/null || { echo "$tool is not installed: apt-get install cmake dpkg"; exit 77; }
done
out=$(mktemp -d)
installed=""
cleanup() {
	[ -z "$installed" ] || dpkg --purge "$package" >/dev/null
	rm -rf "$out"
}
trap cleanup EXIT

(cd "$build" && cpack -G DEB -B "$out" >/dev/null)
deb="$out/${package}_${version}_${architecture}.deb"
[ -f "$deb" ] || { echo "no $deb; built: $(ls "$out")"; exit 1; }

failed=0
field() {
	value=$(dpkg-deb -f "$deb" "$1")
	if [ "$value" != "$2" ]; then
		echo "$1: '$value', expected '$2'"
		failed=1
	fi
}
field Package "$package"
field Version "$version"
field Architecture "$architecture"
field Depends "$depends"
field Section utils
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }')
expected_files="-rwxr-xr-x root/root ./usr/bin/exec-pid-check
-rwxr-xr-x root/root ./usr/bin/exec-pid-check-boot
-rw-r--r-- root/root ./usr/share/exec-pid-check/architectures.json
-rw-r--r-- root/root ./usr/share/exec-pid-check/architectures.py
-rw-r--r-- root/root ./usr/share/exec-pid-check/exec_pid_check_boot/__init__.py
-rw-r--r-- root/root ./usr/share/exec-pid-check/exec_pid_check_boot/batch.py
-rw-r--r-- root/root ./usr/share/exec-pid-check/exec_pid_check_boot/booting.py
-rw-r--r-- root/root ./usr/share/exec-pid-check/exec_pid_check_boot/command_line.py
-rw-r--r-- root/root ./usr/share/exec-pid-check/exec_pid_check_boot/console.py
-rw-r--r-- root/root ./usr/share/exec-pid-check/exec_pid_check_boot/fetching.py
-rw-r--r-- root/root ./usr/share/exec-pid-check/exec_pid_check_boot/initramfs.py
-rw-r--r-- root/root ./usr/share/exec-pid-check/exec_pid_check_boot/kernel_images.py
-rw-r--r-- root/root ./usr/share/exec-pid-check/exec_pid_check_boot/qemu.py
-rw-r--r-- root/root ./usr/share/exec-pid-check/exec_pid_check_boot/results.py
-rw-r--r-- root/root ./usr/share/man/man1/exec-pid-check-boot.1
-rw-r--r-- root/root ./usr/share/man/man1/exec-pid-check.1"
if [ "$files" != "$expected_files" ]; then
	printf 'files:\n%s\nexpected:\n%s\n' "$files" "$expected_files"
	failed=1
fi
[ "$failed" -eq 0 ] || exit 1
echo "$deb: fields and files as expected"

if [ "$architecture" != "$(dpkg --print-architecture)" ] &&
	! dpkg --print-foreign-architectures | grep -qx "$architecture"; then
	echo "not installing: dpkg here does not take $architecture packages (dpkg --add-architecture $architecture); fields and files checked"
	exit 77
fi
if [ "$(id -u)" -ne 0 ]; then
	echo "installing the package needs root"
	exit 77
fi
# Variants tested side by side take turns at dpkg and /usr/bin/exec-pid-check.
exec 9>"${TMPDIR:-/tmp}/exec-pid-check-package-test.lock"
flock 9
for other in exec-pid-check exec-pid-check-static exec-pid-check-musl; do
	if dpkg-query -W -f='${Status}' "$other" 2>/dev/null | grep -q ' installed$'; then
		echo "$other is installed already; not touching it"
		exit 77
	fi
done
if [ -n "$depends" ] && ! dpkg-query -W -f='${Status}' "libc6:$architecture" 2>/dev/null | grep -q ' installed$'; then
	echo "libc6:$architecture is not installed: dpkg --add-architecture $architecture && apt-get update && apt-get install libc6:$architecture (scripts/setup.sh does this)"
	exit 77
fi
dpkg -i "$deb" >/dev/null
installed=yes
expect_ok_run /usr/bin/exec-pid-check
