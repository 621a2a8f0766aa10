#!/bin/sh
# The benchmark's own programs as the benchmark runs them: the driver over
# real checks, the floors' verdicts, and the CPUID counter.
# usage: programs_test.sh DRIVER FLOOR VFORK_FLOOR [COUNT_CPUID]
driver=$1 floor=$2 vfork_floor=$3 count_cpuid=${4-}
scratch=$(mktemp -d) || exit 2
trap 'rm -rf "$scratch"' EXIT
failed=0

# expect NAME STATUS STDERR STDOUT_PATTERN [COMMAND...]: STDERR exact, each
# line of standard output matching the extended pattern (empty: no output).
expect() {
	name=$1 status=$2 errors=$3 pattern=$4
	shift 4
	"$@" >"$scratch/out" 2>"$scratch/err"
	got=$?
	fault=
	[ "$got" -eq "$status" ] || fault="status $got, expected $status"
	[ "$(cat "$scratch/err")" = "$errors" ] || fault="$fault; stderr '$(cat "$scratch/err")'"
	if [ -z "$pattern" ]; then
		[ ! -s "$scratch/out" ] || fault="$fault; stdout '$(cat "$scratch/out")'"
	elif grep -Evq "$pattern" "$scratch/out" || [ ! -s "$scratch/out" ]; then
		fault="$fault; stdout '$(cat "$scratch/out")'"
	fi
	if [ -n "$fault" ]; then
		echo "FAILED: $name: $fault"
		failed=1
	else
		echo "ok: $name"
	fi
}

usage="usage: driver COUNT PROGRAM...   (COUNT at least 1)"
expect "the driver times each program in turn" 0 "" "^($floor|$vfork_floor) [0-9]+ [0-9]+\$" \
	"$driver" 3 "$floor" "$vfork_floor"
expect "a check that fails stops the driver" 1 "driver: /bin/false did not pass: wait status 0x100" "" \
	"$driver" 2 /bin/false
expect "no program to start" 2 "driver: cannot start /nonexistent: No such file or directory" "" \
	"$driver" 1 /nonexistent
expect "a count of 0" 2 "$usage" "" "$driver" 0 "$floor"
expect "a count that is no number" 2 "$usage" "" "$driver" 1x "$floor"
expect "no programs" 2 "$usage" "" "$driver" 1
id_line() { sed -n 's/^OK: Fork PID \([0-9]*\) == Exec PID \1$/same/p' "$scratch/err"; }
for program in "$floor" "$vfork_floor"; do
	"$program" 2>"$scratch/err"
	if [ $? -eq 0 ] && [ "$(id_line)" = same ] && [ "$(wc -l <"$scratch/err")" -eq 1 ]; then
		echo "ok: $(basename "$program") writes one OK line"
	else
		echo "FAILED: $(basename "$program"): '$(cat "$scratch/err")'"
		failed=1
	fi
	expect "$(basename "$program") given another process's id" 1 "" "" "$program" 1
	expect "$(basename "$program") with stderr closed" 1 "" "" sh -c 'exec "$0" 2>&-' "$program"
done
# The counter against CPUID instructions it knows of: the floor runs none in
# either image, and ten more of its own timed ones are ten more counted.
if [ -z "$count_cpuid" ]; then
	echo "skipped: the CPUID counter, which the musl variants' suites test"
	exit $failed
fi
"$count_cpuid" "$floor" >"$scratch/out" 2>"$scratch/err"
if [ $? -ne 0 ] && grep -q PTRACE "$scratch/err"; then
	echo "skipped: the CPUID counter: ptrace is refused here: $(cat "$scratch/err")"
else
	total() { "$count_cpuid" "$count_cpuid" --cost "$1" 2>&1 | sed -n 's/^total: \([0-9]*\) CPUID in 1 images$/\1/p'; }
	ten=$(total 10) twenty=$(total 20)
	if [ "$(grep -c '^process [0-9]*, image [12]: 0 CPUID in [0-9]* instructions$' "$scratch/out")" -eq 2 ] &&
		grep -qx 'total: 0 CPUID in 2 images' "$scratch/out" && [ -n "$ten" ] && [ -n "$twenty" ] &&
		[ $((twenty - ten)) -eq 10 ]; then
		echo "ok: count-cpuid counts none in the floor's two images and ten in ten"
	else
		echo "FAILED: count-cpuid: '$(cat "$scratch/out")', with --cost 10: $ten, 20: $twenty"
		failed=1
	fi
	expect "count-cpuid without a program" 2 \
		"usage: count-cpuid PROGRAM [ARGUMENT...] | count-cpuid --cost [N]" "" "$count_cpuid"
fi
exit $failed
