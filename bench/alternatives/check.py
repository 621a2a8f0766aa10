"""The check as a Python script: fork, exec this script with the child's id,
compare it with the id the new image has."""
import os
import sys
import threading

if len(sys.argv) == 2:
    fork_id, exec_id = int(sys.argv[1]), threading.get_native_id()
    if fork_id == exec_id:
        print(f"OK: Fork PID {fork_id} == Exec PID {exec_id}", file=sys.stderr)
        sys.exit(0)
    print(f"FAIL: Fork PID {fork_id} != Exec PID {exec_id}", file=sys.stderr)
    sys.exit(1)

child = os.fork()
if child == 0:
    fork_id = threading.get_native_id()
    os.execv(sys.executable, [sys.executable, sys.argv[0], str(fork_id)])
_, status = os.waitpid(child, 0)
sys.exit(0 if os.waitstatus_to_exitcode(status) == 0 else 1)
