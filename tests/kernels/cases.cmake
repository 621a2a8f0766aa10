# Written by scripts/generate-kernel-cases from the kernels of
# architectures.json; never edit it by hand (the test
# Build.KernelCasesAreWhatTheTableGives fails when the two differ).
if(EXEC_PID_CHECK_ARCH STREQUAL "i386")
  set(own_kernel bookworm/686:i386)
  add_test(NAME Kernels.bookworm.i386.686.Ok COMMAND ${ci_check_boot} bookworm/686:i386 ${ok_verdict})
  add_test(NAME Kernels.bookworm.i386.686-pae.Ok COMMAND ${matrix_check_boot} bookworm/686-pae:i386 ${ok_verdict})
  add_test(NAME Kernels.bookworm.i386.rt-686-pae.Ok COMMAND ${matrix_check_boot} bookworm/rt-686-pae:i386 ${ok_verdict})
  add_test(NAME Kernels.bullseye.i386.686.Ok COMMAND ${matrix_check_boot} bullseye/686:i386 ${ok_verdict})
  add_test(NAME Kernels.bullseye.i386.686-pae.Ok COMMAND ${matrix_check_boot} bullseye/686-pae:i386 ${ok_verdict})
  add_test(NAME Kernels.bullseye.i386.rt-686-pae.Ok COMMAND ${matrix_check_boot} bullseye/rt-686-pae:i386 ${ok_verdict})
  add_test(NAME Kernels.bookworm.x86-64.amd64.Ok COMMAND ${ci_check_boot} bookworm/amd64:amd64 ${ok_verdict})
  add_test(NAME Kernels.bookworm.x86-64.amd64.FailForAForeignId COMMAND ${ci_check_boot} bookworm/amd64:amd64 ${fail_for_a_foreign_id})
  add_test(NAME Kernels.bookworm.x86-64.cloud-amd64.Ok COMMAND ${matrix_check_boot} bookworm/cloud-amd64:amd64 ${ok_verdict})
  add_test(NAME Kernels.bookworm.x86-64.rt-amd64.Ok COMMAND ${matrix_check_boot} bookworm/rt-amd64:amd64 ${ok_verdict})
  add_test(NAME Kernels.bookworm-backports.x86-64.amd64.Ok COMMAND ${matrix_check_boot} bookworm-backports/amd64:amd64 ${ok_verdict})
  add_test(NAME Kernels.bookworm-backports.x86-64.cloud-amd64.Ok COMMAND ${matrix_check_boot} bookworm-backports/cloud-amd64:amd64 ${ok_verdict})
  add_test(NAME Kernels.bookworm-backports.x86-64.rt-amd64.Ok COMMAND ${matrix_check_boot} bookworm-backports/rt-amd64:amd64 ${ok_verdict})
  add_test(NAME Kernels.bullseye.x86-64.amd64.Ok COMMAND ${matrix_check_boot} bullseye/amd64:amd64 ${ok_verdict})
  add_test(NAME Kernels.bullseye.x86-64.cloud-amd64.Ok COMMAND ${matrix_check_boot} bullseye/cloud-amd64:amd64 ${ok_verdict})
  add_test(NAME Kernels.bullseye.x86-64.rt-amd64.Ok COMMAND ${matrix_check_boot} bullseye/rt-amd64:amd64 ${ok_verdict})
  add_test(NAME Kernels.sid.x86-64.amd64.Ok COMMAND ${matrix_check_boot} sid/amd64:amd64 ${ok_verdict})
  add_test(NAME Kernels.sid.x86-64.cloud-amd64.Ok COMMAND ${matrix_check_boot} sid/cloud-amd64:amd64 ${ok_verdict})
  add_test(NAME Kernels.sid.x86-64.rt-amd64.Ok COMMAND ${matrix_check_boot} sid/rt-amd64:amd64 ${ok_verdict})
  add_test(NAME Kernels.trixie.x86-64.amd64.Ok COMMAND ${ci_check_boot} trixie/amd64:amd64 ${ok_verdict})
  add_test(NAME Kernels.trixie.x86-64.cloud-amd64.Ok COMMAND ${matrix_check_boot} trixie/cloud-amd64:amd64 ${ok_verdict})
  add_test(NAME Kernels.trixie.x86-64.rt-amd64.Ok COMMAND ${matrix_check_boot} trixie/rt-amd64:amd64 ${ok_verdict})
  set(ci_kernel_tests
    Kernels.bookworm.i386.686.Ok
    Kernels.bookworm.x86-64.amd64.Ok
    Kernels.bookworm.x86-64.amd64.FailForAForeignId
    Kernels.trixie.x86-64.amd64.Ok)
  set(matrix_kernel_tests
    Kernels.bookworm.i386.686-pae.Ok
    Kernels.bookworm.i386.rt-686-pae.Ok
    Kernels.bullseye.i386.686.Ok
    Kernels.bullseye.i386.686-pae.Ok
    Kernels.bullseye.i386.rt-686-pae.Ok
    Kernels.bookworm.x86-64.cloud-amd64.Ok
    Kernels.bookworm.x86-64.rt-amd64.Ok
    Kernels.bookworm-backports.x86-64.amd64.Ok
    Kernels.bookworm-backports.x86-64.cloud-amd64.Ok
    Kernels.bookworm-backports.x86-64.rt-amd64.Ok
    Kernels.bullseye.x86-64.amd64.Ok
    Kernels.bullseye.x86-64.cloud-amd64.Ok
    Kernels.bullseye.x86-64.rt-amd64.Ok
    Kernels.sid.x86-64.amd64.Ok
    Kernels.sid.x86-64.cloud-amd64.Ok
    Kernels.sid.x86-64.rt-amd64.Ok
    Kernels.trixie.x86-64.cloud-amd64.Ok
    Kernels.trixie.x86-64.rt-amd64.Ok)
