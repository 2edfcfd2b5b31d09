"""The flowloom package: Python values, run options, cancel, with-blocks and await."""
import asyncio
import gc
import logging
import os
import threading
import time
import unittest
import weakref

import flowloom
import flowloom_tarn_core
from support import fan_out, hang_bound


class ValuesTest(unittest.TestCase):
    def setUp(self):
        self.engine = flowloom.Engine()

    def test_callbacks_speak_python_values(self):
        seen = {}

        def callback(node, arg, state):
            if node == "a":
                seen["a"] = (arg, dict(state))
                return {"update": {"items": state["items"] + [3], "draft": flowloom.DELETE, "meta": {"k": 1.5}},
                        "sends": [("b", {"x": [1, None]}), "c"]}
            if node == "b":
                seen["b"] = (arg, dict(state))
                return None  # nothing to update, nothing to send
            return {"update": {"c": True}}

        state = self.engine.start("a", "none", {"items": [1, 2], "draft": "x"}, callback, input={"go": 1}).result(
            hang_bound())
        self.assertEqual(seen["a"], ({"go": 1}, {"draft": "x", "items": [1, 2]}))
        self.assertEqual(seen["b"][0], {"x": [1, None]})
        self.assertEqual(seen["b"][1]["meta"], {"k": 1.5})
        self.assertEqual(state, {"c": True, "items": [1, 2, 3], "meta": {"k": 1.5}})
        self.assertEqual(list(state), sorted(state))

    def test_none_is_a_value_and_only_delete_removes(self):
        # None is stored as a value and reduced like one; DELETE removes the
        # field, also under a reducer; `add` of None fails its node by field.
        cases = [
            ("plain", {}, {"f": 1}, {"f": None}, {"f": None}),
            ("append", {"f": "append"}, {"f": [1]}, {"f": None}, {"f": [1, None]}),
            ("merge", {"f": "merge"}, {"f": {"a": 1}}, {"f": flowloom.DELETE}, {}),
            ("plain delete", {}, {"f": 1, "g": 2}, {"f": flowloom.DELETE}, {"g": 2}),
        ]
        for name, reducers, initial, update, expected in cases:
            with self.subTest(name):
                state = self.engine.start("a", "a", initial, lambda node, arg, state: {"update": update},
                                          reducers=reducers).result(hang_bound())
                self.assertEqual(state, expected)
        with self.assertRaisesRegex(flowloom.RunError, "^reducer `add` of field `total` needs a number"):
            self.engine.start("a", "a", {"total": 3}, lambda node, arg, state: {"update": {"total": None}},
                              reducers={"total": "add"}).result(hang_bound())

    def test_a_key_with_a_lone_surrogate_is_named_as_such(self):
        with self.assertRaisesRegex(flowloom.NodeFailed, "a key is a str that is not valid UTF-8"):
            self.engine.start("a", "a", {}, lambda node, arg, state: {"update": {"\ud800": 1}}).result(hang_bound())

    def test_every_kind_of_value_round_trips(self):
        values = {"ascii": "plain", "accents": "h\u00e9llo \u2603", "escaped": 'a"b\\c\n', "empty": "",
                  "zero": 0, "negative": -12, "long": 10 ** 17, "huge": 2 ** 70, "leading": -0.5, "float": 1.5,
                  "yes": True, "no": False, "list": [1, "2", [3]], "object": {"k": {"v": None}}}
        seen = {}

        def callback(node, arg, state):
            seen.update(state)
            return {"update": {"copy": state}}

        state = self.engine.start("a", "a", values, callback).result(hang_bound())
        self.assertEqual(seen, values)
        self.assertEqual(state, dict(values, copy=values))
        # The engine's numbers are 64-bit integers or doubles: a bigger
        # integer of the initial state arrives as the nearest double.
        self.assertIs(type(seen["huge"]), float)
        self.assertIs(type(seen["long"]), int)

    def test_bad_results_fail_their_node_by_name(self):
        cases = [
            ({"update": {"f": {1, 2}}}, "invalid result from node `n`: the value of field `f` cannot be encoded as JSON: "
                                        "TypeError: Object of type set is not JSON serializable", TypeError),
            ({"update": [1]}, "invalid result from node `n`: \"update\" must be a dict of field names to values", None),
            ({"sends": [("m", 1, 2)]}, "invalid result from node `n`: each send must be a (node, arg) pair, a node name or a flowloom.join(...)",
             None),
            (42, "invalid result from node `n`: a callback returns None, a dict with \"update\" and \"sends\", "
                 "or flowloom.suspend(...)", None),
        ]
        for result, message, cause in cases:
            with self.subTest(result=result):
                run = self.engine.start("n", "n", {}, lambda node, arg, state, r=result: r)
                with self.assertRaises(flowloom.NodeFailed) as caught:
                    run.result(hang_bound())
                self.assertEqual(str(caught.exception), message)
                self.assertEqual(caught.exception.node, "n")
                if cause is None:
                    self.assertIsNone(caught.exception.__cause__)
                else:
                    self.assertIsInstance(caught.exception.__cause__, cause)

    def test_a_raising_callback_is_the_failures_cause(self):
        def callback(node, arg, state):
            raise KeyError("missing")

        with self.assertRaises(flowloom.NodeFailed) as caught:
            self.engine.start("n", "n", {}, callback).result(hang_bound())
        self.assertEqual(caught.exception.node, "n")
        self.assertIsInstance(caught.exception.__cause__, KeyError)
        self.assertIn("callback failed for node `n`: KeyError", str(caught.exception))

    def test_bad_starts_raise_at_once(self):
        noop = lambda node, arg, state: None  # noqa: E731
        with self.assertRaisesRegex(ValueError, "`max_steps` must be a positive integer"):
            self.engine.start("a", "a", {}, noop, max_steps=0)
        with self.assertRaisesRegex(ValueError, "reducer of field `x` must be one of"):
            self.engine.start("a", "a", {}, noop, reducers={"x": "sum"})
        with self.assertRaises(TypeError):
            self.engine.start("a", "a", {"f": object()}, noop)
        with self.assertRaises(TypeError):
            self.engine.start("a", "a", [], noop)
        with self.assertRaises(TypeError):
            self.engine.start("a", "a", {}, "not callable")

    def test_suspended_nodes_resume_with_their_event(self):
        self.engine.add_channel("approvals")
        events = []

        def callback(node, arg, state):
            if isinstance(arg, flowloom.Resumed):
                events.append((arg.arg, arg.event))
                return {"update": {"approved": arg.event.get("value")}}
            if node == "ask":
                return flowloom.suspend(flowloom.channel("approvals"))
            return flowloom.suspend(flowloom.any_of(flowloom.channel("never"), flowloom.timer(0.01)))

        self.engine.add_channel("never")
        run = self.engine.start("ask", "ask", {}, callback, input=7)
        self.engine.publish("approvals", {"by": "ann"})
        self.assertEqual(run.result(hang_bound()), {"approved": {"by": "ann"}})
        timed = self.engine.start("t", "t", {}, callback).result(hang_bound())
        self.assertEqual(timed, {"approved": None})  # a timer's event has no value: None is stored
        self.assertEqual(events[0], (7, {"condition": "channel", "channel": "approvals", "value": {"by": "ann"}}))
        self.assertEqual(events[1][1]["condition"], "timer")
        with self.assertRaises(TypeError):
            flowloom.any_of(flowloom.any_of(flowloom.timer(1)))

    def test_a_graph_names_unknown_nodes(self):
        graph = flowloom.Graph()

        @graph.node
        def start(arg, state):
            return {"sends": [("missing", 1)]}

        with self.assertRaisesRegex(ValueError, "unknown node `nope`: the graph has start"):
            self.engine.start("nope", "start", {}, graph)
        with self.assertRaises(flowloom.NodeFailed) as caught:
            self.engine.start("start", "start", {}, graph).result(hang_bound())
        self.assertIsInstance(caught.exception.__cause__, LookupError)
        self.assertIn("node `start` sends to unknown node `missing`", str(caught.exception))


