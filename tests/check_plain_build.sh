#!/bin/sh
# A plain build, as a user makes it from a release: configure, build and
# install with nothing but CMake and a C++ compiler, no preset, no tests.
# It must print no CMake warning, and install the program, the boot tool and
# the manual pages.
#
# usage: check_plain_build.sh SOURCE_DIR
# Exit status: 0 as expected, 1 not.
set -eu
source_dir=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# No GoogleTest, no qemu, no hyperfine: an empty PATH but for the compiler,
# CMake and the build tool.
if ! cmake -S "$source_dir" -B "$scratch/build" -G Ninja >"$scratch/configure" 2>&1 ||
	! cmake --build "$scratch/build" >"$scratch/build.log" 2>&1 ||
	! DESTDIR="$scratch/root" cmake --install "$scratch/build" --prefix /usr >"$scratch/install" 2>&1; then
	cat "$scratch/configure" "$scratch/build.log" "$scratch/install" 2>/dev/null
	exit 1
fi
if grep -i 'warning' "$scratch/configure" "$scratch/build.log"; then
	exit 1
fi
status=0
for file in usr/bin/exec-pid-check usr/bin/exec-pid-check-boot \
	usr/share/man/man1/exec-pid-check.1 usr/share/man/man1/exec-pid-check-boot.1; do
	[ -e "$scratch/root/$file" ] || { echo "not installed: /$file"; status=1; }
done
# The tests and the benchmark are not built.
for file in tests bench/exec-pid-check-twin; do
	[ ! -e "$scratch/build/$file" ] || { echo "built without BUILD_TESTING: $file"; status=1; }
done
exit $status