elseif(EXEC_PID_CHECK_ARCH STREQUAL "x86-64")
  set(own_kernel bookworm/amd64:amd64)
  add_test(NAME Kernels.bookworm.i386.686.CannotRunItIsNoVerdict COMMAND ${ci_check_boot} bookworm/686:i386 ${cannot_run_it})
  add_test(NAME Kernels.bookworm.x86-64.amd64.Ok COMMAND ${ci_check_boot} bookworm/amd64:amd64 ${ok_verdict})
  add_test(NAME Kernels.bookworm.x86-64.amd64.FailForAForeignId COMMAND ${ci_check_boot} bookworm/amd64:amd64 ${fail_for_a_foreign_id})
  add_test(NAME Kernels.bookworm.x86-64.cloud-amd64.Ok COMMAND ${matrix_check_boot} bookworm/cloud-amd64:amd64 ${ok_verdict})
  add_test(NAME Kernels.bookworm.x86-64.rt-amd64.Ok COMMAND ${matrix_check_boot} bookworm/rt-amd64:amd64 ${ok_verdict})
  add_test(NAME Kernels.bookworm-backports.x86-64.amd64.Ok COMMAND ${matrix_check_boot} bookworm-backports/amd64:amd64 ${ok_verdict})
  add_test(NAME Kernels.bookworm-backports.x86-64.cloud-amd64.Ok COMMAND ${matrix_check_boot} bookworm-backports/cloud-amd64:amd64 ${ok_verdict})
  add_test(NAME Kernels.bookworm-backports.x86-64.rt-amd64.Ok COMMAND ${matrix_check_boot} bookworm-backports/rt-amd64:amd64 ${ok_verdict})
  add_test(NAME Kernels.bullseye.x86-64.amd64.Ok COMMAND ${matrix_check_boot} bullseye/amd64:amd64 ${ok_verdict})
  add_test(NAME Kernels.bullseye.x86-64.cloud-amd64.Ok COMMAND ${matrix_check_boot} bullseye/cloud-amd64:amd64 ${ok_verdict})
  add_test(NAME Kernels.bullseye.x86-64.rt-amd64.Ok COMMAND ${matrix_check_boot} bullseye/rt-amd64:amd64 ${ok_verdict})
  add_test(NAME Kernels.sid.x86-64.amd64.Ok COMMAND ${matrix_check_boot} sid/amd64:amd64 ${ok_verdict})
  add_test(NAME Kernels.sid.x86-64.cloud-amd64.Ok COMMAND ${matrix_check_boot} sid/cloud-amd64:amd64 ${ok_verdict})
  add_test(NAME Kernels.sid.x86-64.rt-amd64.Ok COMMAND ${matrix_check_boot} sid/rt-amd64:amd64 ${ok_verdict})
  add_test(NAME Kernels.trixie.x86-64.amd64.Ok COMMAND ${ci_check_boot} trixie/amd64:amd64 ${ok_verdict})
  add_test(NAME Kernels.trixie.x86-64.cloud-amd64.Ok COMMAND ${matrix_check_boot} trixie/cloud-amd64:amd64 ${ok_verdict})
  add_test(NAME Kernels.trixie.x86-64.rt-amd64.Ok COMMAND ${matrix_check_boot} trixie/rt-amd64:amd64 ${ok_verdict})
  set(ci_kernel_tests
    Kernels.bookworm.i386.686.CannotRunItIsNoVerdict
    Kernels.bookworm.x86-64.amd64.Ok
    Kernels.bookworm.x86-64.amd64.FailForAForeignId
    Kernels.trixie.x86-64.amd64.Ok)
  set(matrix_kernel_tests
    Kernels.bookworm.x86-64.cloud-amd64.Ok
    Kernels.bookworm.x86-64.rt-amd64.Ok
    Kernels.bookworm-backports.x86-64.amd64.Ok
    Kernels.bookworm-backports.x86-64.cloud-amd64.Ok
    Kernels.bookworm-backports.x86-64.rt-amd64.Ok
    Kernels.bullseye.x86-64.amd64.Ok
    Kernels.bullseye.x86-64.cloud-amd64.Ok
    Kernels.bullseye.x86-64.rt-amd64.Ok
    Kernels.sid.x86-64.amd64.Ok
    Kernels.sid.x86-64.cloud-amd64.Ok
    Kernels.sid.x86-64.rt-amd64.Ok
    Kernels.trixie.x86-64.cloud-amd64.Ok
    Kernels.trixie.x86-64.rt-amd64.Ok)