class OptionsTest(unittest.TestCase):
    def setUp(self):
        self.engine = flowloom.Engine()

    def test_a_step_limit_hit_inside_a_fan_out(self):
        calls = []

        def callback(node, arg, state):
            calls.append(node)
            return {"sends": fan_out(10)} if node == "fan" else None

        with self.assertRaises(flowloom.StepLimitReached) as caught:
            self.engine.start("fan", "none", {}, callback, max_steps=5).result(hang_bound())
        self.assertEqual(str(caught.exception), "step limit of 5 node executions reached")
        self.assertLessEqual(len(calls), 5)

    def test_reducers_under_100_parallel_writers(self):
        running = [0, 0]  # now, most
        lock = threading.Lock()

        def callback(node, arg, state):
            if node == "fan":
                return {"sends": fan_out(100)}
            with lock:
                running[0] += 1
                running[1] = max(running)
            time.sleep(0.0005)
            with lock:
                running[0] -= 1
            return {"update": {"items": arg, "seen": {str(arg): True}, "total": 1, "hi": arg}}

        state = self.engine.start("fan", "none", {}, callback, max_concurrency=4,
                                  reducers={"items": "append", "seen": "merge", "total": "add", "hi": "max"}
                                  ).result(hang_bound())
        self.assertEqual(sorted(state["items"]), list(range(100)))
        self.assertEqual(len(state["seen"]), 100)
        self.assertEqual((state["total"], state["hi"]), (100, 99))
        self.assertLessEqual(running[1], 4)

    def test_retries_and_a_deadline(self):
        calls = []

        def flaky(node, arg, state):
            calls.append(arg)
            if len(calls) < 3:
                raise RuntimeError("try %d" % len(calls))
            return {"update": {"ok": True}}

        policy = {"attempts": 3, "initial": 0, "jitter": False}
        self.assertEqual(self.engine.start("n", "n", {}, flaky, input=5, retry={"n": policy}).result(hang_bound()),
                         {"ok": True})
        self.assertEqual(calls, [5, 5, 5])

        def failing(node, arg, state):
            raise RuntimeError("down")

        with self.assertRaises(flowloom.DeadlineExceeded) as caught:
            self.engine.start("n", "n", {}, failing, deadline=0.1,
                              retry={"*": {"attempts": 10 ** 6, "initial": 0.01, "factor": 1}}).result(hang_bound())
        self.assertIsInstance(caught.exception, TimeoutError)
        self.assertEqual(str(caught.exception), "run deadline of 0.1 s passed")

    def test_a_result_timeout_leaves_the_run_going(self):
        gate = threading.Event()

        def callback(node, arg, state):
            gate.wait(hang_bound())
            return {"update": {"done": True}}

        run = self.engine.start("n", "n", {}, callback)
        with self.assertRaises(TimeoutError):
            run.result(0.01)
        self.assertFalse(run.done())
        gate.set()
        self.assertEqual(run.result(hang_bound()), {"done": True})
        self.assertTrue(run.done())


