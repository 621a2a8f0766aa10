#ifndef THREAD_ID_HPP
#define THREAD_ID_HPP

#include <stdint.h>

// The calling thread's kernel id, always positive; the caller must be
// single-threaded. When the kernel gives none, or one that is not the
// process's id, it reports "gettid: ..." and returns 0.
int32_t own_thread_id();

#endif