elseif(EXEC_PID_CHECK_ARCH STREQUAL "aarch64")
  set(own_kernel bookworm/arm64:arm64)
  add_test(NAME Kernels.bookworm.aarch64.arm64.Ok COMMAND ${ci_check_boot} bookworm/arm64:arm64 ${ok_verdict})
  add_test(NAME Kernels.bookworm.aarch64.cloud-arm64.Ok COMMAND ${matrix_check_boot} bookworm/cloud-arm64:arm64 ${ok_verdict})
  add_test(NAME Kernels.bookworm.aarch64.rt-arm64.Ok COMMAND ${matrix_check_boot} bookworm/rt-arm64:arm64 ${ok_verdict})
  add_test(NAME Kernels.bookworm-backports.aarch64.arm64.Ok COMMAND ${matrix_check_boot} bookworm-backports/arm64:arm64 ${ok_verdict})
  add_test(NAME Kernels.bookworm-backports.aarch64.cloud-arm64.Ok COMMAND ${matrix_check_boot} bookworm-backports/cloud-arm64:arm64 ${ok_verdict})
  add_test(NAME Kernels.bookworm-backports.aarch64.rt-arm64.Ok COMMAND ${matrix_check_boot} bookworm-backports/rt-arm64:arm64 ${ok_verdict})
  add_test(NAME Kernels.bookworm-backports.aarch64.arm64-16k.Ok COMMAND ${matrix_check_boot} bookworm-backports/arm64-16k:arm64 ${ok_verdict})
  add_test(NAME Kernels.bullseye.aarch64.arm64.Ok COMMAND ${matrix_check_boot} bullseye/arm64:arm64 ${ok_verdict})
  add_test(NAME Kernels.bullseye.aarch64.cloud-arm64.Ok COMMAND ${matrix_check_boot} bullseye/cloud-arm64:arm64 ${ok_verdict})
  add_test(NAME Kernels.bullseye.aarch64.rt-arm64.Ok COMMAND ${matrix_check_boot} bullseye/rt-arm64:arm64 ${ok_verdict})
  add_test(NAME Kernels.sid.aarch64.arm64.Ok COMMAND ${matrix_check_boot} sid/arm64:arm64 ${ok_verdict})
  add_test(NAME Kernels.sid.aarch64.cloud-arm64.Ok COMMAND ${matrix_check_boot} sid/cloud-arm64:arm64 ${ok_verdict})
  add_test(NAME Kernels.sid.aarch64.rt-arm64.Ok COMMAND ${matrix_check_boot} sid/rt-arm64:arm64 ${ok_verdict})
  add_test(NAME Kernels.sid.aarch64.arm64-16k.Ok COMMAND ${matrix_check_boot} sid/arm64-16k:arm64 ${ok_verdict})
  add_test(NAME Kernels.trixie.aarch64.arm64.Ok COMMAND ${matrix_check_boot} trixie/arm64:arm64 ${ok_verdict})
  add_test(NAME Kernels.trixie.aarch64.cloud-arm64.Ok COMMAND ${matrix_check_boot} trixie/cloud-arm64:arm64 ${ok_verdict})
  add_test(NAME Kernels.trixie.aarch64.rt-arm64.Ok COMMAND ${matrix_check_boot} trixie/rt-arm64:arm64 ${ok_verdict})
  add_test(NAME Kernels.trixie.aarch64.arm64-16k.Ok COMMAND ${matrix_check_boot} trixie/arm64-16k:arm64 ${ok_verdict})
  add_test(NAME Kernels.bookworm.armhf.armmp-lpae.CannotRunItIsNoVerdict COMMAND ${ci_check_boot} bookworm/armmp-lpae:armhf ${cannot_run_it})
  set(ci_kernel_tests
    Kernels.bookworm.aarch64.arm64.Ok
    Kernels.bookworm.armhf.armmp-lpae.CannotRunItIsNoVerdict)
  set(matrix_kernel_tests
    Kernels.bookworm.aarch64.cloud-arm64.Ok
    Kernels.bookworm.aarch64.rt-arm64.Ok
    Kernels.bookworm-backports.aarch64.arm64.Ok
    Kernels.bookworm-backports.aarch64.cloud-arm64.Ok
    Kernels.bookworm-backports.aarch64.rt-arm64.Ok
    Kernels.bookworm-backports.aarch64.arm64-16k.Ok
    Kernels.bullseye.aarch64.arm64.Ok
    Kernels.bullseye.aarch64.cloud-arm64.Ok
    Kernels.bullseye.aarch64.rt-arm64.Ok
    Kernels.sid.aarch64.arm64.Ok
    Kernels.sid.aarch64.cloud-arm64.Ok
    Kernels.sid.aarch64.rt-arm64.Ok
    Kernels.sid.aarch64.arm64-16k.Ok
    Kernels.trixie.aarch64.arm64.Ok
    Kernels.trixie.aarch64.cloud-arm64.Ok
    Kernels.trixie.aarch64.rt-arm64.Ok
    Kernels.trixie.aarch64.arm64-16k.Ok)
