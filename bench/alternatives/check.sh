#!/bin/sh
# The check as a POSIX shell script. A new shell started from the launcher
# knows its own id as $$ and execs this script in the same process.
if [ $# -eq 1 ]; then
	if [ "$1" = "$$" ]; then
		printf 'OK: Fork PID %d == Exec PID %d\n' "$1" "$$" >&2
		exit 0
	fi
	printf 'FAIL: Fork PID %d != Exec PID %d\n' "$1" "$$" >&2
	exit 1
fi
sh -c 'exec "$1" "$$"' sh "$0"
