"""Where async callbacks run: each node execution is a task on an event loop.

The loop is the one running where ``start()``, ``resume()`` or ``serve()`` is
called (so callbacks may use loop-bound clients, such as one HTTP session),
or else flowloom's own loop: one per process, on a daemon thread named
"flowloom-asyncio", started on first use and stopped at the interpreter's
exit. A node's task holds no node thread while it awaits; the run counts the
node as in progress until the task is done. When the run ends first (a
cancel, a deadline, a step limit, the finish node), the task is cancelled
and its result dropped.
"""

from __future__ import annotations

import asyncio
import atexit
import contextvars
import inspect
import json
import threading
import weakref
from typing import Any, Awaitable, Callable, Optional, Set, Tuple

__all__ = ["runner_for_this_caller", "current_call"]

# The node call whose task runs in this context, for flowloom.emit().
_current_call: contextvars.ContextVar[Any] = contextvars.ContextVar("flowloom_node_call", default=None)

_own_loop: Optional[asyncio.AbstractEventLoop] = None
_own_loop_lock = threading.Lock()


def current_call() -> Any:
    """The NodeCall of the async callback running in this context, or None."""
    return _current_call.get()


def _flowlooms_loop() -> asyncio.AbstractEventLoop:
    """flowloom's own loop, started on first use."""
    global _own_loop
    with _own_loop_lock:
        if _own_loop is None or _own_loop.is_closed():
            loop = asyncio.new_event_loop()
            ready = threading.Event()

            def serve() -> None:
                asyncio.set_event_loop(loop)
                loop.call_soon(ready.set)
                loop.run_forever()

            threading.Thread(target=serve, name="flowloom-asyncio", daemon=True).start()
            ready.wait()
            _own_loop = loop
        return _own_loop


@atexit.register
def _stop_flowlooms_loop() -> None:
    """Cancels the tasks left on flowloom's own loop and stops it."""
    loop = _own_loop
    if loop is None or loop.is_closed():
        return

    async def cancel_all() -> None:
        tasks = [task for task in asyncio.all_tasks() if task is not asyncio.current_task()]
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)

    runner = _runners.get(loop)
    try:
        asyncio.run_coroutine_threadsafe(cancel_all(), loop).result(5)
        if runner is not None:
            asyncio.run_coroutine_threadsafe(runner.close(), loop).result(5)
        loop.call_soon_threadsafe(loop.stop)
    except Exception:  # noqa: BLE001 - the process is exiting; the loop stops with it
        pass


class _Runner:
    """Runs the async node executions of the runs started for one loop.

    A node known to be async when its run started is executed on the loop's
    own thread: the engine posts its job to the runner's inbox, whose fd the
    loop watches, so the node takes no node thread. What any callback
    returns that is awaitable becomes a task (started eagerly on the loop's
    thread, else handed over with call_soon_threadsafe) that completes the
    node's call. Every task is kept until it is done (the loop itself holds
    tasks only weakly), and the run's end cancels it."""

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        from ._engine import _native

        self._loop_ref = weakref.ref(loop)
        self._tasks: Set[asyncio.Task[Any]] = set()
        self._closed = False
        self.inbox = _native.LoopInbox()
        if asyncio._get_running_loop() is loop:
            self._watch(loop)
        else:
            loop.call_soon_threadsafe(self._watch, loop)
        # Once the loop is gone, its runs' async nodes fail instead of waiting.
        weakref.finalize(loop, self.inbox.close)

    def _watch(self, loop: asyncio.AbstractEventLoop) -> None:
        """On the loop's thread: reads the inbox, and hears of the loop's
        shutdown (asyncio.run's end) through an async generator's close."""
        # The reader's handle keeps the shutdown watch alive: the loop holds
        # its async generators weakly, and a runner holding it would keep the
        # loop itself alive (the generator refers to the loop).
        shutdown = self._shutdown_watch()
        loop.add_reader(self.inbox.fileno(), _drain, self.inbox, shutdown)

        async def start() -> None:
            await shutdown.__anext__()

        loop.create_task(start())

    async def _shutdown_watch(self) -> Any:  # asyncio closes it in shutdown_asyncgens(), as asyncio.run ends
        try:
            yield
        finally:
            await self.close()

    async def close(self) -> None:
        """The loop is ending: its runs' async nodes still to run fail, naming
        the closed loop, and those still awaiting are cancelled (asyncio.run
        has cancelled them already), instead of waiting for it forever."""
        if self._closed:
            return
        self._closed = True
        loop = self._loop_ref()
        if loop is not None and not loop.is_closed():
            loop.remove_reader(self.inbox.fileno())
        self.inbox.close()
        tasks = list(self._tasks)
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)

    def __call__(self, awaitable: Awaitable[Any], call: Any) -> None:
        loop = self._loop_ref()
        if loop is not None and not self._closed and asyncio._get_running_loop() is loop:
            self._start(loop, awaitable, call)
            return
        try:
            if loop is None or self._closed or loop.is_closed():
                raise RuntimeError
            loop.call_soon_threadsafe(self._start, loop, awaitable, call)
        except RuntimeError:
            if asyncio.iscoroutine(awaitable):
                awaitable.close()  # never awaited: no warning about it
            raise RuntimeError("the event loop of this run's async callbacks is closed") from None

    def _start(self, loop: asyncio.AbstractEventLoop, awaitable: Awaitable[Any], call: Any) -> None:
        if self._closed:  # handed over as the loop ended
            if asyncio.iscoroutine(awaitable):
                awaitable.close()
            call.fail(RuntimeError("the event loop of this run's async callbacks is closed"))
            return
        context = contextvars.copy_context()
        context.run(_current_call.set, call)
        # Eager: a callback that awaits nothing is done before this returns.
        task = asyncio.Task(_drive(awaitable, call), loop=loop, context=context, eager_start=True)
        if task.done():
            return
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)

        def cancel() -> None:
            try:
                loop.call_soon_threadsafe(task.cancel)
            except RuntimeError:
                pass  # the loop is closed: its tasks are gone

        call.on_run_end(cancel)


