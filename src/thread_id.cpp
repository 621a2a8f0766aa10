#include "thread_id.hpp"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <sys/syscall.h>
#include <unistd.h>

// The C library's own gettid() is missing from older releases and may cache;
// the raw system call asks the kernel every time.
#if defined(__i386__)
static const long gettid_number = 224;
#else
static const long gettid_number = SYS_gettid;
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
		exit(1);
	}
	return (int32_t)id;
}