elseif(EXEC_PID_CHECK_ARCH STREQUAL "armhf")
  set(own_kernel bookworm/arm64:arm64)
  add_test(NAME Kernels.bookworm.aarch64.arm64.Ok COMMAND ${ci_check_boot} bookworm/arm64:arm64 ${ok_verdict})
  add_test(NAME Kernels.bookworm-backports.aarch64.arm64.Ok COMMAND ${matrix_check_boot} bookworm-backports/arm64:arm64 ${ok_verdict})
  add_test(NAME Kernels.bullseye.aarch64.arm64.Ok COMMAND ${matrix_check_boot} bullseye/arm64:arm64 ${ok_verdict})
  add_test(NAME Kernels.sid.aarch64.arm64.Ok COMMAND ${matrix_check_boot} sid/arm64:arm64 ${ok_verdict})
  add_test(NAME Kernels.trixie.aarch64.arm64.Ok COMMAND ${matrix_check_boot} trixie/arm64:arm64 ${ok_verdict})
  add_test(NAME Kernels.bookworm.armhf.armmp.Ok COMMAND ${matrix_check_boot} bookworm/armmp:armhf ${ok_verdict})
  add_test(NAME Kernels.bookworm.armhf.armmp-lpae.Ok COMMAND ${ci_check_boot} bookworm/armmp-lpae:armhf ${ok_verdict})
  add_test(NAME Kernels.bookworm.armhf.rt-armmp.Ok COMMAND ${matrix_check_boot} bookworm/rt-armmp:armhf ${ok_verdict})
  add_test(NAME Kernels.bookworm-backports.armhf.armmp.Ok COMMAND ${matrix_check_boot} bookworm-backports/armmp:armhf ${ok_verdict})
  add_test(NAME Kernels.bookworm-backports.armhf.armmp-lpae.Ok COMMAND ${matrix_check_boot} bookworm-backports/armmp-lpae:armhf ${ok_verdict})
  add_test(NAME Kernels.bookworm-backports.armhf.rt-armmp.Ok COMMAND ${matrix_check_boot} bookworm-backports/rt-armmp:armhf ${ok_verdict})
  add_test(NAME Kernels.bullseye.armhf.armmp.Ok COMMAND ${matrix_check_boot} bullseye/armmp:armhf ${ok_verdict})
  add_test(NAME Kernels.bullseye.armhf.armmp-lpae.Ok COMMAND ${matrix_check_boot} bullseye/armmp-lpae:armhf ${ok_verdict})
  add_test(NAME Kernels.bullseye.armhf.rt-armmp.Ok COMMAND ${matrix_check_boot} bullseye/rt-armmp:armhf ${ok_verdict})
  add_test(NAME Kernels.sid.armhf.armmp.Ok COMMAND ${matrix_check_boot} sid/armmp:armhf ${ok_verdict})
  add_test(NAME Kernels.sid.armhf.armmp-lpae.Ok COMMAND ${matrix_check_boot} sid/armmp-lpae:armhf ${ok_verdict})
  add_test(NAME Kernels.trixie.armhf.armmp.Ok COMMAND ${matrix_check_boot} trixie/armmp:armhf ${ok_verdict})
  add_test(NAME Kernels.trixie.armhf.armmp-lpae.Ok COMMAND ${matrix_check_boot} trixie/armmp-lpae:armhf ${ok_verdict})
  add_test(NAME Kernels.trixie.armhf.rt-armmp.Ok COMMAND ${matrix_check_boot} trixie/rt-armmp:armhf ${ok_verdict})
  set(ci_kernel_tests
    Kernels.bookworm.aarch64.arm64.Ok
    Kernels.bookworm.armhf.armmp-lpae.Ok)
  set(matrix_kernel_tests
    Kernels.bookworm-backports.aarch64.arm64.Ok
    Kernels.bullseye.aarch64.arm64.Ok
    Kernels.sid.aarch64.arm64.Ok
    Kernels.trixie.aarch64.arm64.Ok
    Kernels.bookworm.armhf.armmp.Ok
    Kernels.bookworm.armhf.rt-armmp.Ok
    Kernels.bookworm-backports.armhf.armmp.Ok
    Kernels.bookworm-backports.armhf.armmp-lpae.Ok
    Kernels.bookworm-backports.armhf.rt-armmp.Ok
    Kernels.bullseye.armhf.armmp.Ok
    Kernels.bullseye.armhf.armmp-lpae.Ok
    Kernels.bullseye.armhf.rt-armmp.Ok
    Kernels.sid.armhf.armmp.Ok
    Kernels.sid.armhf.armmp-lpae.Ok
    Kernels.trixie.armhf.armmp.Ok
    Kernels.trixie.armhf.armmp-lpae.Ok
    Kernels.trixie.armhf.rt-armmp.Ok)
