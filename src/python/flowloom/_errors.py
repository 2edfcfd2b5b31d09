"""The exceptions a run raises."""

from __future__ import annotations

__all__ = ["RunError", "RunCancelled", "DeadlineExceeded", "StepLimitReached", "NodeFailed"]


class RunError(Exception):
    """A run ended without its final state; the message is the run's error."""


class RunCancelled(RunError):
    """The run was cancelled: "run cancelled"."""


class DeadlineExceeded(RunError, TimeoutError):
    """The run's deadline passed: "run deadline of <seconds> s passed"."""


class StepLimitReached(RunError):
    """The run reached its step limit: "step limit of <n> node executions reached"."""


class NodeFailed(RunError):
    """A node failed (after its retries, if it had any).

    ``node`` names it; the callback's own exception, if it raised one, is the
    ``__cause__``.
    """

    def __init__(self, message: str, node: str) -> None:
        super().__init__(message)
        self.node = node
