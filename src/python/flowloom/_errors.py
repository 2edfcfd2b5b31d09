"""The exceptions a run raises, chosen by the kind (``code``) of its error."""

from __future__ import annotations

from typing import Optional

__all__ = ["RunError", "RunCancelled", "DeadlineExceeded", "StepLimitReached", "NodeFailed", "RunHeld",
           "JoinIncomplete", "Fatal", "error_for_code"]


class RunError(Exception):
    """A run ended without its final state; the message is the run's error.

    ``code`` names the error's kind: "invalid_request", "cancelled",
    "deadline", "step_limit", "node_failed", "run_held", "run_ended",
    "not_found", "store_failed", "detached", "join_incomplete" or "failed".
    """

    def __init__(self, message: str, code: str = "failed") -> None:
        super().__init__(message)
        self.code = code


class RunCancelled(RunError):
    """The run was cancelled or interrupted (code "cancelled")."""


class DeadlineExceeded(RunError, TimeoutError):
    """The run's deadline passed (code "deadline"), also one kept in a
    store from the run's first start."""


class StepLimitReached(RunError):
    """The run reached its step limit (code "step_limit")."""


class NodeFailed(RunError):
    """A node failed (after its retries, if it had any; code "node_failed").

    ``node`` names it when known; the callback's own exception, if it raised
    one, is the ``__cause__``.
    """

    def __init__(self, message: str, node: Optional[str] = None, code: str = "node_failed") -> None:
        super().__init__(message, code)
        self.node = node


class RunHeld(RunError):
    """Another engine that lives drives the run (code "run_held").

    ``owner`` names it ("pid <pid> on <host>") and ``lease_left`` is how
    many seconds its lease still holds, when the store knew them as the run
    was refused; either may be None. A run whose engine's process ends, or
    dies, is free at once: ``resume(id, wait=seconds)`` waits for that.
    """

    def __init__(self, message: str, code: str = "run_held", *, owner: Optional[str] = None,
                 lease_left: Optional[float] = None) -> None:
        super().__init__(message, code)
        self.owner = owner
        self.lease_left = lease_left


class JoinIncomplete(RunError):
    """The run had nothing left to do while a join still waited for sends
    (code "join_incomplete"): "join `<key>` of `<node>` got <k> of <n>"."""


class Fatal(Exception):
    """Raised by a callback, fails its node at once, whatever attempts its
    retry policy has left: ``raise flowloom.Fatal("card declined")``. The
    run raises NodeFailed, with this exception as its ``__cause__``."""


_BY_CODE = {
    "run_held": RunHeld,
    "cancelled": RunCancelled,
    "deadline": DeadlineExceeded,
    "step_limit": StepLimitReached,
    "node_failed": NodeFailed,
    "join_incomplete": JoinIncomplete,
}


def error_for_code(code: str, message: str) -> RunError:
    """The exception for a run's error of kind `code`."""
    kind = _BY_CODE.get(code, RunError)
    return kind(message, code=code)