elseif(EXEC_PID_CHECK_ARCH STREQUAL "riscv64")
  add_test(NAME Kernels.sid.riscv64.riscv64.Ok COMMAND ${matrix_check_boot} sid/riscv64:riscv64 ${ok_verdict})
  add_test(NAME Kernels.trixie.riscv64.riscv64.Ok COMMAND ${ci_check_boot} trixie/riscv64:riscv64 ${ok_verdict})
  set(ci_kernel_tests
    Kernels.trixie.riscv64.riscv64.Ok)
  set(matrix_kernel_tests
    Kernels.sid.riscv64.riscv64.Ok)
elseif(EXEC_PID_CHECK_ARCH STREQUAL "ppc64le")
  set(own_kernel bookworm/powerpc64le:ppc64el)
  add_test(NAME Kernels.bookworm.ppc64le.powerpc64le.Ok COMMAND ${ci_check_boot} bookworm/powerpc64le:ppc64el ${ok_verdict})
  add_test(NAME Kernels.bookworm-backports.ppc64le.powerpc64le.Ok COMMAND ${matrix_check_boot} bookworm-backports/powerpc64le:ppc64el ${ok_verdict})
  add_test(NAME Kernels.bookworm-backports.ppc64le.powerpc64le-64k.Ok COMMAND ${matrix_check_boot} bookworm-backports/powerpc64le-64k:ppc64el ${ok_verdict})
  add_test(NAME Kernels.sid.ppc64le.powerpc64le.Ok COMMAND ${matrix_check_boot} sid/powerpc64le:ppc64el ${ok_verdict})
  add_test(NAME Kernels.sid.ppc64le.powerpc64le-64k.Ok COMMAND ${matrix_check_boot} sid/powerpc64le-64k:ppc64el ${ok_verdict})
  add_test(NAME Kernels.trixie.ppc64le.powerpc64le.Ok COMMAND ${matrix_check_boot} trixie/powerpc64le:ppc64el ${ok_verdict})
  add_test(NAME Kernels.trixie.ppc64le.powerpc64le-64k.Ok COMMAND ${matrix_check_boot} trixie/powerpc64le-64k:ppc64el ${ok_verdict})
  set(ci_kernel_tests
    Kernels.bookworm.ppc64le.powerpc64le.Ok)
  set(matrix_kernel_tests
    Kernels.bookworm-backports.ppc64le.powerpc64le.Ok
    Kernels.bookworm-backports.ppc64le.powerpc64le-64k.Ok
    Kernels.sid.ppc64le.powerpc64le.Ok
    Kernels.sid.ppc64le.powerpc64le-64k.Ok
    Kernels.trixie.ppc64le.powerpc64le.Ok
    Kernels.trixie.ppc64le.powerpc64le-64k.Ok)