class CancelTest(unittest.TestCase):
    def setUp(self):
        self.engine = flowloom.Engine()

    def test_a_cancel_racing_a_nodes_completion(self):
        for i in range(100):
            run = self.engine.start("a", "a", {}, lambda node, arg, state: {"update": {"x": 1}})
            if i % 2:
                time.sleep(0.0001 * (i % 7))
            run.cancel()
            try:
                self.assertEqual(run.result(hang_bound()), {"x": 1})
            except flowloom.RunCancelled as cancelled:
                self.assertEqual(str(cancelled), "run cancelled")

    def test_a_cancel_while_a_node_waits_leaves_the_value_on_its_channel(self):
        self.engine.add_channel("approvals")
        suspended = threading.Event()

        def callback(node, arg, state):
            if isinstance(arg, flowloom.Resumed):
                raise AssertionError("a cancelled run resumed")
            suspended.set()
            return flowloom.suspend(flowloom.channel("approvals"))

        run = self.engine.start("a", "a", {}, callback)
        self.assertTrue(suspended.wait(hang_bound()))
        time.sleep(0.01)
        run.cancel()
        with self.assertRaises(flowloom.RunCancelled):
            run.result(hang_bound())
        self.engine.publish("approvals", 17)
        self.assertEqual(self.engine.core.wait_channel("approvals", 1)["value"], 17)

    def test_a_run_its_callback_refers_to_is_collected_once_settled(self):
        class Holder:
            pass

        def start():
            holder = Holder()

            def callback(node, arg, state):
                return {"update": {"seen": holder.run.id}}

            holder.run = self.engine.start("a", "a", {}, callback)
            holder.run.result(hang_bound())
            return weakref.ref(holder)  # the cycle: holder, run, callback, holder

        gone = start()
        deadline = time.monotonic() + hang_bound()
        while gone() is not None and time.monotonic() < deadline:
            gc.collect()  # the run settles once its callback has returned
            time.sleep(0.001)
        self.assertIsNone(gone())

    def test_leaving_a_with_block_while_callbacks_run(self):
        entered = threading.Semaphore(0)
        release = threading.Event()
        active = [0]
        after_exit = []
        lock = threading.Lock()
        exited = threading.Event()

        def callback(node, arg, state):
            with lock:
                active[0] += 1
                if exited.is_set():
                    after_exit.append(node)
            entered.release()
            release.wait(0.05)
            with lock:
                active[0] -= 1
            return {"sends": fan_out(2)}

        with self.engine.start("w", "none", {}, callback, max_concurrency=3) as run:
            for _ in range(3):
                self.assertTrue(entered.acquire(timeout=hang_bound()))
        exited.set()
        self.assertEqual(active[0], 0, "a callback still ran after the block")
        time.sleep(0.1)
        self.assertEqual(after_exit, [])
        with self.assertRaises(flowloom.RunCancelled):
            run.result(0)


