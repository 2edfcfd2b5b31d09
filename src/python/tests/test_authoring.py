"""What graph authors write: joins, a node's context, timeouts, Fatal, strict results."""
import asyncio
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import flowloom
from support import hang_bound

# Drives a durable order to its join and kills itself in the callback of
# the last reservation; every callback's context goes to the log file
# (argv[2]) first, one JSON line each.
CRASHING_ORDER = """
import json, os, signal, sys, time, flowloom

def logged(node, arg, state):
    with open(sys.argv[2], "a") as log:
        context = flowloom.context()
        log.write(json.dumps({"node": node, "arg": arg if not isinstance(arg, list) else sorted(arg),
                              "step": context.step, "rerun": context.rerun, "pid": os.getpid()}) + "\\n")
    if node == "fan":
        return {"sends": [("reserve", i) for i in range(3)]}
    if node == "reserve":
        if arg == 2:
            # Once the first two reservations' steps are committed, so that
            # only this one runs again.
            while sum(entry.node == "reserve" for entry in engine.history("order-1")) < 2:
                time.sleep(0.002)
            os.kill(os.getpid(), signal.SIGKILL)
        return {"sends": [flowloom.join("pay", key="reserved", count=3, arg=arg)]}
    return {"update": {"paid": sorted(arg)}}

engine = flowloom.Engine(store=sys.argv[1])
engine.start("fan", "pay", {}, logged, id="order-1", max_concurrency=1).result(60)
"""


def joined_graph(calls):
    """fan → 100 reserve → one pay, joined; `calls` gets pay's arguments."""
    def callback(node, arg, state):
        if node == "fan":
            return {"sends": [("reserve", i) for i in range(100)]}
        if node == "reserve":
            return {"sends": [flowloom.join("pay", key="reserved", count=100, arg=arg)]}
        calls.append(arg)
        return {"update": {"paid": len(arg)}}
    return callback


class JoinTest(unittest.TestCase):
    def test_a_join_runs_its_node_once_with_every_argument(self):
        engine = flowloom.Engine()
        for cap in (1, None):
            with self.subTest(max_concurrency=cap):
                calls = []
                run = engine.start("fan", "pay", {}, joined_graph(calls), max_concurrency=cap)
                self.assertEqual(run.result(hang_bound()), {"paid": 100})
                self.assertEqual(len(calls), 1)
                self.assertEqual(sorted(calls[0]), list(range(100)))
                if cap == 1:  # one callback at a time: arrival order is send order
                    self.assertEqual(calls[0], list(range(100)))

    def test_a_short_join_and_sends_that_disagree_fail_the_run(self):
        engine = flowloom.Engine()

        def short(node, arg, state):
            if node == "a":
                return {"sends": [flowloom.join("b", key="k", count=3, arg=1), flowloom.join("b", key="k", count=3)]}
            return None
        with self.assertRaises(flowloom.JoinIncomplete) as raised:
            engine.start("a", "z", {}, short).result(hang_bound())
        self.assertEqual(str(raised.exception), "join `k` of `b` got 2 of 3")
        self.assertEqual(raised.exception.code, "join_incomplete")

        def disagreeing(node, arg, state):
            return {"sends": [flowloom.join("b", key="k", count=3), flowloom.join("c", key="k", count=3)]}
        with self.assertRaisesRegex(flowloom.NodeFailed,
                                    "^join `k` is of `b` with count 3: a send to it names `c` with count 3$"):
            engine.start("a", "z", {}, disagreeing, retry={"*": {"attempts": 3, "initial": 0}}).result(hang_bound())

        for bad, error in (({"node": "b", "key": "", "count": 1}, TypeError),
                           ({"node": "b", "key": "k", "count": 0}, ValueError),
                           ({"node": "b", "key": "k", "count": True}, ValueError),
                           ({"node": 1, "key": "k", "count": 1}, TypeError)):
            with self.subTest(bad=bad):
                node = bad.pop("node")
                with self.assertRaises(error):
                    flowloom.join(node, **bad)

    def test_a_graph_checks_the_node_a_join_sends_to(self):
        graph = flowloom.Graph()
        graph.add("a", lambda arg, state: {"sends": [flowloom.join("nowhere", key="k", count=1)]})
        with self.assertRaisesRegex(flowloom.NodeFailed, "node `a` sends to unknown node `nowhere`"):
            flowloom.Engine().start("a", "a", {}, graph).result(hang_bound())


class DurableJoinTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="flowloom-authoring-")
        self.url = "sqlite:///" + os.path.join(self.folder, "runs.db")
        self.log = os.path.join(self.folder, "contexts.jsonl")

    def tearDown(self):
        shutil.rmtree(self.folder)

    def test_a_join_survives_a_crash_and_the_step_run_again_keeps_its_id(self):
        crashed = subprocess.run([sys.executable, "-c", CRASHING_ORDER, self.url, self.log], timeout=hang_bound(),
                                 capture_output=True)
        self.assertEqual(crashed.returncode, -9, crashed.stderr)
        with open(self.log) as log:
            before = [json.loads(line) for line in log]
        self.assertEqual([entry["node"] for entry in before], ["fan", "reserve", "reserve", "reserve"])

        engine = flowloom.Engine(store=self.url)
        payments = []

        def resumed(node, arg, state):
            context = flowloom.context()
            if node == "reserve":
                after.append({"arg": arg, "step": context.step, "rerun": context.rerun})
                return {"sends": [flowloom.join("pay", key="reserved", count=3, arg=arg)]}
            payments.append(sorted(arg))
            return {"update": {"paid": sorted(arg)}}
        after = []
        self.assertEqual(engine.resume("order-1", resumed).result(hang_bound()), {"paid": [0, 1, 2]})
        self.assertEqual(payments, [[0, 1, 2]])
        # The killed reservation ran again as the same step, told it may have
        # run before; the others, committed, did not run again.
        crashed_step = before[-1]["step"]
        self.assertEqual(after, [{"arg": 2, "step": crashed_step, "rerun": True}])
        self.assertFalse(before[-1]["rerun"])


class ContextTest(unittest.TestCase):
    def test_a_callback_knows_its_run_step_attempt_and_execution(self):
        contexts = []

        def callback(node, arg, state):
            context = flowloom.context()
            contexts.append(context)
            if node == "a":
                return {"sends": ["b"]}
            if context.attempt == 1:
                raise ConnectionError("try again")
            return None

        async def async_callback(node, arg, state):
            await asyncio.sleep(0)
            return callback(node, arg, state)

        for each in (callback, async_callback):
            with self.subTest(callback=each.__name__):
                contexts.clear()
                flowloom.Engine().start("a", "b", {}, each, id="order-9",
                                        retry={"b": {"attempts": 2, "initial": 0}}).result(hang_bound())
                a, b1, b2 = contexts
                self.assertEqual({c.run for c in contexts}, {"order-9"})
                self.assertEqual([c.node for c in contexts], ["a", "b", "b"])
                self.assertEqual([c.attempt for c in contexts], [1, 1, 2])
                self.assertEqual(b1.step, b2.step)
                self.assertNotEqual(a.step, b1.step)
                self.assertEqual(len({c.execution for c in contexts}), 3)
                self.assertFalse(any(c.rerun for c in contexts))
        with self.assertRaisesRegex(RuntimeError, "outside a node callback"):
            flowloom.context()

    def test_node_events_pair_by_execution(self):
        def callback(node, arg, state):
            return {"sends": [("b", i) for i in range(5)]} if node == "a" else None
        run = flowloom.Engine().start("a", "z", {}, callback, events=["nodes"])
        started, finished = {}, {}
        for event in run.events():
            if event["kind"] == "node_started":
                started[event["execution"]] = event["node"]
            elif event["kind"] == "node_finished":
                finished[event["execution"]] = event["node"]
        self.assertEqual(len(started), 6)
        self.assertEqual(started, finished)


# Another process of the store's: signals the run argv[2] and prints
# whether the signal was delivered.
SIGNALLER = """
import sys, flowloom
print(flowloom.Engine(store=sys.argv[1]).signal(sys.argv[2], "approval", {"by": "dana"}, key=sys.argv[3]))
"""


