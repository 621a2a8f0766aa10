/*
 * Runs a command and prints what its processes cost the kernel, over the
 * waited-for tree: the largest resident set any of them reached, in KiB, and
 * the page faults they took (minor ones: a check reads nothing from disk).
 * Built static so that its own small image, which a forked child carries
 * until it execs, stays below what it measures.
 *
 * usage: tree_usage COMMAND [ARG...]   prints "PEAK_RSS_KIB PAGE_FAULTS"
 */
#include <spawn.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>

extern char **environ;

int main(int argc, char *argv[])
{
	pid_t child;
	int status;
	struct rusage usage;

	if (argc < 2) {
		fprintf(stderr, "usage: tree_usage COMMAND [ARG...]\n");
		return 2;
	}
	if (posix_spawn(&child, argv[1], NULL, NULL, argv + 1, environ) != 0) {
		perror("tree_usage: posix_spawn");
		return 2;
	}
	if (wait4(child, &status, 0, &usage) == -1) {
		perror("tree_usage: wait4");
		return 2;
	}
	printf("%ld %ld\n", usage.ru_maxrss, usage.ru_minflt + usage.ru_majflt);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}
