/*
 * Counts the CPUID instructions a program and every process it forks run,
 * image by image, by single-stepping them all with ptrace; with --cost,
 * times CPUID here instead. On a virtual machine every CPUID traps to the
 * hypervisor, so what a C library's start-up costs depends on how many it
 * runs and on what one trap costs on that host.
 *
 * usage: count-cpuid PROGRAM [ARGUMENT...] | count-cpuid --cost [N]
 * Prints one line per image (its process, its CPUID instructions and all
 * its instructions; "forked" is a child before its exec) and the total;
 * its tracees' output passes through. --cost times N CPUID (default
 * 100000). Exit status: 0 counted or timed; 2 bad usage or a trace that
 * failed.
 */
#define _GNU_SOURCE
#include <cpuid.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { most_tracees = 64 };

struct tracee {
	pid_t pid;
	int counting, image, forked;
	unsigned long cpuid, instructions;
};

static struct tracee tracees[most_tracees];
static int images;
static unsigned long total_cpuid;

static __attribute__((noreturn)) void fail(const char *what)
{
	fprintf(stderr, "count-cpuid: %s: %s\n", what, strerror(errno));
	exit(2);
}

static struct tracee *tracee_of(pid_t pid)
{
	struct tracee *free_one = NULL;

	for (int i = 0; i < most_tracees; i++) {
		if (tracees[i].pid == pid)
			return &tracees[i];
		if (tracees[i].pid == 0 && free_one == NULL)
			free_one = &tracees[i];
	}
	if (free_one == NULL) {
		errno = EAGAIN;
		fail("too many processes at once");
	}
	memset(free_one, 0, sizeof(*free_one));
	free_one->pid = pid;
	return free_one;
}

static void end_image(struct tracee *one)
{
	if (one->counting) {
		if (one->forked)
			printf("process %d, forked: %lu CPUID in %lu instructions\n", one->pid,
			    one->cpuid, one->instructions);
		else
			printf("process %d, image %d: %lu CPUID in %lu instructions\n", one->pid,
			    one->image, one->cpuid, one->instructions);
		total_cpuid += one->cpuid;
	}
	one->cpuid = one->instructions = 0;
}

static unsigned long program_counter(pid_t pid)
{
	struct user_regs_struct registers;

	if (ptrace(PTRACE_GETREGS, pid, 0, &registers) == -1)
		fail("PTRACE_GETREGS");
#if defined(__x86_64__)
	return registers.rip;
#elif defined(__i386__)
	return registers.eip;
#else
#error "written for x86 only"
#endif
}

static int cost(long rounds)
{
	unsigned int a, b, c, d;
	struct timespec began, ended;

	clock_gettime(CLOCK_MONOTONIC, &began);
	for (long i = 0; i < rounds; i++)
		__cpuid(0, a, b, c, d);
	clock_gettime(CLOCK_MONOTONIC, &ended);
	(void)a, (void)b, (void)c, (void)d;
	printf("CPUID: %.0f ns each, over %ld\n", ((ended.tv_sec - began.tv_sec) * 1e9 +
	    (ended.tv_nsec - began.tv_nsec)) / rounds, rounds);
	return 0;
}

int main(int argc, char **argv)
{
	if (argc >= 2 && strcmp(argv[1], "--cost") == 0) {
		char *end = NULL;
		long rounds = argc == 3 ? strtol(argv[2], &end, 10) : 100000;
		if (argc <= 3 && rounds > 0 && (end == NULL || *end == '\0'))
			return cost(rounds);
	}
	if (argc < 2 || argv[1][0] == '-') {
		fprintf(stderr, "usage: count-cpuid PROGRAM [ARGUMENT...] | count-cpuid --cost [N]\n");
		return 2;
	}
	setvbuf(stdout, NULL, _IOLBF, 0);
	pid_t first = fork();
	if (first == -1)
		fail("fork");
	if (first == 0) {
		ptrace(PTRACE_TRACEME, 0, 0, 0);
		raise(SIGSTOP);
		execv(argv[1], argv + 1);
		fprintf(stderr, "count-cpuid: cannot run %s: %s\n", argv[1], strerror(errno));
		_exit(127);
	}
	int status;
	if (waitpid(first, &status, 0) != first || !WIFSTOPPED(status))
		fail("the program did not stop for the trace");
	if (ptrace(PTRACE_SETOPTIONS, first, 0, PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
	    PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL) == -1)
		fail("PTRACE_SETOPTIONS");
	tracee_of(first);
	if (ptrace(PTRACE_SINGLESTEP, first, 0, 0) == -1)
		fail("PTRACE_SINGLESTEP");
	for (;;) {
		pid_t pid = waitpid(-1, &status, __WALL);
		if (pid == -1) {
			if (errno == ECHILD)
				break;
			fail("waitpid");
		}
		struct tracee *one = tracee_of(pid);
		if (WIFEXITED(status) || WIFSIGNALED(status)) {
			end_image(one);
			one->pid = 0;
			continue;
		}
		int signal_number = WSTOPSIG(status), event = status >> 16, passed = 0;
		if (event == PTRACE_EVENT_EXEC) {
			end_image(one);
			one->counting = 1;
			one->forked = 0;
			one->image = ++images;
		} else if (event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK ||
		    event == PTRACE_EVENT_CLONE) {
			unsigned long child;
			if (ptrace(PTRACE_GETEVENTMSG, pid, 0, &child) == -1)
				fail("PTRACE_GETEVENTMSG");
			struct tracee *new_one = tracee_of((pid_t)child);
			new_one->counting = one->counting;
			new_one->forked = 1;
		} else if (signal_number == SIGTRAP) {
			/* A single step: the instruction about to run. */
			if (one->counting) {
				errno = 0;
				long word = ptrace(PTRACE_PEEKTEXT, pid, (void *)program_counter(pid), 0);
				if (word == -1 && errno != 0)
					fail("PTRACE_PEEKTEXT");
				one->instructions++;
				if ((word & 0xffff) == 0xa20f)
					one->cpuid++;
			}
		} else if (signal_number != SIGSTOP) {
			passed = signal_number;
		}
		if (ptrace(PTRACE_SINGLESTEP, pid, 0, (void *)(long)passed) == -1 && errno != ESRCH)
			fail("PTRACE_SINGLESTEP");
	}
	printf("total: %lu CPUID in %d images\n", total_cpuid, images);
	return 0;
}