def approval(node, arg, state):
    """Waits for the run's approval signal (or two of them, for "both"), then records what came."""
    if isinstance(arg, flowloom.Resumed):
        return {"update": {node: arg.event}}
    if node == "both":
        return flowloom.suspend(flowloom.all_of(flowloom.signal("approval"), flowloom.signal("budget")))
    return flowloom.suspend(flowloom.signal("approval"))


class SignalTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="flowloom-signals-")

    def tearDown(self):
        shutil.rmtree(self.folder)

    def engines(self):
        """An engine in memory, and one on a store."""
        return (("memory", flowloom.Engine()),
                ("store", flowloom.Engine(store="sqlite:///" + os.path.join(self.folder, "runs.db"))))

    def wait_until_waiting(self, run):
        until = time.monotonic() + hang_bound()
        for event in run.events():
            if event["kind"] == "node_suspended":
                return
            self.assertLess(time.monotonic(), until)

    def test_a_signal_goes_to_its_run_only_before_or_after_the_wait_and_once_per_key(self):
        for kind, engine in self.engines():
            with self.subTest(engine=kind):
                # Sent at once (before the wait, mostly): kept for the run; a
                # second signal with the same key is dropped; all_of takes
                # both signals at once and names them in its event's list.
                both = engine.start("both", "both", {}, approval, id=f"both-{kind}")
                other = engine.start("ask", "ask", {}, approval, id=f"other-{kind}", events=["nodes"])
                self.assertTrue(engine.signal(f"both-{kind}", "approval", {"by": "ana"}, key="k1"))
                self.assertFalse(engine.signal(f"both-{kind}", "approval", {"by": "bo"}, key="k1"))
                self.assertTrue(engine.signal(f"both-{kind}", "budget", 300))
                self.assertEqual(both.result(hang_bound())["both"]["value"],
                                 [{"signal": "approval", "value": {"by": "ana"}}, {"signal": "budget", "value": 300}])
                # The run beside it heard nothing of them; a signal after its wait wakes it.
                self.wait_until_waiting(other)
                self.assertFalse(other.done())
                self.assertTrue(engine.signal(f"other-{kind}", "approval", 2))
                self.assertEqual(other.result(hang_bound()),
                                 {"ask": {"condition": "signal", "name": "approval", "value": 2}})
                # A retried signal whose key came before says so, also once
                # its run has ended; ended and unknown runs refuse others.
                self.assertFalse(engine.signal(f"both-{kind}", "approval", {"by": "bo"}, key="k1"))
                for run_id, code in ((f"both-{kind}", "run_ended"), ("nobody", "not_found")):
                    with self.assertRaises(flowloom.RunError) as refused:
                        engine.signal(run_id, "approval", 1)
                    self.assertEqual(refused.exception.code, code, run_id)

    def test_a_signal_from_another_process_wakes_a_durable_run_and_goes_with_it(self):
        url = "sqlite:///" + os.path.join(self.folder, "runs.db")
        engine = flowloom.Engine(store=url)
        run = engine.start("both", "both", {}, approval, id="order-5")
        until = time.monotonic() + hang_bound()
        while engine.run_record("order-5").status != "waiting":  # its suspension is committed
            self.assertLess(time.monotonic(), until)
            time.sleep(0.005)
        self.assertEqual(engine.run_record("order-5").waiting_on,
                         [{"node": "both", "channels": [], "signals": ["approval", "budget"], "due": None}])
        self.assertEqual(engine.unfinished_runs(),
                         [{"id": "order-5", "status": "waiting", "waiting_on": ["signal:approval", "signal:budget"]}])
        for delivered in ("True", "False"):  # the second time, the same key: dropped
            sent = subprocess.run([sys.executable, "-c", SIGNALLER, url, "order-5", "once"], capture_output=True,
                                  text=True, timeout=hang_bound())
            self.assertEqual(sent.stdout.strip(), delivered, sent.stderr)
        engine.signal("order-5", "budget", 300)
        self.assertEqual(run.result(hang_bound())["both"]["value"],
                         [{"signal": "approval", "value": {"by": "dana"}}, {"signal": "budget", "value": 300}])
        # A signal nobody took stays with its run until the run is purged.
        kept = engine.start("ask", "z", {}, lambda node, arg, state: None, id="order-6")
        kept.result(hang_bound())
        engine.start("ask", "ask", {}, approval, id="order-7")
        engine.signal("order-7", "approval", 1)
        engine.signal("order-7", "approval", 2)
        database = os.path.join(self.folder, "runs.db")

        def signal_values():
            with sqlite3.connect(database) as connection:
                return connection.execute("SELECT count(*) FROM channel_values").fetchone()[0]
        until = time.monotonic() + hang_bound()
        while engine.run_record("order-7").status != "finished":
            self.assertLess(time.monotonic(), until)
            time.sleep(0.005)
        self.assertEqual(signal_values(), 1)
        self.assertEqual(engine.channels(), [])
        self.assertEqual(engine.purge(), 3)
        self.assertEqual(signal_values(), 0)


