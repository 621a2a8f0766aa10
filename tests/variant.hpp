// How this variant's program runs here: natively, or through qemu-user,
// which the kernel starts for it by a binfmt_misc handler.
#ifndef TESTS_VARIANT_HPP
#define TESTS_VARIANT_HPP

#include <string>
#include <vector>

inline constexpr bool emulated = EMULATED;
inline constexpr bool musl = LIBC_IS_MUSL; // else glibc

// The qemu-user program for this variant's architecture, e.g.
// /usr/bin/qemu-aarch64-static.
std::string qemu_user_program();

// Makes this process (and all it starts) see a binfmt_misc handler for the
// variant's architecture: a private binfmt_misc in a user and mount namespace
// of its own, else the machine's handler. Call before any thread starts.
// Returns "" when foreign programs run here, else the reason they cannot.
std::string prepare_emulation();

// In a process about to exec: a user and mount namespace of its own with an
// empty binfmt_misc, so that no handler runs a foreign program. Returns ""
// or what failed.
std::string forget_binfmt_handlers();

// The environment entries a program of this variant needs: the cross
// libraries' root for a dynamic foreign program.
std::vector<std::string> with_loader_prefix(std::vector<std::string> env);

// The words of the program's own C library for an error of this machine's
// number (glibc and musl word some differently; a foreign program's C
// library numbers them its own way), as "PREFIX: TEXT\n", the form perror
// writes.
std::string report(const std::string &prefix, int error);

#endif