class AsyncTest(unittest.TestCase):
    def test_await_while_the_event_loop_keeps_running(self):
        engine = flowloom.Engine()
        gate = threading.Event()

        def callback(node, arg, state):
            gate.wait(hang_bound())
            return {"update": {"done": True}}

        async def main():
            ticks = 0
            run = engine.start("n", "n", {}, callback)
            waiter = asyncio.ensure_future(run)
            while ticks < 20:
                await asyncio.sleep(0.001)
                ticks += 1
            self.assertFalse(waiter.done())
            gate.set()
            return ticks, await asyncio.wait_for(waiter, hang_bound())

        ticks, state = asyncio.run(main())
        self.assertEqual((ticks, state), (20, {"done": True}))

    def test_a_cancelled_await_cancels_the_run(self):
        engine = flowloom.Engine()

        def callback(node, arg, state):
            return flowloom.suspend(flowloom.timer(hang_bound()))

        async def main():
            run = engine.start("n", "n", {}, callback)
            with self.assertRaises(asyncio.TimeoutError):
                await asyncio.wait_for(run, 0.05)
            return run

        run = asyncio.run(main())
        with self.assertRaises(flowloom.RunCancelled):
            run.result(hang_bound())


class WaitTest(unittest.TestCase):
    def setUp(self):
        self.engine = flowloom.Engine()
        self.engine.add_channel("c")

    def test_a_wait_returns_its_event_or_times_out_having_taken_nothing(self):
        self.engine.publish("c", 1)
        self.assertEqual(self.engine.wait(flowloom.channel("c"), timeout=hang_bound()),
                         {"condition": "channel", "channel": "c", "value": 1})
        with self.assertRaises(TimeoutError):
            self.engine.wait(flowloom.channel("c"), timeout=0.02)
        self.engine.publish("c", 2)
        self.assertEqual(self.engine.core.wait_channel("c", 1)["value"], 2)
        with self.assertRaisesRegex(ValueError, "Unknown channel `nope`"):
            self.engine.wait(flowloom.channel("nope"), timeout=hang_bound())
        self.assertEqual(self.engine.wait(flowloom.timer(0.01))["condition"], "timer")

    def test_asyncio_runs_graphs_and_waits_and_a_cancel_loses_nothing(self):
        engine = self.engine

        def approve(node, arg, state):
            if isinstance(arg, flowloom.Resumed):
                return {"update": {"value": arg.event["value"]}}
            return flowloom.suspend(flowloom.channel("c"))

        async def main():
            runs = [engine.start("n", "n", {}, approve) for _ in range(3)]
            waiter = asyncio.ensure_future(engine.wait_async(flowloom.channel("c")))
            await asyncio.sleep(0.02)
            waiter.cancel()  # abandoned: takes nothing
            with self.assertRaises(asyncio.CancelledError):
                await waiter
            for value in range(3):
                engine.publish("c", value)
            states = await asyncio.wait_for(asyncio.gather(*runs), hang_bound())
            return sorted(state["value"] for state in states)

        self.assertEqual(asyncio.run(main()), [0, 1, 2])


