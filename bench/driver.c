/*
 * Starts COUNT checks of each PROGRAM back to back, each waited for before
 * the next, and prints for each PROGRAM, in the order given, one line:
 *
 *	PROGRAM NANOSECONDS FAULTS
 *
 * the wall time of all its checks and the page faults they took (minor and
 * major, over each check's whole waited-for tree). posix_spawn starts a
 * check without copying this process, so what a check costs is the check
 * alone; the checks write their verdicts to /dev/null, as under hyperfine.
 *
 * usage: driver COUNT PROGRAM...
 * Exit status: 0 printed; 1 a check did not pass; 2 bad usage or a fault of
 * the driver's own.
 */
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

static FILE *report;

static long long now_ns(void)
{
	struct timespec now;

	clock_gettime(CLOCK_MONOTONIC, &now);
	return now.tv_sec * 1000000000LL + now.tv_nsec;
}

static long children_faults(void)
{
	struct rusage usage;

	getrusage(RUSAGE_CHILDREN, &usage);
	return usage.ru_minflt + usage.ru_majflt;
}

static int time_checks(const char *program, long count)
{
	char *argv[] = { (char *)program, NULL };
	long faults, done;
	long long started;
	pid_t child;
	int status, error;

	faults = children_faults();
	started = now_ns();
	for (done = 0; done < count; done++) {
		error = posix_spawn(&child, program, NULL, NULL, argv, environ);
		if (error != 0) {
			fprintf(report, "driver: cannot start %s: %s\n", program, strerror(error));
			return 2;
		}
		while (waitpid(child, &status, 0) == -1) {
			if (errno != EINTR) {
				fprintf(report, "driver: waitpid: %s\n", strerror(errno));
				return 2;
			}
		}
		if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
			fprintf(report, "driver: %s did not pass: wait status %#x\n", program, status);
			return 1;
		}
	}
	printf("%s %lld %ld\n", program, now_ns() - started, children_faults() - faults);
	return 0;
}

int main(int argc, char *argv[])
{
	char *end;
	long count;
	int own_errors, quiet, index, status;

	/* Its own reports keep the standard error it was given. */
	own_errors = fcntl(2, F_DUPFD_CLOEXEC, 3);
	report = own_errors == -1 ? NULL : fdopen(own_errors, "w");
	if (report == NULL) {
		perror("driver: standard error");
		return 2;
	}
	setvbuf(report, NULL, _IONBF, 0);
	errno = 0;
	count = argc < 3 ? 0 : strtol(argv[1], &end, 10);
	if (argc < 3 || errno != 0 || *end != '\0' || count < 1) {
		fprintf(report, "usage: driver COUNT PROGRAM...   (COUNT at least 1)\n");
		return 2;
	}
	quiet = open("/dev/null", O_WRONLY);
	if (quiet == -1 || dup2(quiet, 2) == -1) {
		fprintf(report, "driver: /dev/null: %s\n", strerror(errno));
		return 2;
	}
	close(quiet);
	for (index = 2; index < argc; index++) {
		status = time_checks(argv[index], count);
		if (status != 0)
			return status;
	}
	if (fflush(stdout) == EOF) {
		fprintf(report, "driver: standard output: %s\n", strerror(errno));
		return 2;
	}
	return 0;
}
