# Included by the musl toolchain files once they have set musl_triple. The
# program is honest C++ on musl's own headers: it includes the C headers it
# needs as themselves, and these builds search musl's include folder alone,
# with no libstdc++ include path, whose C wrapper headers assume glibc.
# Debian's musl-gcc.specs supplies musl's start files, C library and
# loader name; the compiler flags reach the link line too, where the program
# links the C way. musl builds link statically.
set(EXEC_PID_CHECK_LIBC musl)
set(musl_specs /usr/lib/${musl_triple}/musl-gcc.specs)
if(NOT EXISTS "${musl_specs}")
  message(FATAL_ERROR
    "${musl_specs} is missing: apt-get install ${musl_package} "
    "(or run scripts/setup.sh --all)")
endif()
set(CMAKE_C_FLAGS_INIT "-specs=${musl_specs}")
set(CMAKE_CXX_FLAGS_INIT "-specs=${musl_specs} -nostdinc -isystem /usr/include/${musl_triple}")
