"""flowloom: graph workflow runs in Python values.

A graph is an entry node, a finish node, an initial state and one callback.
The engine calls ``callback(node, arg, state)`` for each node on its own
threads; the callback answers with the node's field updates and the nodes it
sends work to, or suspends the node until channel values or a timer arrive::

    import flowloom

    def callback(node, arg, state):
        if node == "hello":
            return {"update": {"greeting": "hi"}, "sends": [("bye", None)]}
        return {"update": {"done": True}}

    engine = flowloom.Engine()
    run = engine.start("hello", "bye", {"count": 0}, callback)
    print(run.result())  # {'count': 0, 'done': True, 'greeting': 'hi'}

A callback returns None, a dict with the optional members ``"update"``
(field → value; ``flowloom.DELETE`` removes a field, None is a value like
any other) and ``"sends"`` (``(node, arg)`` pairs, node names, and
``flowloom.join(node, key=, count=, arg=)`` to run a node once for several
sends) and no other, or ``flowloom.suspend(wait)`` with a wait built from
``channel()``, ``signal()`` (a value ``engine.signal()`` sent to this run),
``timer()``, ``any_of()`` and ``all_of()``. A resumed node gets a
``Resumed`` argument. State values are shared between the callbacks that
see them: treat them as read-only and put new values in the update.
``flowloom.context()`` tells a callback its run, step (the idempotency key
of its side effects), attempt and execution; ``raise flowloom.Fatal(...)``
fails its node without retries.

Runs take options (deadline, step limit, concurrency cap, retries,
reducers), can be cancelled, waited for with a timeout, used in a ``with``
block and awaited. ``run.events()`` tells what a run does (``for`` or
``async for``), with the kinds ``start(..., events=[...])`` asks for, and
``flowloom.emit(data)`` adds a callback's own. On an engine with a store,
``enqueue()`` records runs that workers (``serve()``) of any process claim
and drive; ``runs()``, ``run_record()`` and ``history()`` tell what the
store holds of its runs, and ``cancel()``, ``retry()`` and ``purge()``
operate them by id, as ``python -m flowloom`` does from a shell.
``enable_logging()`` sends the engine's diagnostic lines
to the ``logging`` logger "flowloom". ``flowloom_tarn_core.PyTarnEngine`` is the lower level
underneath: the same engine, with field values as JSON text.
"""

from ._context import NodeContext, context
from ._engine import Callback, Engine, HistoryEntry, Run, RunRecord, Worker, _native
from ._events import EVENT_KINDS, RunEvents, emit
from ._errors import (
    DeadlineExceeded,
    Fatal,
    JoinIncomplete,
    NodeFailed,
    RunCancelled,
    RunError,
    RunHeld,
    StepLimitReached,
)
from ._graph import Graph
from ._join import Join, join
from ._logging import disable_logging, enable_logging
from ._waits import (
    DELETE,
    AllOf,
    AnyOf,
    Channel,
    Resumed,
    Signal,
    Suspend,
    Timer,
    Wait,
    all_of,
    any_of,
    channel,
    signal,
    suspend,
    timer,
)

__version__: str = _native.__version__
"""The version of the library underneath, "x.y.z"."""

__all__ = [
    "__version__",
    "Engine",
    "Run",
    "Worker",
    "RunRecord",
    "HistoryEntry",
    "RunEvents",
    "EVENT_KINDS",
    "emit",
    "Callback",
    "Graph",
    "Join",
    "join",
    "NodeContext",
    "context",
    "Fatal",
    "enable_logging",
    "disable_logging",
    "RunError",
    "RunCancelled",
    "DeadlineExceeded",
    "StepLimitReached",
    "NodeFailed",
    "RunHeld",
    "JoinIncomplete",
    "DELETE",
    "Resumed",
    "Suspend",
    "Wait",
    "Channel",
    "Timer",
    "Signal",
    "AnyOf",
    "AllOf",
    "channel",
    "timer",
    "signal",
    "any_of",
    "all_of",
    "suspend",
]
