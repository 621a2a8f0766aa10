#include "thread_id.hpp"

#include <errno.h>
#include <stdio.h>

#include <sys/syscall.h>
#include <unistd.h>

// The C library's own gettid() is missing from older releases and may cache,
// and so may its getpid(); the raw system calls ask the kernel every time.
#if defined(__i386__)
static const long gettid_number = 224;
static const long getpid_number = 20;
#else
static const long gettid_number = SYS_gettid;
static const long getpid_number = SYS_getpid;
#endif

int32_t own_thread_id()
{
	errno = 0;
	long id = syscall(gettid_number);
	// A layer that lacks or refuses gettid would give both processes the same
	// -1 or 0, and equal non-ids must never read as a kept id. A seccomp filter
	// can even answer with errno 0, which is a plain return of 0.
	if (id <= 0 || id > INT32_MAX) {
		if (id != -1 || errno == 0)
			errno = ERANGE;
		perror("gettid");
		return 0;
	}
	// Each process that asks is single-threaded, or has just been exec'd and
	// so kept only its leader: its thread id is its process id. A layer that
	// answers every process with the same number fails this.
	if (syscall(getpid_number) != id) {
		errno = ERANGE;
		perror("gettid");
		return 0;
	}
	return (int32_t)id;
}
