# Sourced by the install and package checks.
# expect_ok_run PROGRAM: runs PROGRAM by that path from / and requires one OK
# line with two equal numbers on standard error, nothing on standard output,
# and status 0.
expect_ok_run() {
	scratch=$(mktemp -d)
	status=0
	(cd / && exec "$1") >"$scratch/out" 2>"$scratch/err" || status=$?
	err=$(cat "$scratch/err")
	out=$(cat "$scratch/out")
	rm -rf "$scratch"
	id=${err#OK: Fork PID }
	id=${id%% *}
	if [ "$status" -ne 0 ] || [ -n "$out" ] || [ "$err" != "OK: Fork PID $id == Exec PID $id" ]; then
		echo "$1: status $status, stdout '$out', stderr '$err'"
		return 1
	fi
	echo "$1: $err"
}
