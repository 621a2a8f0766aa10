#!/bin/sh
# Builds the variant's Debian package, checks its control fields and files
# (the program stripped), then installs it with dpkg into a private root under the build folder (its
# own database and lock: the machine's dpkg is neither changed nor waited
# for, and root is not needed), runs the installed program by its installed
# path, and removes it again.
# usage: check_package.sh BUILD_DIR PACKAGE ARCHITECTURE DEPENDS EMULATED
set -eu
. "$(dirname "$0")/expect_ok_run.sh"
build=$(cd "$1" && pwd) package=$2 architecture=$3 depends=$4 emulated=$5
version=1.0.0-1
for tool in cpack dpkg-deb; do
	command -v "$tool" >/dev/null || { echo "$tool is not installed: apt-get install cmake dpkg"; exit 77; }
done
# Not "out": expect_ok_run sets that.
work=$(mktemp -d "$build/package-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work" >/dev/null)
deb="$work/${package}_${version}_${architecture}.deb"
[ -f "$deb" ] || { echo "no $deb; built: $(ls "$work")"; exit 1; }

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
field Suggests exec-pid-check-boot
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }')
# The program and its manual; the boot tool is a package of its own.
expected_files="-rwxr-xr-x root/root ./usr/bin/exec-pid-check
-rw-r--r-- root/root ./usr/share/man/man1/exec-pid-check.1"
if [ "$files" != "$expected_files" ]; then
	printf 'files:\n%s\nexpected:\n%s\n' "$files" "$expected_files"
	failed=1
fi
[ "$failed" -eq 0 ] || exit 1
echo "$deb: fields and files as expected"

root=$work/root
admin=$root/var/lib/dpkg
mkdir -p "$admin/updates" "$admin/info"
: >"$admin/status"
# The package's Depends name the machine's libc, which the private
# database does not hold; it has no maintainer scripts to run chrooted.
private_dpkg() {
	PATH=$PATH:/usr/sbin:/sbin \
		dpkg --root="$root" --log="$work/dpkg.log" --force-not-root --force-script-chrootless \
			--force-depends "$@"
}
if [ "$architecture" != "$(dpkg --print-architecture)" ]; then
	private_dpkg --add-architecture "$architecture"
fi
private_dpkg -i "$deb" >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
status=$(dpkg-query --admindir="$admin" -W -f='${Status}' "$package")
[ "$status" = "install ok installed" ] || { echo "after dpkg -i: '$status'"; exit 1; }
for file in $(echo "$expected_files" | awk '{ print substr($3, 2) }'); do
	[ -f "$root$file" ] || { echo "not installed: $file"; exit 1; }
done
echo "$package installed into $root"
# Installed stripped: no symbol table, read with the host tools' ELF reader.
"$(dirname "$0")/symbol-tables" "$root/usr/bin/exec-pid-check"

not_run=""
if [ "$emulated" = true ]; then
	not_run="an emulated variant's program runs only through the test driver's binfmt_misc handler"
elif [ -n "$depends" ] && ! dpkg-query -W -f='${Status}' "libc6:$architecture" 2>/dev/null | grep -q ' installed$'; then
	not_run="libc6:$architecture is not installed: dpkg --add-architecture $architecture && apt-get update && apt-get install libc6:$architecture (scripts/setup.sh does this)"
else
	expect_ok_run "$root/usr/bin/exec-pid-check"
fi

private_dpkg --purge "$package" >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; exit 1; }
left=$(find "$root" ! -type d ! -path "$admin/*")
status=$(dpkg-query --admindir="$admin" -W -f='${Status}' "$package" 2>/dev/null || true)
if [ -n "$left" ] || [ -n "$status" ]; then
	printf 'after dpkg --purge: status "%s", files left:\n%s\n' "$status" "$left"
	exit 1
fi
echo "$package removed cleanly"
if [ -n "$not_run" ]; then
	echo "installed program not run: $not_run; fields, files, install and removal checked"
	exit 77
fi
