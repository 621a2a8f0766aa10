"""The host tools' code: exec-pid-check-boot (a static exec-pid-check as
init of a kernel under qemu-system, and the check's verdict read from the
console), the table reader, the LAVA tools (lava_*) and the tests' own
module (testing); HACKING.md's Layout lists the modules."""


class NoVerdict(Exception):
    """The boot gave no verdict of the check: the reason, one line."""


class TimedOut(NoVerdict):
    """The time ran out before the verdict."""


class NotBootedHere(NoVerdict):
    """The table says this machine cannot boot the kernel: it is not run."""
