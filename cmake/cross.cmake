# The toolchain of every target built with one of Debian's gcc cross
# compilers, which install side by side, the x86 ones included, where the multilib
# compiler would conflict with every one of them. The preset names the
# target's row of architectures.json in EXEC_PID_CHECK_ARCH.
include(${CMAKE_CURRENT_LIST_DIR}/table.cmake)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES EXEC_PID_CHECK_ARCH)
exec_pid_check_named_row()
string(JSON cross_triple GET "${exec_pid_check_row}" gnu_triple)
string(JSON CMAKE_SYSTEM_PROCESSOR GET "${exec_pid_check_row}" processor)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${cross_triple}-gcc)
set(CMAKE_CXX_COMPILER ${cross_triple}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${cross_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Without the compiler CMake stops with a page about a missing compiler; say
# instead what to install.
get_property(in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT in_try_compile)
  find_program(cross_compiler_found ${cross_triple}-g++)
  if(NOT cross_compiler_found)
    message(FATAL_ERROR
      "${cross_triple}-g++ is not installed: apt-get install g++-${cross_triple} "
      "(or run scripts/setup.sh --target ${EXEC_PID_CHECK_ARCH})")
  endif()
endif()
