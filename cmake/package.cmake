# One Debian package for each variant, named and versioned the Debian way:
# exec-pid-check_1.0.0-1_<arch>.deb, exec-pid-check-static_1.0.0-1_<arch>.deb.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_VENDOR "exec-pid-check developers")
set(CPACK_PACKAGE_CONTACT "exec-pid-check developers <maintainers@exec-pid-check.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "check that a forked process keeps its kernel id across execv")
set(CPACK_PACKAGE_DESCRIPTION
  "exec-pid-check forks a child that re-executes the program with its own id;
the new image compares that id with the one it has and prints one verdict
line, OK or FAIL, with a matching exit status. It is meant for validating
kernels, emulators, sandboxes and compatibility layers.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)
# exec-pid-check-boot is a Python program that boots kernels under qemu,
# those of the package's own architecture with this emulator package.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3, ${EXEC_PID_CHECK_QEMU_SYSTEM_PACKAGE}")

set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${EXEC_PID_CHECK_DEBIAN_ARCH})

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
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${EXEC_PID_CHECK_LIBC_PACKAGE} (>= 2.34)")
endif()
set(others ${exec_pid_check_packages})
list(REMOVE_ITEM others ${CPACK_DEBIAN_PACKAGE_NAME})
string(REPLACE ";" ", " others "${others}")
set(CPACK_DEBIAN_PACKAGE_CONFLICTS "${others}")
if(EXEC_PID_CHECK_STATIC)
  # Needs nothing at all, and stands in for the dynamic package.
  set(CPACK_DEBIAN_PACKAGE_REPLACES "${others}")
  set(CPACK_DEBIAN_PACKAGE_PROVIDES exec-pid-check)
endif()

include(CPack)
