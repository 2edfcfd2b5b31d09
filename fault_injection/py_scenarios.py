"""Scenarios for the fault-injection sweep, through the Python module.

Usage: py_scenarios.py <engine_life|run|publish_wait|streams|nested_wait|run_handle>

The same scenarios as c_scenarios.c, written against PyTarnEngine, and
run_handle against the flowloom package. The shim
(shim.c, preloaded) is armed right before the first call into the module and
disarmed before the checks; everything the scenario needs is built before.
A failed allocation anywhere in between, also in the interpreter, surfaces as
an exception: MemoryError, or the module's ValueError or fault exception,
each a clean error. Prints the same lines as the C scenarios:
  outcome: ok | outcome: error: <exception> | outcome: wrong: <what>
  injected: yes|no
"""
import ctypes
import sys

import flowloom
from flowloom_tarn_core import PyTarnEngine

_process = ctypes.CDLL(None)
_arm = getattr(_process, "flowloom_fault_arm", None)
_disarm = getattr(_process, "flowloom_fault_disarm", None)
_injected = getattr(_process, "flowloom_fault_injected", None)


class Wrong(Exception):
    """A wrong result or a lost value."""


def arm():
    if _arm is not None:
        _arm()


def warm_up():
    """Builds the worker pools while memory is there.

    A thread started while memory is exhausted can die in the C library's
    allocation of its thread-local storage for a module loaded with dlopen
    (the C++ runtime, under Python), before any code of the module runs:
    the sweep covers what the module does, on threads it has.
    """
    PyTarnEngine().run_graph_py("a", "a", {}, lambda node, arg, state: {"sends": []})


def disarm():
    if _disarm is not None:
        _disarm()


def engine_life():
    request = {"conditions": [{"kind": "channel", "channel": "c", "min": 2}]}
    arm()
    engine = PyTarnEngine()
    engine.add_async_channel("c")
    engine.publish_obj("c", 1)
    engine.publish_obj("c", 2)
    event = engine.wait_all_of_obj(request)
    del engine
    disarm()
    if event.get("value") != [1, 2]:
        raise Wrong("the wait took other values than [1, 2]: %r" % (event,))


def run():
    sends = {"sends": [{"node": "w", "arg": 0}, {"node": "w", "arg": 1}, {"node": "w", "arg": 2},
                       {"node": "join", "arg": None}]}
    suspend = {"suspend": {"kind": "condition",
                           "condition": {"kind": "channel", "channel": "done", "min": 3}}}
    joined = {"update": {"joined": "true"}, "sends": []}

    def callback(node, arg, state):
        if node == "start":
            return sends
        if node == "w":
            engine.publish_obj("done", arg)
            return {"update": {"count": str(int(state.get("count", "0")) + 1)}, "sends": []}
        if node == "join":
            return joined if isinstance(arg, dict) and "__fl_resume_event__" in arg else suspend
        return {"sends": []}

    arm()
    engine = PyTarnEngine()
    engine.add_async_channel("done")
    final = engine.run_graph_py("start", "none", {}, callback, None, {"w": ["count"]})
    disarm()
    if final.get("count") != "3" or final.get("joined") != "true":
        raise Wrong("the run ended with another state than count 3, joined: %r" % (final,))


def publish_wait():
    request = {"conditions": [{"kind": "channel", "channel": "ch", "min": 3}]}
    published = []
    arm()
    engine = PyTarnEngine()
    try:
        engine.add_async_channel("ch")
        for value in (1, 2, 3):
            engine.publish_obj("ch", value)
            published.append(value)
        event = engine.wait_all_of_obj(request)
    except BaseException:
        disarm()
        # Nothing taken: whatever was published must still be queued, in order.
        if published:
            rest = engine.wait_channel("ch", len(published))
            value = rest["value"] if len(published) > 1 else [rest["value"]]
            if value != published:
                raise Wrong("published values were lost: %r, expected %r" % (value, published))
        raise
    disarm()
    if event.get("value") != [1, 2, 3]:
        raise Wrong("the wait took other values than [1, 2, 3]: %r" % (event,))


def streams():
    arm()
    engine = PyTarnEngine()
    engine.add_custom_output_stream("s")
    engine.start_stream("custom")
    engine.send_custom_stream_event_obj("s", {"n": 1})
    engine.send_custom_stream_event_obj("s", {"n": 2})
    first = engine.receive_stream_obj("s")
    second = engine.receive_stream_obj("s")
    engine.close_all_streams()
    disarm()
    if (first, second) != ({"n": 1}, {"n": 2}):
        raise Wrong("stream events came out of order or changed: %r" % ((first, second),))


def nested_wait():
    sends = {"sends": [{"node": "waiter", "arg": None}, {"node": "publisher", "arg": None}]}
    waiter_request = {"conditions": [{"kind": "channel", "channel": "nested", "min": 1},
                                     {"kind": "timer", "seconds": 1}]}

    def callback(node, arg, state):
        if node == "start":
            return sends
        if node == "publisher":
            engine.publish_obj("nested", 7)
            return {"sends": []}
        if node == "waiter":
            # The timer ends the wait when the run failed before its publisher
            # ran: nothing else would publish then.
            event = engine.wait_any_of_obj(waiter_request)
            return {"update": {"got": str(event.get("value"))}, "sends": []}
        return {"sends": []}

    arm()
    engine = PyTarnEngine()
    engine.add_async_channel("nested")
    final = engine.run_graph_py("start", "none", {}, callback)
    disarm()
    if final.get("got") != "7":
        raise Wrong("the nested wait did not get the value: %r" % (final,))


def run_handle():
    """A fan-out joined on a channel through flowloom, with options and events, left through with."""

    def callback(node, arg, state):
        if node == "start":
            return {"sends": [("w", 0), ("w", 1), ("w", 2), ("join", None)]}
        if node == "w":
            engine.publish("done", arg)
            flowloom.emit(arg)
            return {"update": {"count": 1}}
        if isinstance(arg, flowloom.Resumed):
            return {"update": {"joined": True}}
        return flowloom.suspend(flowloom.channel("done", min=3))

    arm()
    engine = flowloom.Engine()
    engine.add_channel("done")
    with engine.start("start", "none", {}, callback, reducers={"count": "add"}, max_concurrency=2, deadline=60,
                      events=["nodes", "updates", "custom"]) as handle:
        final = handle.result()
        kinds = [event["kind"] for event in handle.events()]
    disarm()
    if final != {"count": 3, "joined": True}:
        raise Wrong("the run ended with another state than count 3, joined: %r" % (final,))
    if kinds.count("run_finished") > 1 or kinds.count("custom") > 3:
        raise Wrong("the run's events repeat: %r" % (kinds,))


SCENARIOS = {f.__name__: f for f in (engine_life, run, publish_wait, streams, nested_wait, run_handle)}


def main():
    if len(sys.argv) != 2 or sys.argv[1] not in SCENARIOS:
        print("usage: py_scenarios.py <%s>" % "|".join(SCENARIOS), file=sys.stderr)
        return 2
    status = 0
    warm_up()
    try:
        SCENARIOS[sys.argv[1]]()
        outcome = "ok"
    except Wrong as wrong:
        disarm()
        outcome, status = "wrong: %s" % wrong, 3
    except BaseException as error:  # MemoryError, ValueError, the module's fault exception
        disarm()
        outcome = "error: %s: %s" % (type(error).__name__, error)
    print("outcome: %s" % outcome)
    print("injected: %s" % ("yes" if _injected is not None and _injected() else "no"))
    sys.stdout.flush()
    return status


if __name__ == "__main__":
    sys.exit(main())
