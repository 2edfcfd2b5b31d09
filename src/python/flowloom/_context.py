"""Where a node's callback runs: flowloom.context()."""

from __future__ import annotations

import json
from dataclasses import dataclass

__all__ = ["NodeContext", "context"]


@dataclass(frozen=True)
class NodeContext:
    """One call of a node's callback.

    - ``run``: the run's id.
    - ``node``: the node's name.
    - ``execution``: unique to this call, across processes.
    - ``step``: the same for every attempt of the node's job and when a
      step that a crashed (or stopped) drive never committed runs again:
      the key that makes the callback's side effects idempotent (a payment
      made with it is made once).
    - ``attempt``: 1 for the first call, 2 for its first retry, ...
    - ``rerun``: True when the step may have run before, in a drive that
      ended without committing it.
    """

    run: str
    node: str
    execution: str
    step: str
    attempt: int
    rerun: bool


def context() -> NodeContext:
    """The NodeContext of the callback that calls it, also in an ``async
    def`` callback and in what it awaits. RuntimeError elsewhere."""
    from ._async import current_call
    from ._engine import _native

    call = current_call()
    text = call.context() if call is not None else _native.node_context()
    if text is None:
        raise RuntimeError("flowloom.context() is called outside a node callback")
    return NodeContext(**json.loads(text))
