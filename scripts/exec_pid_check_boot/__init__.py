"""exec-pid-check-boot: a static exec-pid-check as init of a kernel under
qemu-system, and the check's verdict read from the console."""


class NoVerdict(Exception):
    """The boot gave no verdict of the check: the reason, one line."""


class TimedOut(NoVerdict):
    """The time ran out before the verdict."""