elseif(EXEC_PID_CHECK_ARCH STREQUAL "s390x")
  set(own_kernel bookworm/s390x:s390x)
  add_test(NAME Kernels.bookworm.s390x.s390x.Ok COMMAND ${ci_check_boot} bookworm/s390x:s390x ${ok_verdict})
  add_test(NAME Kernels.bookworm.s390x.s390x.FailForAForeignId COMMAND ${ci_check_boot} bookworm/s390x:s390x ${fail_for_a_foreign_id})
  add_test(NAME Kernels.bookworm-backports.s390x.s390x.Ok COMMAND ${matrix_check_boot} bookworm-backports/s390x:s390x ${ok_verdict})
  add_test(NAME Kernels.sid.s390x.s390x.Ok COMMAND ${matrix_check_boot} sid/s390x:s390x ${ok_verdict})
  add_test(NAME Kernels.trixie.s390x.s390x.Ok COMMAND ${matrix_check_boot} trixie/s390x:s390x ${ok_verdict})
  set(ci_kernel_tests
    Kernels.bookworm.s390x.s390x.Ok
    Kernels.bookworm.s390x.s390x.FailForAForeignId)
  set(matrix_kernel_tests
    Kernels.bookworm-backports.s390x.s390x.Ok
    Kernels.sid.s390x.s390x.Ok
    Kernels.trixie.s390x.s390x.Ok)
elseif(EXEC_PID_CHECK_ARCH STREQUAL "mips64el")
  set(own_kernel bookworm/5kc-malta:mips64el)
  add_test(NAME Kernels.bookworm.mips64el.5kc-malta.Ok COMMAND ${ci_check_boot} bookworm/5kc-malta:mips64el ${ok_verdict})
  add_test(NAME Kernels.bookworm.mips64el.loongson-3.Ok COMMAND ${matrix_check_boot} bookworm/loongson-3:mips64el ${ok_verdict})
  add_test(NAME Kernels.bookworm-backports.mips64el.5kc-malta.Ok COMMAND ${matrix_check_boot} bookworm-backports/5kc-malta:mips64el ${ok_verdict})
  set(ci_kernel_tests
    Kernels.bookworm.mips64el.5kc-malta.Ok)
  set(matrix_kernel_tests
    Kernels.bookworm.mips64el.loongson-3.Ok
    Kernels.bookworm-backports.mips64el.5kc-malta.Ok)
elseif(EXEC_PID_CHECK_ARCH STREQUAL "mipsel")
  set(own_kernel bookworm/4kc-malta:mipsel)
  add_test(NAME Kernels.bookworm.mipsel.4kc-malta.Ok COMMAND ${ci_check_boot} bookworm/4kc-malta:mipsel ${ok_verdict})
  set(ci_kernel_tests
    Kernels.bookworm.mipsel.4kc-malta.Ok)
endif()
