"""Engine and Run: runs over the engine core, in Python values."""

from __future__ import annotations

import asyncio
import atexit
import importlib.machinery
import importlib.util
import json
import os
import signal
import sys
import threading
import time
import uuid
import weakref
from typing import Any, Callable, Dict, Iterable, List, Mapping, Optional, Tuple, Union

import flowloom_tarn_core as _core

from ._async import async_nodes_of, current_call, on_callback_loop, runner_for_this_caller
from ._events import RunEvents, _core_future
from ._errors import DeadlineExceeded, Fatal, NodeFailed, RunCancelled, RunError, RunHeld, error_for_code
from ._graph import Graph
from ._join import Join
from ._records import HistoryEntry, RunRecord, history_of, record_of
from ._waits import DELETE, Resumed, Suspend, Wait, suspend

__all__ = ["Engine", "Run", "Worker", "RunRecord", "HistoryEntry", "Callback"]

Callback = Callable[[str, Any, Dict[str, Any]], Any]


def _load_native():
    """The native part, from flowloom_tarn_core's own shared object: one core."""
    name = "flowloom._native"
    if name in sys.modules:
        return sys.modules[name]
    loader = importlib.machinery.ExtensionFileLoader(name, _core.__file__)
    spec = importlib.util.spec_from_file_location(name, _core.__file__, loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    sys.modules[name] = module
    return module


_native = _load_native()

# This process's workers not stopped yet. At exit they hand their runs back
# while the interpreter still runs callbacks, so that other engines claim
# them at once; a child of fork() leaves its parent's alone.
_serving: "weakref.WeakSet[Worker]" = weakref.WeakSet()
os.register_at_fork(after_in_child=_serving.clear)


@atexit.register
def _stop_serving() -> None:
    for worker in list(_serving):
        worker.stop()


# The SIGTERM handler that was in place before serve() installed its own,
# while that one is installed.
_sigterm_before: Any = None


def _hand_back_on_sigterm(signum: int, frame: Any) -> None:
    """Hands the runs of every worker back, then does what SIGTERM did
    before: the application's handler, or the default (the process ends by
    the signal, as it would have)."""
    for worker in list(_serving):
        worker.stop(hand_back=True)
    before = _sigterm_before
    if callable(before):
        before(signum, frame)
    elif before in (signal.SIG_DFL, None):
        signal.signal(signum, signal.SIG_DFL)
        os.kill(os.getpid(), signum)


def _install_sigterm_hand_back() -> None:
    """From the main thread only, once: workers hand their runs back on
    SIGTERM (a deploy's stop, a scale-down)."""
    global _sigterm_before
    if threading.current_thread() is not threading.main_thread():
        return
    current = signal.getsignal(signal.SIGTERM)
    if current is _hand_back_on_sigterm:
        return
    _sigterm_before = current
    signal.signal(signal.SIGTERM, _hand_back_on_sigterm)


class Engine:
    """Channels and runs. One engine may run any number of graphs at once.

    Every engine of the process, and every ``flowloom_tarn_core.PyTarnEngine``,
    shares one set of worker threads.

    ``Engine(store="sqlite:////abs/path/runs.db")`` (or
    ``"sqlite:///relative/path.db"``) keeps channels and runs in that store
    file, made readable by its owner only; ``store="postgresql://..."``
    keeps them in a PostgreSQL database that engines on many machines share
    (libpq's URL; the password from it, ``PGPASSWORD`` or ``~/.pgpass``).
    A publish returns once its value is committed, and every run is
    durable. Each node's outcome is committed
    with all its effects in one transaction before the nodes it sends work
    to run; a run outlives its process and is taken up again with
    ``resume()``. The price: a callback may run more than once, since one
    that was running when its process died runs again on resume. Raises
    ValueError naming the store when it cannot be opened (a damaged file,
    or one written by a newer version of this library).

    ``retention=seconds`` (or ``?retention=`` in the URL) removes the runs
    that ended longer ago than that, with their history, in the background
    (see ``purge()``). ``runs()``, ``run_record()``, ``history()``,
    ``cancel()``, ``retry()``, ``purge()``, ``channels()`` and
    ``remove_channel()`` operate the store's runs from any process;
    ``python -m flowloom`` does the same from a shell.
    """

    def __init__(self, store: Optional[str] = None, *, retention: Optional[float] = None) -> None:
        if retention is not None:
            if store is None:
                raise ValueError("retention needs a store: runs in memory are kept by their Run only")
            store += ("&" if "?" in store else "?") + f"retention={retention!r}"
        self._core = _core.PyTarnEngine() if store is None else _native.open_store(store)

    @property
    def core(self) -> "_core.PyTarnEngine":
        """The lower-level engine underneath, for its JSON-text methods."""
        return self._core

    def add_channel(self, name: str) -> None:
        """Creates the channel `name`; an existing channel keeps its values."""
        _native.add_channel(self._core, name)

    def publish(self, name: str, value: Any) -> None:
        """Appends `value` to the channel `name` and wakes its waiters.

        Raises ValueError for an unknown channel, TypeError for a value the
        json module cannot encode.
        """
        self._core.publish_obj(name, value)

    def start(
        self,
        entry: str,
        finish: str,
        state: Optional[Mapping[str, Any]],
        callback: Union[Callback, Graph],
        *,
        input: Any = None,  # noqa: A002 - the documented name
        locks: Optional[Mapping[str, Iterable[str]]] = None,
        deadline: Optional[float] = None,
        max_steps: Optional[int] = None,
        max_concurrency: Optional[int] = None,
        retry: Optional[Mapping[str, Mapping[str, Any]]] = None,
        reducers: Optional[Mapping[str, str]] = None,
        events: Optional[Iterable[str]] = None,
        id: Optional[str] = None,  # noqa: A002 - the documented name
        max_buffered_events: Optional[int] = None,
        version: Optional[str] = None,
    ) -> "Run":
        """Starts a run at `entry` and returns its Run at once.

        ``id`` names the run (one is made when it is None); on an engine
        with a store, a name already there is refused.

        The run ends when `finish` completes, when no work is left, or at the
        first failure. `callback(node, arg, state)` runs each node; `input` is
        the entry node's argument. The options:

        - ``deadline``: seconds; the run then ends with DeadlineExceeded.
        - ``max_steps``: callback calls, resumes and retries included; the
          call that would exceed it is not made (StepLimitReached).
        - ``max_concurrency``: callbacks of this run at once; the others
          wait, first in, first out.
        - ``retry``: ``{node or "*": {"attempts": 3, "initial": 0.1,
          "factor": 2, "max": 10, "jitter": True}}``; a failed callback runs
          again with the same argument after the backoff.
        - ``reducers``: ``{field: "append" | "extend" | "merge" | "add" |
          "max" | "min"}``; updates combine with the field's value.
        - ``locks``: ``{node: [field, ...]}``; nodes whose fields overlap
          never run at once.
        - ``events``: the kinds of events ``run.events()`` gives besides the
          final one: ``"nodes"`` (scheduled, started, finished, failed,
          deferred, suspended, resumed, retried), ``"updates"`` (each merged
          update), ``"values"`` (the state after each merge), ``"custom"``
          (what the run's callbacks ``flowloom.emit()``).
        - ``max_buffered_events``: how many events may wait unread (default
          1,000,000); a run whose unread events would be more fails with
          RunError "run event buffer of <n> unread events is full".
        - ``version``: on an engine with a store, the version of the graph
          (a str): ``runs(version=...)`` finds its runs, ``serve(versions=
          [...])`` claims only runs of its versions, and ``resume()`` refuses
          a run of another version unless asked.

        Raises ValueError for invalid options (or an entry or finish node a
        Graph does not have) and TypeError for a state or input the json
        module cannot encode.
        """
        if isinstance(callback, Graph):
            callback.check(entry, finish)
        else:
            _check_callback(callback)
        request = _run_request(entry, finish, state, input=input, locks=locks, deadline=deadline,
                               max_steps=max_steps, max_concurrency=max_concurrency, retry=retry,
                               reducers=reducers, events=events, id=id,
                               max_buffered_events=max_buffered_events, version=version)
        native = _native.start(self._core, json.dumps(request), callback, *_value_hooks(callback))
        return Run(native, request["id"])

    def enqueue(
        self,
        entry: str,
        finish: str,
        state: Optional[Mapping[str, Any]],
        *,
        input: Any = None,  # noqa: A002 - the documented name
        locks: Optional[Mapping[str, Iterable[str]]] = None,
        deadline: Optional[float] = None,
        max_steps: Optional[int] = None,
        max_concurrency: Optional[int] = None,
        retry: Optional[Mapping[str, Mapping[str, Any]]] = None,
        reducers: Optional[Mapping[str, str]] = None,
        id: Optional[str] = None,  # noqa: A002 - the documented name
        version: Optional[str] = None,
    ) -> str:
        """Records a run in the store without driving it and returns its id.

        A worker (``serve()``) of any engine on the store, in any process,
        claims it and drives it with its callback. The arguments are those of
        ``start()``; a deadline counts from now. Raises ValueError on an
        engine without a store, for invalid options and for an id already
        in the store; TypeError for a state or input the json module cannot
        encode.
        """
        request = _run_request(entry, finish, state, input=input, locks=locks, deadline=deadline,
                               max_steps=max_steps, max_concurrency=max_concurrency, retry=retry,
                               reducers=reducers, events=None, id=id, version=version)
        return _native.enqueue(self._core, json.dumps(request))

    def serve(self, callback: Union[Callback, Graph], *, max_runs: int = 1000, claim_batch: int = 8,
              handle_signals: bool = True, versions: Optional[Iterable[str]] = None) -> "Worker":
        """Starts a Worker that drives the store's runs with `callback`.

        It claims every run that no engine drives (enqueued, detached, or
        left by a process that ended or died, found within half a second)
        and drives it to its end, up to `max_runs` at once, waiting ones
        included. It claims `claim_batch` runs at a time and, after a full
        batch, more once its runs have all ended or 10 ms have passed, so that
        workers started together share the waiting runs. Any number of
        workers, in any processes, may serve one store: each run is driven
        by one at a time. The callback serves every run, whatever its entry
        node.

        Stop the worker with ``stop()`` or a ``with`` block; dropping it,
        or the interpreter's exit, stops it too, handing its runs back.
        Called from the main thread, it also hands the runs of every worker
        back on SIGTERM, then lets the signal do what it did before (the
        application's own handler, or ending the process); ``handle_signals
        =False`` leaves SIGTERM alone. With ``versions``, it claims only
        runs started with one of them (``start(version=...)``). A Graph
        hands back, as they were, runs that have a node it lacks (a node
        renamed since they started), logging why. Raises ValueError on an
        engine without a store, or for a `max_runs` or `claim_batch` below 1.
        """
        if not isinstance(callback, Graph):
            _check_callback(callback)
        nodes = list(callback.nodes) if isinstance(callback, Graph) else []
        worker = Worker(_native.serve(self._core, callback, *_value_hooks(callback), max_runs, claim_batch,
                                      [] if versions is None else list(versions), nodes))
        _serving.add(worker)
        if handle_signals:
            _install_sigterm_hand_back()
        return worker

    def run_record(self, id: str) -> RunRecord:  # noqa: A002 - the documented name
        """What the store holds of the run `id`, as of its last commit.

        Raises ValueError for a run the store does not have, or on an engine
        without a store.
        """
        answer = json.loads(_native.store_answer(self._core, "run", id))
        if not answer["ok"]:
            raise ValueError(answer["error"])
        return record_of(answer["run"])

    def runs(self, status: Union[str, Iterable[str], None] = None, since: Optional[float] = None,
             until: Optional[float] = None, version: Optional[str] = None, limit: int = 100,
             after: Optional[str] = None) -> List[RunRecord]:
        """A page of the store's runs, newest first, as RunRecords without
        their state.

        ``status`` keeps those of a status or of any of several ("running",
        "waiting", "finished", "failed", "cancelled"); ``since`` and
        ``until`` bound when they were created (seconds since the Unix
        epoch: since <= created < until); ``version`` keeps those started
        with it; ``limit`` (1 to 1000) is the page's size, and ``after`` the
        id of the last run of the previous page. ValueError for a bad query
        or on an engine without a store.
        """
        query: Dict[str, Any] = {"limit": limit}
        if status is not None:
            query["status"] = [status] if isinstance(status, str) else list(status)
        for name, value in (("since", since), ("until", until), ("version", version), ("after", after)):
            if value is not None:
                query[name] = value
        return [record_of(value) for value in self._store_answer("runs", json.dumps(query))["runs"]]

    def history(self, id: str) -> List[HistoryEntry]:  # noqa: A002 - the documented name
        """What each durable step of the run `id` did, in order (see
        HistoryEntry). RunError (code "not_found") for an unknown run."""
        return history_of(self._store_answer("history", id)["history"])

    def cancel(self, id: str) -> str:  # noqa: A002 - the documented name
        """Cancels the store's run `id`, from any engine or process.

        A run that no engine drives is cancelled at once, and the values its
        waits took go back to their channels: returns "cancelled". A run
        another engine drives is stopped by that engine within a second:
        returns "cancelling" (``run_record(id).status`` becomes "cancelled").
        RunError for a run that has ended (code "run_ended") or is unknown
        ("not_found").
        """
        return self._store_answer("cancel", id)["status"]

    def retry(self, id: str) -> None:  # noqa: A002 - the documented name
        """Takes the failed or cancelled run `id` up again from its last
        committed state: the nodes it had left run (or wait) again on fresh
        attempts, and any worker may claim it, or ``resume()`` take it.
        RunError for a run that goes on or finished ("invalid_request") or
        is unknown ("not_found").
        """
        self._store_answer("retry", id)

    def purge(self, status: Union[str, Iterable[str]] = ("finished", "failed", "cancelled"),
              ended_before: Optional[float] = None) -> int:
        """Removes ended runs with their history and returns how many went:
        those of ``status`` (ended statuses) that ended before
        ``ended_before`` (seconds since the Unix epoch; None: every one). It
        works in small transactions, pausing between them, so that live runs
        commit meanwhile. ``Engine(store=..., retention=seconds)`` (or
        ``?retention=`` in the URL) does it in the background. ValueError for
        a status of runs that go on, or on an engine without a store.
        """
        options: Dict[str, Any] = {"status": [status] if isinstance(status, str) else list(status)}
        if ended_before is not None:
            options["ended_before"] = ended_before
        return self._store_answer("purge", json.dumps(options))["removed"]

    def remove_channel(self, name: str) -> None:
        """Removes the store's channel `name` and the values it holds.
        ValueError while a run that goes on waits on it; RunError (code
        "not_found") for an unknown channel."""
        self._store_answer("remove_channel", name)

    def channels(self) -> List[Dict[str, Any]]:
        """The store's channels by name, each ``{"name", "queued" (values it
        holds), "waiting_runs" (runs that go on with a node waiting on
        it)}``. ValueError on an engine without a store."""
        return self._store_answer("channels", "")["channels"]

    def signal(self, run_id: str, name: str, value: Any = None, *, key: Optional[str] = None) -> bool:
        """Sends `value` as the signal `name` to the run `run_id` only.

        A node of the run waits for it with ``flowloom.signal(name)``; a
        signal sent before that waits for the node. True; False when a
        signal with the same `key` came to the run before (this one is
        dropped: send a retried request's signal with one key, and it is
        delivered once). On a store, any engine of any process may signal any
        run of the store, which is woken wherever it is driven; in memory,
        only this engine's runs take signals, while they go on. RunError
        with code "not_found" for an unknown run, "run_ended" for one that
        has ended; TypeError for a value the json module cannot encode.
        """
        if not isinstance(run_id, str) or not isinstance(name, str):
            raise TypeError("a signal's run id and name are str")
        request = {"run": run_id, "name": name, "value": value}
        if key is not None:
            request["key"] = key
        return self._store_answer("signal", json.dumps(request))["delivered"]

    def _store_answer(self, what: str, text: str) -> Dict[str, Any]:
        answer = json.loads(_native.store_answer(self._core, what, text))
        if answer["ok"]:
            return answer
        if answer["code"] == "invalid_request" and what in ("runs", "channels", "purge", "remove_channel"):
            raise ValueError(answer["error"])
        raise error_for_code(answer["code"], answer["error"])

    def unfinished_runs(self) -> List[Dict[str, Any]]:
        """The store's runs that have not ended, by id: dicts with ``id``,
        ``status`` ("running", or "waiting" when all its nodes wait) and
        ``waiting_on`` (the channels its waiting nodes wait on). ValueError on
        an engine without a store."""
        return json.loads(_native.unfinished_runs(self._core))

    def resume(self, id: str, callback: Union[Callback, Graph], *,  # noqa: A002 - the documented name
               events: Optional[Iterable[str]] = None, max_buffered_events: Optional[int] = None,
               wait: Optional[float] = None, version: Optional[str] = None, any_version: bool = False) -> "Run":
        """Takes up the store's run `id` where its last commit left it, with
        `callback`, and returns its Run.

        Its options are those it was started with; ``events`` are the kinds
        this Run reports, ``max_buffered_events`` as ``start()`` takes it.
        Timers keep their times: one that passed while no process drove the
        run fires at once. The Run fails at once (a RunError) when the run
        has ended or is unknown, and with RunHeld when another engine that
        lives drives it. A run whose engine's process ended or died is free
        at once (on PostgreSQL: once its database session ended, within
        about 11 s of its machine vanishing); the lease (15 s, renewed while
        that engine lives) covers an engine whose end cannot be seen.
        With ``wait=seconds``, a run another engine holds is waited for (it
        detaches, stops, or its engine goes) up to that long before the Run
        fails with RunHeld; RuntimeError on an event loop that runs async
        callbacks, where that wait would block it.
        With ``version``, a run started with another version fails at once
        (RunError, code "invalid_request") unless ``any_version``; a Graph
        refuses the same way a run that has a node it lacks. Either refusal
        leaves the run as it was, for a graph that has them.
        """
        if not isinstance(callback, Graph):
            _check_callback(callback)
        if wait is not None and on_callback_loop():
            raise RuntimeError("resume(wait=...) would block the event loop that runs async callbacks")
        request: Dict[str, Any] = {"id": id, "any_version": any_version}
        if version is not None:
            request["version"] = version
        if isinstance(callback, Graph):
            request["nodes"] = list(callback.nodes)
        if events is not None:
            request["events"] = [events] if isinstance(events, str) else list(events)
        if max_buffered_events is not None:
            request["max_buffered_events"] = max_buffered_events
        give_up = None if wait is None else time.monotonic() + max(wait, 0.0)
        pause = 0.01
        while True:
            run = Run(_native.resume(self._core, json.dumps(request), callback, *_value_hooks(callback)), id)
            outcome = run._native.wait(0) if run.done() else None
            if outcome is None or outcome[0] == "ok" or outcome[-1] != "run_held":
                return run
            left = None if give_up is None else give_up - time.monotonic()
            if left is None or left <= 0:
                try:
                    record = self.run_record(id)
                    run._held_by = (record.owner, record.lease_left)
                except ValueError:
                    pass
                return run
            time.sleep(min(pause, left))
            pause = min(pause * 2, 0.2)

    def wait(self, wait: Wait, timeout: Optional[float] = None) -> Dict[str, Any]:
        """Blocks until `wait` ends and returns its event as a dict.

        The interpreter lock is released meanwhile, and Ctrl-C stops the
        wait. Raises TimeoutError when `timeout` seconds pass first, having
        taken nothing, and RuntimeError on an event loop that runs async
        callbacks (``await engine.wait_async(...)`` there).
        """
        if on_callback_loop():
            raise RuntimeError("engine.wait() would block the event loop that runs async callbacks: "
                               "await engine.wait_async(...)")
        run = self._start_wait(wait)
        try:
            return _event_of(run, timeout)
        except TimeoutError:
            run.cancel()
            try:  # the wait may have ended just before the cancel
                return _event_of(run, None)
            except RunCancelled:
                raise TimeoutError(f"the wait still went on after {timeout} s") from None

    async def wait_async(self, wait: Wait) -> Dict[str, Any]:
        """Waits for `wait` without blocking the event loop; returns its event.

        Cancelling the awaiting task abandons the wait, which then takes
        nothing.
        """
        run = self._start_wait(wait)
        try:
            return (await run)["event"]
        except (RunCancelled, DeadlineExceeded):
            raise
        except RunError as error:
            raise ValueError(str(error)) from None

    def _start_wait(self, wait: Wait) -> "Run":
        if not isinstance(wait, Wait):
            raise TypeError(f"wait() needs a wait (channel(), timer(), any_of() or all_of()), not {wait!r}")
        request = suspend(wait)

        def waiter(node: str, arg: Any, state: Dict[str, Any]) -> Any:
            if isinstance(arg, Resumed):
                return {"update": {"event": arg.event}}
            return request

        return self.start("wait", "wait", {}, waiter)


def _event_of(run: "Run", timeout: Optional[float]) -> Dict[str, Any]:
    """The event of a wait's run; a wait that cannot start (an unknown channel) raises ValueError."""
    try:
        return run.result(timeout)["event"]
    except RunCancelled:
        raise
    except RunError as error:
        raise ValueError(str(error)) from None


def _run_request(entry: str, finish: str, state: Optional[Mapping[str, Any]], *, input: Any,  # noqa: A002
                 locks: Optional[Mapping[str, Iterable[str]]], deadline: Optional[float],
                 max_steps: Optional[int], max_concurrency: Optional[int],
                 retry: Optional[Mapping[str, Mapping[str, Any]]], reducers: Optional[Mapping[str, str]],
                 events: Optional[Iterable[str]], id: Optional[str],  # noqa: A002
                 max_buffered_events: Optional[int] = None, version: Optional[str] = None) -> Dict[str, Any]:
    """The request of a new run, its id made when `id` is None; options left None are left out."""
    if state is None:
        state = {}
    if not isinstance(state, Mapping):
        raise TypeError(f"the state must be a mapping of field names to values, not {type(state).__name__}")
    request: Dict[str, Any] = {"id": uuid.uuid4().hex if id is None else id, "entry": entry, "finish": finish,
                               "state": dict(state), "input": input}
    options = {
        "locks": locks and {node: list(fields) for node, fields in locks.items()},
        "deadline": deadline,
        "max_steps": max_steps,
        "max_concurrency": max_concurrency,
        "retry": retry,
        "reducers": reducers,
        "events": None if events is None else ([events] if isinstance(events, str) else list(events)),
        "max_buffered_events": max_buffered_events,
        "version": version,
    }
    request.update((key, value) for key, value in options.items() if value is not None)
    return request


def _value_hooks(callback: Any) -> Tuple[Any, ...]:
    """What the native part needs beside a run's callback: the package's value
    types, and where its async callbacks run (see _async)."""
    async_nodes = async_nodes_of(callback)
    submit, inbox = runner_for_this_caller(async_nodes is not None)
    return (Resumed, Suspend, DELETE, Join, Fatal), submit, inbox, async_nodes


def _check_callback(callback: Any) -> None:
    if not callable(callback):
        raise TypeError(f"the callback must be callable, not {callback!r}")


_DETACH_IN_OWN_CALLBACK = ("a run's callback cannot detach its own run (the callback's own step would be lost): "
                           "detach it from outside its callbacks")


class Run:
    """A started run. It goes on while the host does.

    - ``result(timeout=None)`` waits for the final state.
    - ``cancel()`` ends it: no callback starts afterwards, waits take nothing.
    - ``with engine.start(...) as run:`` cancels the run when the block is
      left, and waits until none of its plain callbacks runs (the tasks of
      its async callbacks are cancelled).
    - ``await run`` waits without a thread; cancelling the awaiting task
      cancels the run.
    - ``events()`` reads what the run does, with ``for`` or ``async for``.

    Dropping a Run does not stop its run.
    """

    def __init__(self, native: Any, run_id: str) -> None:
        self._native = native
        self._id = run_id
        # The holder and its lease's seconds left, read when a resume was
        # refused because another engine holds the run.
        self._held_by: Tuple[Optional[str], Optional[float]] = (None, None)

    @property
    def id(self) -> str:
        """The run's id."""
        return self._id

    def __repr__(self) -> str:
        return f"<flowloom.Run {self._id} {'done' if self.done() else 'going on'}>"

    def done(self) -> bool:
        """True once the run has ended."""
        return self._native.done()

    def cancel(self) -> None:
        """Cancels the run (no effect once it has ended); returns at once."""
        self._native.cancel()

    def detach(self) -> None:
        """Stops driving a durable run in this process and leaves it in its
        store as last committed, for any engine to ``resume()``. Blocks until
        the run here has ended (its ``result()`` then raises RunError "run
        detached: ..."). ValueError for a run without a store, and from the
        run's own callbacks, plain or async (the run stays attached)."""
        call = current_call()
        if call is not None and call.run_identity == self._native.identity():
            raise ValueError(_DETACH_IN_OWN_CALLBACK)
        self._native.detach()

    def result(self, timeout: Optional[float] = None) -> Dict[str, Any]:
        """The final state, field → value, keys in ascending order.

        Raises the run's error (a RunError), or TimeoutError when `timeout`
        seconds pass first (the run goes on). Ctrl-C cancels the run and
        raises KeyboardInterrupt. On the thread of an event loop that runs
        async callbacks, where waiting would stop the very tasks waited for,
        it raises RuntimeError unless `timeout` is 0: ``await run`` there.
        """
        if timeout != 0 and not self._native.done() and on_callback_loop():
            raise RuntimeError("run.result() would block the event loop that runs async callbacks: await the run")
        try:
            outcome = self._native.wait(timeout)
        except BaseException:
            self._native.cancel()
            raise
        if outcome is None:
            raise TimeoutError(f"run {self._id} still goes on after {timeout} s")
        return self._settle(outcome)

    def _settle(self, outcome: Tuple) -> Dict[str, Any]:
        if outcome[0] == "ok":
            return outcome[1]
        _, message, node, cause, code = outcome
        if node is not None:
            raise NodeFailed(message, node, code=code) from cause
        if code == "run_held":
            owner, lease_left = self._held_by
            raise RunHeld(message, owner=owner, lease_left=lease_left)
        raise error_for_code(code, message)

    def events(self) -> RunEvents:
        """The run's events, in sequence order, ending with ``run_finished``.

        None is lost: they wait in the run until read (or the run is left
        through ``with``). Ctrl-C while ``for`` waits cancels the run.
        """
        return RunEvents(self._native)

    def __enter__(self) -> "Run":
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self._native.release()

    def __await__(self):
        if not self._native.done():
            ended = _core_future(self._native.add_done_callback)
            try:
                yield from ended
            except asyncio.CancelledError:
                self._native.cancel()
                raise
        return self.result(timeout=0)


class Worker:
    """Drives a store's runs with one callback, from ``Engine.serve()``.

    - ``stop(hand_back=True)`` stops claiming runs and hands those it drives
      back to the store, for any worker to claim at once;
      ``stop(hand_back=False)`` lets them run to their ends first. Either
      way it returns once this worker drives no run; later calls return at
      once.
    - ``with engine.serve(callback) as worker:`` stops it (handing its runs
      back) when the block is left.

    Dropping a Worker stops it. One its own callback refers to serves until
    stopped.
    """

    def __init__(self, native: Any) -> None:
        self._native = native
        self._stopped_error: Optional[str] = None

    def stop(self, hand_back: bool = True) -> None:
        """Stops the worker; see the class. Other threads run Python while it
        waits. RuntimeError in a child of fork() for its parent's worker.

        Called from a callback of one of the worker's runs, or on the thread of
        the event loop that runs async callbacks, it returns once the worker
        claims no more runs, without waiting for its runs (that would wait
        for the calling callback): they end, or go back to the store, on
        their own, and a later ``stop()`` from elsewhere waits for them."""
        finished, error = self._native.stop(hand_back=hand_back, without_waiting=on_callback_loop())
        if error is not None:
            self._stopped_error = error
        if finished:
            _serving.discard(self)

    @property
    def last_error(self) -> Optional[str]:
        """Why the worker's latest attempt to claim runs failed (a claim
        that keeps failing is also logged once a second, see
        ``flowloom.enable_logging()``), or None once one succeeds."""
        error = self._native.last_error()
        return error if error is not None else self._stopped_error

    def __enter__(self) -> "Worker":
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.stop()