def _drain(inbox: Any, shutdown: Any) -> None:
    """The loop's reader of an inbox; `shutdown` rides along to stay alive."""
    inbox.drain()


async def _drive(awaitable: Awaitable[Any], call: Any) -> None:
    """Awaits the callback's result and hands it to the run."""
    try:
        result = await awaitable
    except asyncio.CancelledError as cancelled:
        call.fail(cancelled)  # dropped when the run has ended, the node's failure otherwise
        raise
    except BaseException as error:  # noqa: BLE001 - every failure is the node's
        call.fail(error)
        if not isinstance(error, Exception):
            raise
    else:
        call.complete(result)


_runners: "weakref.WeakKeyDictionary[asyncio.AbstractEventLoop, _Runner]" = weakref.WeakKeyDictionary()
_runners_lock = threading.Lock()


def _runner_of(loop: asyncio.AbstractEventLoop) -> _Runner:
    with _runners_lock:
        runner = _runners.get(loop)
        if runner is None:
            runner = _runners[loop] = _Runner(loop)
        return runner


def _submit_to_flowlooms_loop(awaitable: Awaitable[Any], call: Any) -> None:
    _runner_of(_flowlooms_loop())(awaitable, call)


def runner_for_this_caller(has_async_nodes: bool) -> Tuple[Callable[[Awaitable[Any], Any], None], Any]:
    """(submit, inbox) for the runs this caller starts: the running loop of
    the calling coroutine, or flowloom's own loop. Without async nodes known
    at the start, flowloom's loop starts only once a callback returns an
    awaitable, and the inbox is None."""
    try:
        runner = _runner_of(asyncio.get_running_loop())
    except RuntimeError:
        if not has_async_nodes:
            return _submit_to_flowlooms_loop, None
        runner = _runner_of(_flowlooms_loop())
    return runner, runner.inbox


def on_callback_loop() -> bool:
    """True on the thread of an event loop that runs async callbacks: a call
    that blocks there until a run's nodes are done would wait for itself."""
    loop = asyncio._get_running_loop()
    return loop is not None and loop in _runners


def async_nodes_of(callback: Any) -> Any:
    """True when every node of `callback` is async, a tuple of the names of
    a Graph's async nodes, or None."""
    from ._graph import Graph

    if isinstance(callback, Graph):
        return callback.async_nodes() or None
    if inspect.iscoroutinefunction(callback) or inspect.iscoroutinefunction(getattr(callback, "__call__", None)):
        return True
    return None


def emit_from_task(data: Any) -> bool:
    """Sends a custom event from the async callback running in this context;
    False outside one."""
    call = _current_call.get()
    if call is None:
        return False
    call.emit(json.dumps(data))
    return True
