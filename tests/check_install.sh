#!/bin/sh
# Installs the build under a scratch prefix and runs the installed program.
# usage: check_install.sh BUILD_DIR
set -eu
. "$(dirname "$0")/expect_ok_run.sh"
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$1" --prefix "$prefix" >/dev/null
found=$(cd "$prefix" && find . -type f | sort)
expected="./bin/exec-pid-check
./share/man/man1/exec-pid-check.1"
if [ "$found" != "$expected" ]; then
	printf 'installed files:\n%s\nexpected:\n%s\n' "$found" "$expected"
	exit 1
fi
expect_ok_run "$prefix/bin/exec-pid-check"
