"""Run events: what a run does, as dicts, read in sequence order."""

from __future__ import annotations

import asyncio
import json
from typing import Any, Callable, Dict, Iterator

__all__ = ["RunEvents", "emit", "EVENT_KINDS"]

EVENT_KINDS = ("nodes", "updates", "values", "custom")
"""The kinds of events ``Engine.start(..., events=[...])`` can ask for."""


def emit(data: Any) -> None:
    """Sends a custom event ``{"data": data}`` to the run whose callback calls it.

    The run keeps it when it was started with ``events=["custom", ...]``.
    Works in plain and in ``async def`` callbacks (and in what they await).
    Raises RuntimeError outside a run's callback, TypeError for a value the
    json module cannot encode.
    """
    from ._async import emit_from_task
    from ._engine import _native

    if not emit_from_task(data):
        _native.emit(json.dumps(data))


class RunEvents:
    """The events of one run: an iterator and an async iterator.

    Each event is a dict with ``"run"``, ``"seq"`` (gapless from 0), ``"t"``
    (seconds since the run began), ``"kind"``, ``"node"`` for a node's events
    and members of its own; the last is ``"run_finished"`` with ``"ok"`` and
    ``"state"`` or ``"error"``. Events wait in the run until read, and each is
    read once: two readers of one run share its sequence. ``async for``
    waits without blocking the event loop, woken by the engine.
    """

    def __init__(self, native: Any) -> None:
        self._native = native

    def __iter__(self) -> Iterator[Dict[str, Any]]:
        return self

    def __next__(self) -> Dict[str, Any]:
        from ._async import on_callback_loop

        event = self._native.next_event(0)  # one already there is taken without waiting
        if event is None and on_callback_loop():
            raise RuntimeError("a for loop over run events would block the event loop that runs async callbacks: "
                               "use async for")
        try:
            if event is None:
                event = self._native.next_event(None)
        except KeyboardInterrupt:
            self._native.cancel()
            raise
        if event is False:
            raise StopIteration
        return event

    def __aiter__(self) -> "RunEvents":
        return self

    async def __anext__(self) -> Dict[str, Any]:
        while True:
            event = self._native.next_event(0)
            if event is False:
                raise StopAsyncIteration
            if event is not None:
                return event
            await _core_future(self._native.add_event_callback)


def _core_future(register: Callable[[Callable[[], None]], None]) -> "asyncio.Future[None]":
    """A future of the running loop that a core thread settles: ``register(wake)`` hands it ``wake``."""
    loop = asyncio.get_running_loop()
    future = loop.create_future()

    def wake() -> None:  # on a core thread
        try:
            loop.call_soon_threadsafe(_settle, future)
        except RuntimeError:
            pass  # the loop is closed: nobody waits any more

    register(wake)
    return future


def _settle(future: "asyncio.Future[None]") -> None:
    if not future.done():
        future.set_result(None)
