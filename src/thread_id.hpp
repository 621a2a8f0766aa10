#ifndef THREAD_ID_HPP
#define THREAD_ID_HPP

#include <cstdint>

int32_t own_thread_id();

#endif
