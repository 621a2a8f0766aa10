# The Debian packages, named and versioned the Debian way. Each variant's
# build makes the program's package: exec-pid-check_1.0.0-1_<arch>.deb,
# exec-pid-check-static_1.0.0-1_<arch>.deb, exec-pid-check-musl_... . A
# build given the static checks of every architecture the boot tool boots
# (EXEC_PID_CHECK_BOOT_CHECKS, as scripts/build-boot-package does) also
# makes the boot tool's: exec-pid-check-boot_1.0.0-1_all.deb.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_VENDOR "exec-pid-check developers")
set(CPACK_PACKAGE_CONTACT "exec-pid-check developers <maintainers@exec-pid-check.invalid>")
# Each package's description starts with its own summary line: CPack adds
# the project's in front of it unless the summary is CPack's default.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The programs installed by install(TARGETS) are stripped; the boot tool's
# checks come stripped from their own builds.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL program)
if(EXEC_PID_CHECK_BOOT_CHECKS)
  list(APPEND CPACK_COMPONENTS_ALL boot)
endif()

# The program, which users drop into the system under test.
set(CPACK_DEBIAN_PROGRAM_DESCRIPTION
  "check that a forked process keeps its kernel id across execv
exec-pid-check forks a child that re-executes the program with its own id;
the new image compares that id with the one it has and prints one verdict
line, OK or FAIL, with a matching exit status. It is meant for validating
kernels, emulators, sandboxes and compatibility layers.")
set(CPACK_DEBIAN_PROGRAM_PACKAGE_ARCHITECTURE ${EXEC_PID_CHECK_DEBIAN_ARCH})
# Booting kernels with the check as init is the boot tool's.
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SUGGESTS exec-pid-check-boot)
# Every variant installs the same /usr/bin/exec-pid-check, so each package
# conflicts with the others.
set(exec_pid_check_packages exec-pid-check exec-pid-check-static exec-pid-check-musl)
if(EXEC_PID_CHECK_LIBC STREQUAL "musl")
  set(CPACK_DEBIAN_PACKAGE_NAME exec-pid-check-musl)
elseif(EXEC_PID_CHECK_STATIC)
  set(CPACK_DEBIAN_PACKAGE_NAME exec-pid-check-static)
else()
  set(CPACK_DEBIAN_PACKAGE_NAME exec-pid-check)
  # Set by hand: dpkg-shlibdeps cannot resolve a cross-built program's
  # libraries to the target's packages. Every target's C library has the
  # program reference symbols of version GLIBC_2.34, so it needs at least that.
  set(CPACK_DEBIAN_PROGRAM_PACKAGE_DEPENDS "${EXEC_PID_CHECK_LIBC_PACKAGE} (>= 2.34)")
endif()
set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME ${CPACK_DEBIAN_PACKAGE_NAME})
set(others ${exec_pid_check_packages})
list(REMOVE_ITEM others ${CPACK_DEBIAN_PACKAGE_NAME})
string(REPLACE ";" ", " others "${others}")
set(CPACK_DEBIAN_PROGRAM_PACKAGE_CONFLICTS "${others}")
if(EXEC_PID_CHECK_STATIC)
  # Needs nothing at all, and stands in for the dynamic package.
  set(CPACK_DEBIAN_PROGRAM_PACKAGE_REPLACES "${others}")
  set(CPACK_DEBIAN_PROGRAM_PACKAGE_PROVIDES exec-pid-check)
endif()

# The boot tool: Python, with a static check of every architecture it
# boots, which are data to it, so the package is for every architecture. It
# boots each architecture's kernels with that row's qemu-system package.
set(CPACK_DEBIAN_BOOT_PACKAGE_NAME exec-pid-check-boot)
set(CPACK_DEBIAN_BOOT_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_BOOT_PACKAGE_DEPENDS python3)
set(emulator_packages "")
string(JSON row_count LENGTH "${exec_pid_check_table_json}" architectures)
math(EXPR last_row "${row_count} - 1")
foreach(row_index RANGE ${last_row})
  string(JSON kernel_image GET "${exec_pid_check_table_json}" architectures ${row_index} kernel_image)
  if(kernel_image)
    string(JSON emulator_package GET "${exec_pid_check_table_json}" architectures ${row_index} system package)
    list(APPEND emulator_packages ${emulator_package})
  endif()
endforeach()
list(REMOVE_DUPLICATES emulator_packages)
string(REPLACE ";" ", " CPACK_DEBIAN_BOOT_PACKAGE_RECOMMENDS "${emulator_packages}")
set(CPACK_DEBIAN_BOOT_DESCRIPTION
  "boot Linux kernels with exec-pid-check as init under qemu-system
exec-pid-check-boot puts a static exec-pid-check into an initramfs as /init,
boots a kernel image, or a Debian kernel fetched by name, under qemu-system
and passes on the check's verdict and status: whether a process made by fork
keeps its kernel id after execv on that kernel. It carries a static check
of every architecture it boots.")

include(CPack)
