#include "thread_id.hpp"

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
	return (int32_t)syscall(gettid_number);
}
