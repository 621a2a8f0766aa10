# What each target is called by Debian and qemu, and what its executables
# look like to the kernel: one row per CMAKE_SYSTEM_PROCESSOR.
#   processor  Debian architecture  qemu-user name  ELF class  byte order  ELF machine  dynamic loader
set(exec_pid_check_targets
  "x86_64   amd64    x86_64   ELFCLASS64 ELFDATA2LSB EM_X86_64  /lib64/ld-linux-x86-64.so.2"
  "i686     i386     i386     ELFCLASS32 ELFDATA2LSB EM_386     /lib/ld-linux.so.2"
  "aarch64  arm64    aarch64  ELFCLASS64 ELFDATA2LSB EM_AARCH64 /lib/ld-linux-aarch64.so.1"
  "armv7l   armhf    arm      ELFCLASS32 ELFDATA2LSB EM_ARM     /lib/ld-linux-armhf.so.3"
  "riscv64  riscv64  riscv64  ELFCLASS64 ELFDATA2LSB EM_RISCV   /lib/ld-linux-riscv64-lp64d.so.1"
  "ppc64le  ppc64el  ppc64le  ELFCLASS64 ELFDATA2LSB EM_PPC64   /lib64/ld64.so.2"
  "s390x    s390x    s390x    ELFCLASS64 ELFDATA2MSB EM_S390    /lib/ld64.so.1"
  "mips64   mips64el mips64el ELFCLASS64 ELFDATA2LSB EM_MIPS    /lib64/ld.so.1")

string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" target_processor)
if(target_processor STREQUAL "amd64")
  set(target_processor x86_64)
endif()
set(target_row "")
foreach(row IN LISTS exec_pid_check_targets)
  string(REGEX REPLACE " +" ";" row "${row}")
  list(GET row 0 processor)
  if(processor STREQUAL target_processor)
    set(target_row "${row}")
  endif()
endforeach()
if(NOT target_row)
  message(FATAL_ERROR "no target known for the processor '${CMAKE_SYSTEM_PROCESSOR}'")
endif()
list(GET target_row 1 EXEC_PID_CHECK_DEBIAN_ARCH)
list(GET target_row 2 EXEC_PID_CHECK_QEMU_NAME)
list(GET target_row 3 EXEC_PID_CHECK_ELF_CLASS)
list(GET target_row 4 EXEC_PID_CHECK_ELF_DATA)
list(GET target_row 5 EXEC_PID_CHECK_ELF_MACHINE)
list(GET target_row 6 EXEC_PID_CHECK_LOADER)

# The machine runs x86 code itself; every other target runs through qemu-user.
set(EXEC_PID_CHECK_EMULATED ON)
if(target_processor MATCHES "^(x86_64|i686)$")
  set(EXEC_PID_CHECK_EMULATED OFF)
endif()