class EventsTest(unittest.TestCase):
    """Run events: complete and in order for any reader, decoded to Python values."""

    def setUp(self):
        self.engine = flowloom.Engine()

    def check_sequence(self, events):
        self.assertEqual([event["seq"] for event in events], list(range(len(events))))
        self.assertEqual([event["t"] for event in events], sorted(event["t"] for event in events))
        self.assertEqual([event["kind"] for event in events].count("run_finished"), 1)
        self.assertEqual(events[-1]["kind"], "run_finished")

    def test_every_event_once_in_order_for_a_reader_before_or_after_the_run(self):
        chain, fan = 500, 500

        def callback(node, arg, state):
            if node == "work":
                flowloom.emit({"i": arg})
                return {"update": {"w%d" % arg: [arg]}}
            if arg + 1 < chain:
                return {"update": {"step": arg, "draft": flowloom.DELETE}, "sends": [("step", arg + 1)]}
            return {"update": {"step": arg}, "sends": fan_out(fan, "work")}

        for read_while_running in (True, False):
            with self.subTest(read_while_running=read_while_running):
                run = self.engine.start("step", "none", {"draft": 1}, callback, input=0,
                                        events=["nodes", "updates", "values", "custom"])
                events = []
                if read_while_running:
                    reader = threading.Thread(target=lambda: events.extend(run.events()))
                    reader.start()
                    state = run.result(hang_bound())
                    reader.join(hang_bound())
                else:
                    state = run.result(hang_bound())
                    events = list(run.events())
                self.check_sequence(events)
                self.assertTrue(all(event["run"] == run.id for event in events))
                kinds = [event["kind"] for event in events]
                for kind in ("node_scheduled", "node_started", "node_finished", "update", "values"):
                    self.assertEqual(kinds.count(kind), chain + fan, kind)
                custom = sorted(event["data"]["i"] for event in events if event["kind"] == "custom")
                self.assertEqual(custom, list(range(fan)))
                self.assertEqual(events[-1], dict(events[-1], ok=True, state=state))
                updates = [event["update"] for event in events if event["kind"] == "update"]
                self.assertEqual(updates[0], {"step": 0, "draft": flowloom.DELETE})
                self.assertIn({"w7": [7]}, updates)
                values = [event["state"] for event in events if event["kind"] == "values"]
                self.assertEqual(values[0], {"step": 0})
                self.assertEqual(values[-1], state)
                self.assertEqual(list(run.events()), [])  # each event is read once

    def test_async_for_reads_several_runs_while_they_wait_on_channels(self):
        engine = self.engine
        engine.add_channel("approvals")

        def approve(node, arg, state):
            if isinstance(arg, flowloom.Resumed):
                return {"update": {"approved": arg.event["value"]}}
            flowloom.emit("waiting")
            return flowloom.suspend(flowloom.channel("approvals"))

        async def read(run):
            return [event async for event in run.events()]

        async def main():
            runs = [engine.start("ask", "ask", {}, approve, events=["nodes", "custom"]) for _ in range(3)]
            readers = [asyncio.ensure_future(read(run)) for run in runs]
            await asyncio.sleep(0.02)
            self.assertFalse(any(reader.done() for reader in readers))
            runs[0].cancel()
            for value in (1, 2):
                engine.publish("approvals", value)
            return await asyncio.wait_for(asyncio.gather(*readers), hang_bound())

        cancelled, *approved = asyncio.run(main())
        for events in [cancelled] + approved:
            self.check_sequence(events)
        self.assertEqual(cancelled[-1]["error"], "run cancelled")
        self.assertEqual(sorted(events[-1]["state"]["approved"] for events in approved), [1, 2])
        for events in approved:
            kinds = [event["kind"] for event in events]
            self.assertEqual(kinds, ["node_scheduled", "node_started", "custom", "node_suspended", "node_resumed",
                                     "node_scheduled", "node_started", "node_finished", "run_finished"])
            self.assertEqual(events[3]["wait_id"], events[4]["wait_id"])
            self.assertEqual(events[4]["event"]["channel"], "approvals")

    def test_emit_and_events_refuse_what_they_cannot_take(self):
        with self.assertRaisesRegex(RuntimeError, "only be sent from inside a run's callback"):
            flowloom.emit(1)
        errors = []

        def callback(node, arg, state):
            try:
                flowloom.emit(object())
            except TypeError as error:
                errors.append(error)
            return None

        run = self.engine.start("a", "a", {}, callback, events=["custom"])
        self.assertEqual([event["kind"] for event in run.events()], ["run_finished"])
        self.assertEqual(len(errors), 1)
        with self.assertRaisesRegex(ValueError, "unknown event kind `spans`"):
            self.engine.start("a", "a", {}, callback, events=["spans"])


