# 32-bit x86 on an x86-64 host with a multilib compiler. CMAKE_SYSTEM_NAME is
# left alone on purpose: the host runs i386 code natively, so the build stays a
# native one and its tests run here.
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")

# Without the 32-bit C and C++ libraries the compiler check below project()
# fails with a page of linker output; say instead what to install.
get_property(in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT in_try_compile)
  if(CMAKE_CXX_COMPILER)
    set(probe_compiler "${CMAKE_CXX_COMPILER}")
  elseif(DEFINED ENV{CXX})
    set(probe_compiler "$ENV{CXX}")
  else()
    set(probe_compiler c++)
  endif()
  set(probe_dir "${CMAKE_BINARY_DIR}/CMakeFiles/m32-probe")
  file(MAKE_DIRECTORY "${probe_dir}")
  file(WRITE "${probe_dir}/probe.cpp"
    "#include <cstdio>\n#include <sys/syscall.h>\nint main() { return std::puts(\"\") < 0; }\n")
  execute_process(
    COMMAND "${probe_compiler}" -m32 probe.cpp -o probe
    WORKING_DIRECTORY "${probe_dir}"
    RESULT_VARIABLE probe_result
    OUTPUT_QUIET ERROR_VARIABLE probe_error)
  if(NOT probe_result EQUAL 0)
    message(FATAL_ERROR
      "'${probe_compiler} -m32' cannot build a 32-bit x86 program here.\n"
      "Install the 32-bit toolchain: apt-get install g++-multilib "
      "(or run scripts/setup.sh).\n${probe_error}")
  endif()
endif()
