#ifndef THREAD_ID_HPP
#define THREAD_ID_HPP

#include <stdint.h>

// The calling thread's kernel id, always positive. When the kernel gives none
// it reports "gettid: ..." and ends the process with status 1.
int32_t own_thread_id();

#endif