class EventBufferTest(unittest.TestCase):
    def test_a_run_whose_unread_events_fill_their_buffer_fails_and_says_so(self):
        engine = flowloom.Engine()

        def callback(node, arg, state):
            for i in range(50):
                flowloom.emit(i)
            return None

        run = engine.start("a", "a", {}, callback, events=["custom"], max_buffered_events=10)
        with self.assertRaisesRegex(flowloom.RunError, "^run event buffer of 10 unread events is full$"):
            run.result(hang_bound())
        events = list(run.events())
        self.assertEqual([event["kind"] for event in events], ["custom"] * 10 + ["run_finished"])
        with self.assertRaisesRegex(ValueError, "max_buffered_events` must be a positive integer"):
            engine.start("a", "a", {}, callback, max_buffered_events=0)


class LoggingTest(unittest.TestCase):
    def test_diagnostic_lines_reach_logging_while_enabled(self):
        engine = flowloom.Engine()
        records = []

        class Collect(logging.Handler):
            def emit(self, record):
                records.append((record.levelno, record.getMessage(), threading.current_thread().name))

        logger = logging.getLogger("flowloom.test")
        logger.setLevel(logging.DEBUG)
        handler = Collect()
        logger.addHandler(handler)
        try:
            flowloom.enable_logging(logger)
            engine.add_channel("logged")
            deadline = time.monotonic() + hang_bound()
            while not any("add_async_channel(name=logged)" in message for _, message, _ in records):
                self.assertLess(time.monotonic(), deadline, records)
                time.sleep(0.001)
            flowloom.disable_logging()
            engine.add_channel("not_logged")
            time.sleep(0.05)
        finally:
            flowloom.disable_logging()
            logger.removeHandler(handler)
        self.assertFalse(any("not_logged" in message for _, message, _ in records))
        level, message, _ = next(r for r in records if "logged)" in r[1])
        self.assertEqual(level, logging.DEBUG)
        self.assertTrue(message.startswith("[vuviruza-rizaz]["), message)


    def test_switching_handlers_while_lines_flow(self):
        engine = flowloom.Engine()
        stop = threading.Event()

        def busy():
            i = 0
            while not stop.is_set():
                engine.add_channel("c%d" % (i % 10))
                i += 1

        worker = threading.Thread(target=busy)
        worker.start()
        try:
            for _ in range(30):  # each switch waits for a batch that needs the interpreter lock
                flowloom.enable_logging(logging.getLogger("flowloom.switching"))
                flowloom.disable_logging()
        finally:
            stop.set()
            worker.join(hang_bound())
            flowloom.disable_logging()


class OneCoreTest(unittest.TestCase):
    def test_both_modules_share_one_set_of_threads(self):
        def library_threads():
            names = []
            for task in os.listdir("/proc/self/task"):
                with open("/proc/self/task/%s/comm" % task) as comm:
                    name = comm.read().strip()
                if name.startswith("flowloom-"):
                    names.append(name)
            return sorted(names)

        flowloom.Engine().start("a", "a", {}, lambda node, arg, state: None).result(hang_bound())
        after_flowloom = library_threads()
        self.assertTrue(after_flowloom)
        flowloom_tarn_core.PyTarnEngine().run_graph_py("a", "a", {}, lambda node, arg, state: {"sends": []})
        self.assertEqual(library_threads(), after_flowloom)
        self.assertEqual(flowloom_tarn_core.__all__, ["PyTarnEngine"])
        self.assertEqual([name for name in dir(flowloom_tarn_core) if not name.startswith("__")], ["PyTarnEngine"])


if __name__ == "__main__":
    unittest.main()
