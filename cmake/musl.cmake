# The toolchain of the musl builds: the target's compiler (a cross compiler,
# or the machine's own), over musl instead of glibc. The program is honest
# C++ on musl's own headers: it includes the C headers it needs as
# themselves, and these builds search musl's include folder alone, with no
# libstdc++ include path, whose C wrapper headers assume glibc. Debian's
# musl-gcc.specs supplies musl's start files, C library and loader name; the
# compiler flags reach the link line too, where the program links the C way.
# musl builds link statically.
include(${CMAKE_CURRENT_LIST_DIR}/table.cmake)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES EXEC_PID_CHECK_ARCH)
exec_pid_check_named_row()
string(JSON cross_triple GET "${exec_pid_check_row}" gnu_triple)
if(cross_triple)
  include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
endif()
string(JSON musl_triple ERROR_VARIABLE no_musl GET "${exec_pid_check_row}" musl triple)
if(no_musl OR NOT musl_triple)
  message(FATAL_ERROR "architectures.json has no musl for ${EXEC_PID_CHECK_ARCH}")
endif()
string(JSON musl_package GET "${exec_pid_check_row}" musl package)

set(EXEC_PID_CHECK_LIBC musl)
set(musl_specs /usr/lib/${musl_triple}/musl-gcc.specs)
if(NOT EXISTS "${musl_specs}")
  message(FATAL_ERROR
    "${musl_specs} is missing: apt-get install ${musl_package} "
    "(or run scripts/setup.sh --target ${EXEC_PID_CHECK_ARCH}-musl)")
endif()
set(CMAKE_C_FLAGS_INIT "-specs=${musl_specs}")
set(CMAKE_CXX_FLAGS_INIT "-specs=${musl_specs} -nostdinc -isystem /usr/include/${musl_triple}")
