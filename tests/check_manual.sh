#!/bin/sh
# Renders the manual page with every groff warning and man's own checks
# turned on; any diagnostic fails the test.
# usage: check_manual.sh PAGE
set -eu
page=$1
for tool in groff man; do
	command -v "$tool" >/dev/null || { echo "$tool is not installed: apt-get install groff-base man-db"; exit 77; }
done
diagnostics=$(
	LC_ALL=C.UTF-8 groff -man -ww -z -Tutf8 "$page" 2>&1
	LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null
)
if [ -n "$diagnostics" ]; then
	printf '%s\n' "$diagnostics"
	exit 1
fi
for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" DIAGNOSTICS EXAMPLES NOTES; do
	grep -qx "\.SH \"\{0,1\}$section\"\{0,1\}" "$page" || { echo "no $section section"; exit 1; }
done
echo "$page renders without warnings"
