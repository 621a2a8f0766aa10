/*
 * Runs a command and prints, in KiB, the largest resident set that any of
 * its processes reached (the kernel's maxrss over the waited-for tree).
 * Built static so that its own small image, which a forked child carries
 * until it execs, stays below what it measures.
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
		fprintf(stderr, "usage: peak_rss COMMAND [ARG...]\n");
		return 2;
	}
	if (posix_spawn(&child, argv[1], NULL, NULL, argv + 1, environ) != 0) {
		perror("peak_rss: posix_spawn");
		return 2;
	}
	if (wait4(child, &status, 0, &usage) == -1) {
		perror("peak_rss: wait4");
		return 2;
	}
	printf("%ld\n", usage.ru_maxrss);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}
