#!/bin/sh
# A plain build, as a user makes it from a release: configure, build and
# install with nothing but CMake, Ninja and a C++ compiler, no preset, no
# tests. It must print no CMake warning, build for release (optimised) when
# given no build type and keep one given, and install the program, the boot
# tool and the manual pages, the program stripped with --strip.
#
# usage: check_plain_build.sh SOURCE_DIR
# Exit status: 0 as expected, 1 not, 77 skipped (no user and mount namespace).
set -eu
source_dir=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The only programs the build may run: the C and C++ compilers with the
# assembler and linker they run, CMake, Ninja, and a shell with the basic
# tools scripts use (CMake itself runs uname for the processor). In a mount
# namespace of its own they are all there is in /usr/bin (and so in /bin),
# and the other program folders are empty, so that a build that starts to
# need Python, GoogleTest, groff or anything else fails here, whether it
# looks for it on PATH, in CMake's own search or by its full path.
tools=$scratch/tools
mkdir "$tools"
offer() {
	found=$(command -v "$1") || { echo "not installed here: $1"; exit 1; }
	cp -L "$found" "$tools/$1"
}
for tool in cc c++ cmake ninja sh cat chmod cp env grep ln mkdir mv rm sed tr uname; do
	offer "$tool"
done
for part in as ld strip; do
	name=$(cc -print-prog-name="$part")
	case $name in
	*/*) ;;
	*) [ -e "$tools/$name" ] || offer "$name" ;;
	esac
done
if ! unshare --user --map-root-user --mount true 2>/dev/null; then
	echo "skipped: no user and mount namespace here to hide the other programs"
	exit 77
fi

# The mounts come first, while mount is still there to run.
unshare --user --map-root-user --mount sh -eu -c '
	source_dir=$1 scratch=$2 tools=$3
	for folder in /usr/sbin /usr/local/bin /usr/local/sbin /usr/games /usr/local/games; do
		[ ! -d "$folder" ] || mount -t tmpfs -o ro tools-only "$folder"
	done
	mount --bind "$tools" /usr/bin
	export PATH=/usr/bin CC=cc CXX=c++
	cmake -S "$source_dir" -B "$scratch/build" -G Ninja >"$scratch/configure" 2>&1
	cmake --build "$scratch/build" >"$scratch/build.log" 2>&1
	DESTDIR="$scratch/root" cmake --install "$scratch/build" --prefix /usr --strip >"$scratch/install" 2>&1
	cmake -S "$source_dir" -B "$scratch/debug" -G Ninja -DCMAKE_BUILD_TYPE=Debug >"$scratch/debug.log" 2>&1
' sh "$source_dir" "$scratch" "$tools" || {
	cat "$scratch/configure" "$scratch/build.log" "$scratch/install" "$scratch/debug.log" 2>/dev/null
	exit 1
}
if grep -i 'warning' "$scratch/configure" "$scratch/build.log"; then
	exit 1
fi
status=0
for file in usr/bin/exec-pid-check usr/bin/exec-pid-check-boot \
	usr/share/man/man1/exec-pid-check.1 usr/share/man/man1/exec-pid-check-boot.1; do
	[ -e "$scratch/root/$file" ] || { echo "not installed: /$file"; status=1; }
done
# No build type given is Release, with GCC's optimisation for it; one given
# is kept.
grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$scratch/build/CMakeCache.txt" ||
	{ echo "no build type given: $(grep '^CMAKE_BUILD_TYPE:' "$scratch/build/CMakeCache.txt")"; status=1; }
grep -q -- '-O3 -DNDEBUG' "$scratch/build/build.ninja" ||
	{ echo "no build type given: the program is not compiled with -O3 -DNDEBUG"; status=1; }
grep -qx 'CMAKE_BUILD_TYPE:STRING=Debug' "$scratch/debug/CMakeCache.txt" ||
	{ echo "Debug given: $(grep '^CMAKE_BUILD_TYPE:' "$scratch/debug/CMakeCache.txt")"; status=1; }
"$source_dir/tests/symbol-tables" "$scratch/root/usr/bin/exec-pid-check" || status=1
# The tests and the benchmark are not built.
for file in tests bench/exec-pid-check-twin; do
	[ ! -e "$scratch/build/$file" ] || { echo "built without BUILD_TESTING: $file"; status=1; }
done
exit $status
