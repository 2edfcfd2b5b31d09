"""The engine's diagnostic lines, through Python's logging."""

from __future__ import annotations

import logging
from typing import List, Optional

from ._engine import _native

__all__ = ["enable_logging", "disable_logging"]


def enable_logging(logger: Optional[logging.Logger] = None) -> None:
    """Sends the engine's diagnostic lines to `logger` (default: the logger
    "flowloom") at DEBUG level.

    The lines come in batches from one thread of the library's own; no
    thread that runs nodes takes the interpreter lock for a line. While
    forwarding is off, lines are not even made. ``DEBUG=1`` printing to
    standard output is not affected.
    """
    target = logger if logger is not None else logging.getLogger("flowloom")

    def handle(lines: List[str]) -> None:
        if target.isEnabledFor(logging.DEBUG):
            for line in lines:
                target.debug("%s", line)

    _native.set_log_handler(handle)


def disable_logging() -> None:
    """Stops sending the engine's diagnostic lines to logging."""
    _native.set_log_handler(None)
