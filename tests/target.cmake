# The tests of one variant. What must be of the program's own architecture is
# built here with its toolchain; the test driver, the stress driver and the
# other fixtures are a project of their own in tests/, built for the build
# machine, which starts the program as a real process: natively on x86, through
# the kernel's binfmt_misc handler for qemu-user on every other architecture.
add_library(failing_asprintf MODULE tests/fixtures/failing_asprintf.cpp)
add_executable(error_text tests/fixtures/error_text.cpp)
exec_pid_check_build_like_the_program(error_text)

if(EXEC_PID_CHECK_STATIC)
  set(package_depends "")
else()
  set(package_depends "${EXEC_PID_CHECK_LIBC_PACKAGE} (>= 2.34)")
endif()

# The C library the dynamic program needs; and why the table says this build
# gives no verdict under qemu-user here, if it does: every case of the driver
# is then skipped with that reason.
if(EXEC_PID_CHECK_LIBC STREQUAL "musl")
  set(variant_kind musl)
elseif(EXEC_PID_CHECK_STATIC)
  set(variant_kind static)
else()
  set(variant_kind dynamic)
endif()
string(JSON libc_soname ERROR_VARIABLE usual_libc GET "${exec_pid_check_row}" libc soname)
if(usual_libc)
  set(libc_soname libc.so.6)
endif()
string(JSON no_verdict ERROR_VARIABLE runs_here GET "${exec_pid_check_row}" no_verdict ${variant_kind})
if(runs_here)
  set(no_verdict "")
endif()
# The variants with a part of their own.
foreach(role default memcheck lab)
  string(JSON ${role}_variant GET "${exec_pid_check_table_json}" roles ${role})
endforeach()

# The preset's name, as its build folder is named.
get_filename_component(variant_name "${PROJECT_BINARY_DIR}" NAME)

include(ExternalProject)
ExternalProject_Add(test-driver
  SOURCE_DIR "${PROJECT_SOURCE_DIR}/tests"
  BINARY_DIR "${PROJECT_BINARY_DIR}/tests"
  CMAKE_ARGS
    -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
    -DCMAKE_COMPILE_WARNING_AS_ERROR=${CMAKE_COMPILE_WARNING_AS_ERROR}
    -DEXEC_PID_CHECK=$<TARGET_FILE:exec-pid-check>
    -DEXEC_PID_CHECK_BUILD_DIR=${PROJECT_BINARY_DIR}
    -DEXEC_PID_CHECK_VARIANT=${variant_name}
    -DEXEC_PID_CHECK_ARCH=${EXEC_PID_CHECK_ARCH}
    -DEXEC_PID_CHECK_STATIC=${EXEC_PID_CHECK_STATIC}
    -DEXEC_PID_CHECK_EMULATED=${EXEC_PID_CHECK_EMULATED}
    -DEXEC_PID_CHECK_LIBC=${EXEC_PID_CHECK_LIBC}
    -DEXEC_PID_CHECK_QEMU_NAME=${EXEC_PID_CHECK_QEMU_NAME}
    -DEXEC_PID_CHECK_LOADER_PREFIX=${CMAKE_FIND_ROOT_PATH}
    -DEXEC_PID_CHECK_ELF_CLASS=${EXEC_PID_CHECK_ELF_CLASS}
    -DEXEC_PID_CHECK_ELF_DATA=${EXEC_PID_CHECK_ELF_DATA}
    -DEXEC_PID_CHECK_ELF_MACHINE=${EXEC_PID_CHECK_ELF_MACHINE}
    -DEXEC_PID_CHECK_LOADER=${EXEC_PID_CHECK_LOADER}
    -DEXEC_PID_CHECK_PACKAGE=${CPACK_DEBIAN_PACKAGE_NAME}
    -DEXEC_PID_CHECK_DEBIAN_ARCH=${EXEC_PID_CHECK_DEBIAN_ARCH}
    "-DEXEC_PID_CHECK_PACKAGE_DEPENDS=${package_depends}"
    -DEXEC_PID_CHECK_LIBC_SONAME=${libc_soname}
    "-DEXEC_PID_CHECK_NO_VERDICT=${no_verdict}"
    -DEXEC_PID_CHECK_DEFAULT_VARIANT=${default_variant}
    -DEXEC_PID_CHECK_MEMCHECK_VARIANT=${memcheck_variant}
    -DEXEC_PID_CHECK_LAB_VARIANT=${lab_variant}
    -DFIXTURE_FAILING_ASPRINTF=$<TARGET_FILE:failing_asprintf>
    -DFIXTURE_ERROR_TEXT=$<TARGET_FILE:error_text>
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  DEPENDS exec-pid-check failing_asprintf error_text)

# ctest in this build folder runs the driver project's tests too.
set(driver_tests "${PROJECT_BINARY_DIR}/tests/CTestTestfile.cmake")
file(WRITE "${PROJECT_BINARY_DIR}/test-driver.cmake"
  "if(EXISTS \"${driver_tests}\")\n"
  "  include(\"${driver_tests}\")\n"
  "else()\n"
  "  add_test(TestDriver.NotBuilt \"${CMAKE_COMMAND}\" -E echo \"build first: ${driver_tests} is missing\")\n"
  "  set_tests_properties(TestDriver.NotBuilt PROPERTIES WILL_FAIL TRUE)\n"
  "endif()\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${PROJECT_BINARY_DIR}/test-driver.cmake")