class FailureTest(unittest.TestCase):
    def test_a_call_past_its_timeout_fails_and_is_retried(self):
        cancelled = threading.Event()
        release = threading.Event()

        def sync_callback(node, arg, state):
            if flowloom.context().attempt == 1:
                release.wait(hang_bound())
                return {"update": {"late": True}}
            return {"update": {"quick": True}}

        async def async_callback(node, arg, state):
            if flowloom.context().attempt == 1:
                try:
                    await asyncio.sleep(hang_bound())
                except asyncio.CancelledError:
                    cancelled.set()
                    raise
            return {"update": {"quick": True}}

        engine = flowloom.Engine()
        for callback in (sync_callback, async_callback):
            with self.subTest(callback=callback.__name__):
                run = engine.start("slow", "slow", {}, callback, events=["nodes"],
                                   retry={"slow": {"attempts": 2, "initial": 0, "timeout": 0.05}})
                self.assertEqual(run.result(hang_bound()), {"quick": True})
                failed = [event for event in run.events() if event["kind"] == "node_failed"]
                self.assertEqual([event["error"] for event in failed], ["node `slow` timed out after 0.05 s"])
        release.set()
        self.assertTrue(cancelled.wait(hang_bound()), "the async callback's task was not cancelled")
        with self.assertRaisesRegex(flowloom.NodeFailed, r"^node `slow` timed out after 0\.05 s$"):
            engine.start("slow", "slow", {}, async_callback,
                         retry={"slow": {"attempts": 1, "timeout": 0.05}}).result(hang_bound())

    def test_fatal_fails_the_node_whatever_attempts_are_left(self):
        calls = []

        def pay(node, arg, state):
            calls.append(node)
            raise flowloom.Fatal("card declined")
        with self.assertRaisesRegex(flowloom.NodeFailed, "card declined") as raised:
            flowloom.Engine().start("pay", "pay", {}, pay,
                                    retry={"*": {"attempts": 5, "initial": 0}}).result(hang_bound())
        self.assertEqual(calls, ["pay"])
        self.assertIsInstance(raised.exception.__cause__, flowloom.Fatal)

    def test_a_result_with_another_key_fails_its_node(self):
        engine = flowloom.Engine()
        for result, key in (({"updates": {"x": 1}}, "updates"), ({"update": {}, "send": ["b"]}, "send"),
                            ({"sends": [], 3: None}, "3")):
            with self.subTest(key=key):
                with self.assertRaises(flowloom.NodeFailed) as raised:
                    engine.start("a", "a", {}, lambda node, arg, state, result=result: result).result(hang_bound())
                self.assertIn(f'the result has the key `{key}`: a result\'s keys are "update" and "sends"',
                              str(raised.exception))
        # The lower level keeps its decoding: other keys are ignored.
        core = flowloom.Engine().core
        self.assertEqual(core.run_graph_py("a", "a", {}, lambda node, arg, state: {"update": {}, "sends": [],
                                                                                   "updates": 1}), {})


if __name__ == "__main__":
    unittest.main()
