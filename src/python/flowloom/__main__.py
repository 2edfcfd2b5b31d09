"""``python -m flowloom``: see ``flowloom._cli``."""

import os
import sys

from ._cli import main

if __name__ == "__main__":
    try:
        status = main()
    except BrokenPipeError:
        # The reader went away (``| head``): stop quietly, with nothing left
        # to flush into the closed pipe at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        status = 1
    except KeyboardInterrupt:
        status = 130
    sys.exit(status)
