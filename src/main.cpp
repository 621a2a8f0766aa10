#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "thread_id.hpp"

// As init the check ends the kernel, which may then drop what still waits in
// a serial console's queue: wait until the terminal has sent it all. A
// background process group would be stopped by the drain unless it ignores
// SIGTTOU. The outcome of the drain changes nothing.
[[noreturn]] static void drain_and_exit(int status)
{
	if (isatty(2)) {
		signal(SIGTTOU, SIG_IGN);
		tcdrain(2);
	}
	exit(status);
}

int main(int argc, char *argv[])
{
	if (argc == 2) {
		// long is wider than the id on 64-bit targets: clamp as a 32-bit strtol would.
		long parsed = strtol(argv[1], nullptr, 10);
		int32_t fork_id = parsed > INT32_MAX ? INT32_MAX
		    : parsed < INT32_MIN ? INT32_MIN : (int32_t)parsed;
		int32_t exec_id = own_thread_id();

		if (exec_id == 0)
			drain_and_exit(1);
		if (fork_id != exec_id) {
			fprintf(stderr, "FAIL: Fork PID %d != Exec PID %d\n",
			    fork_id, exec_id);
			fflush(stderr);
			drain_and_exit(1);
		}
		// A verdict nobody can read is no pass: a closed or full standard
		// error, a pipe with no reader, a file at its size limit.
		if (fprintf(stderr, "OK: Fork PID %d == Exec PID %d\n", fork_id, fork_id) < 0 ||
		    fflush(stderr) == EOF || ferror(stderr))
			drain_and_exit(1);
		drain_and_exit(0);
	}

	// An ignored SIGCHLD survives exec and makes the kernel reap the child
	// unasked, so its status would be lost to the wait.
	signal(SIGCHLD, SIG_DFL);

	// A fork that makes no process but returns 0 leaves the launcher taking
	// itself for its child. The kernel clears the parent-death signal in every
	// child it makes, so one the launcher holds is a mark a child cannot have.
	// One it was given stays, as a sandbox's order to end with its parent;
	// else SIGCHLD, whose default is to ignore it.
	int death_signal = 0;
	prctl(PR_GET_PDEATHSIG, &death_signal);
	if (death_signal == 0)
		prctl(PR_SET_PDEATHSIG, SIGCHLD);
	int32_t launcher_id = own_thread_id();
	if (launcher_id == 0)
		drain_and_exit(1);

	pid_t child = fork();
	if (child == -1) {
		perror("fork");
		drain_and_exit(1);
	}
	if (child == 0) {
		int32_t fork_id = own_thread_id();
		char *id_text;

		if (fork_id == 0)
			exit(1);
		// No new process: the launcher itself, still holding its
		// parent-death signal, or a layer that answers every process with one
		// id. A real child has the launcher's id only in a PID namespace the
		// launcher is not in, where the child's parent has no id.
		int inherited_signal = 0;
		prctl(PR_GET_PDEATHSIG, &inherited_signal);
		if (inherited_signal != 0 || (fork_id == launcher_id && getppid() != 0)) {
			errno = ECHILD;
			perror("fork");
			drain_and_exit(1);
		}
		if (asprintf(&id_text, "%d", fork_id) < 0) {
			perror("asprintf\n");
			exit(1);
		}
		char *exec_argv[] = { argv[0], id_text, nullptr };
		// Argument 0 is used as a path on purpose: the check is that this
		// very file, exec'd in the same process, sees the same id.
		execv(argv[0], exec_argv);
		perror("execv");
		exit(1);
	}

	// The kernel's wait status fits in 16 bits: -1 is no child's ending.
	int status = -1;
	pid_t waited;
	while ((waited = waitpid(child, &status, 0)) == -1 && errno == EINTR)
		;
	// Only the child's own id with a status filled in means the wait
	// happened; a faulty layer may return 0 or another id with no error set,
	// or the child's id without writing its status.
	if (waited != child || (!WIFEXITED(status) && !WIFSIGNALED(status))) {
		if (waited != -1)
			errno = ECHILD;
		perror("waitpid");
		drain_and_exit(1);
	}
	drain_and_exit(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1);
}
