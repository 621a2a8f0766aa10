"""The table reader for the scripts beside it, which import architectures:
its code is the package's (exec_pid_check_boot/architectures.py).

As a program: python3 scripts/architectures.py packages [--all | --target VARIANT]
| variants; see the package's module."""
import sys

from exec_pid_check_boot.architectures import (TABLE_NAME, TableError, kernel_cases,  # noqa: F401
                                               load, main, own_kernel, packages_of, row, variant,
                                               variants)

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
