"""Joins: a node that runs once for several sends."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

__all__ = ["Join", "join"]


@dataclass(frozen=True)
class Join:
    """A send that joins others; made by :func:`join`."""

    node: str
    key: str
    count: int
    arg: Any = None


def join(node: str, *, key: str, count: int, arg: Any = None) -> Join:
    """A send of `arg` to `node` that joins `count` sends with `key`.

    Put it in a result's ``"sends"``. The node runs once, when `count` sends
    with that key have arrived in the run, and its argument is the list of
    their arguments in arrival order; the key is then free again. Sends to
    one key name the same node and count (a send that does not fails its
    node). A join is part of its run's state, kept in the store with a
    durable run. A run left with nothing to do while a join is short
    raises :class:`JoinIncomplete`::

        def fan_out(arg, state):
            return {"sends": [("reserve", item) for item in state["items"]]}

        def reserve(item, state):
            return {"sends": [flowloom.join("pay", key="reserved", count=3, arg=item)]}
    """
    if not isinstance(node, str):
        raise TypeError(f"the node of a join must be a str, not {type(node).__name__}")
    if not isinstance(key, str) or not key:
        raise TypeError("the key of a join must be a str that is not empty")
    if isinstance(count, bool) or not isinstance(count, int) or count < 1:
        raise ValueError(f"the count of a join must be an int of at least 1, not {count!r}")
    return Join(node, key, count, arg)
