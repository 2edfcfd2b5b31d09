"""run_graph_py end to end: sends, the finish node, field locks, suspend and
resume, the updated field counter and failures."""
import threading
import time
import unittest

from flowloom_tarn_core import PyTarnEngine
from support import Background, bounded, chain_callback, channel_wait


class RunTest(unittest.TestCase):
    def setUp(self):
        self.engine = PyTarnEngine()

    def test_chain_to_finish_node(self):
        calls = []
        final = bounded(self.engine.run_graph_py, "n0", "n4", {"x": 1}, chain_callback(calls))
        self.assertEqual(final, {"f0": "0", "f1": "1", "f2": "2", "f3": "3", "f4": "4", "x": "1"})
        self.assertEqual([name for name, _, _ in calls], ["n0", "n1", "n2", "n3", "n4"])
        self.assertEqual(calls[0][1], {"x": 1})  # the entry argument is a copy of the initial state
        self.assertEqual([arg for _, arg, _ in calls[1:]], [0, 1, 2, 3])
        self.assertEqual(calls[2][2], {"x": "1", "f0": "0", "f1": "1"})  # each node sees earlier updates

    def test_run_without_finish_ends_when_no_work_is_left(self):
        def callback(node, arg, state):
            if node == "root":
                return {"sends": [{"node": "leaf", "arg": i} for i in range(3)]}
            return {"update": {"leaf%d" % arg: "true"}, "sends": []}

        final = bounded(self.engine.run_graph_py, "root", "absent", {}, callback)
        self.assertEqual(final, {"leaf0": "true", "leaf1": "true", "leaf2": "true"})

    def test_updated_field_counter_counts_the_last_run(self):
        self.assertEqual(self.engine.get_state_field_updated_count(), 0)
        bounded(self.engine.run_graph_py, "n0", "n2", {}, chain_callback())
        self.assertEqual(self.engine.get_state_field_updated_count(), 3)
        bounded(self.engine.run_graph_py, "n0", "n0", {"f0": 0}, chain_callback())
        self.assertEqual(self.engine.get_state_field_updated_count(), 0)  # "0" was already there

    def test_every_callback_sees_the_state_of_its_dispatch(self):
        # A chain that adds, changes, removes and re-adds fields, with a
        # fan-out of readers at every step: each callback's dict must be the
        # state as it was when the node was sent, whatever other callbacks
        # did to their own dicts.
        steps = 120
        seen = {}
        lock = threading.Lock()

        def expected_after(step):
            state = {"base": '"b"'}
            for k in range(step):
                if k % 3 == 2:
                    state.pop("f%d" % (k % 5), None)
                else:
                    state["f%d" % (k % 5)] = str(k)
            return state

        def callback(node, arg, state):
            with lock:
                seen[(node, arg["k"] if isinstance(arg, dict) and "k" in arg else 0)] = dict(state)
            state["scribbled"] = "1"  # must not reach any other callback
            if node == "reader":
                return {"sends": []}
            k = arg["k"] if "k" in arg else 0
            if k == steps:
                return {"sends": []}
            update = {"f%d" % (k % 5): "null" if k % 3 == 2 else str(k)}
            return {"update": update,
                    "sends": [{"node": "step", "arg": {"k": k + 1}}, {"node": "reader", "arg": {"k": k + 1}}]}

        bounded(lambda: self.engine.run_graph_py("step", "never", {"base": "b"}, callback))
        for k in range(steps + 1):
            for node in (("step", "reader") if k > 0 else ("step",)):
                self.assertEqual(seen[(node, k)], expected_after(k), (node, k))

    def test_a_callback_exception_is_the_cause_of_the_run_error(self):
        def divide(node, arg, state):
            return 1 / 0

        with self.assertRaises(ValueError) as raised:
            bounded(self.engine.run_graph_py, "a", "a", {}, divide)
        self.assertEqual(str(raised.exception), "callback failed for node `a`: ZeroDivisionError: division by zero")
        cause = raised.exception.__cause__
        self.assertIsInstance(cause, ZeroDivisionError)
        frames = []
        traceback = cause.__traceback__
        while traceback is not None:
            frames.append(traceback.tb_frame.f_code.co_name)
            traceback = traceback.tb_next
        self.assertIn("divide", frames)

    def test_locked_fields_keep_nodes_apart(self):
        active = []
        overlap = []
        guard = threading.Lock()

        def callback(node, arg, state):
            if node == "start":
                return {"sends": [{"node": "w1"}, {"node": "w2"}, {"node": "w3"}]}
            with guard:
                active.append(node)
                overlap.append(len(active))
            time.sleep(0.03)  # releases the interpreter lock: other nodes could run now
            with guard:
                active.remove(node)
            return {"update": {node: "1"}, "sends": []}

        locks = {"w1": ["shared"], "w2": ["shared", "other"], "w3": ["shared"]}
        final = bounded(self.engine.run_graph_py, "start", "none", {}, callback, node_locked_fields=locks)
        self.assertEqual(final, {"w1": "1", "w2": "1", "w3": "1"})
        self.assertEqual(overlap, [1, 1, 1])

    def test_suspend_and_resume_with_the_resume_argument(self):
        self.engine.add_async_channel("approvals")
        arguments = []

        def callback(node, arg, state):
            arguments.append(arg)
            if len(arguments) < 3:
                return {"suspend": channel_wait("approvals")}
            return {"update": {"done": "true"}, "sends": []}

        run = Background(self.engine.run_graph_py, "gate", "gate", {"k": 1}, callback)
        for value in ({"ok": 1}, {"ok": 2}):
            self.engine.publish_obj("approvals", value)
        self.assertEqual(run.result(), {"done": "true", "k": "1"})
        first_resume = {"__fl_resume_arg__": {"k": 1},
                        "__fl_resume_event__": {"channel": "approvals", "condition": "channel", "value": {"ok": 1}}}
        self.assertEqual(arguments[1], first_resume)
        self.assertEqual(list(arguments[1]), ["__fl_resume_arg__", "__fl_resume_event__"])
        self.assertEqual(arguments[2]["__fl_resume_arg__"], first_resume)  # resumes nest
        self.assertEqual(arguments[2]["__fl_resume_event__"]["value"], {"ok": 2})

    def test_timer_suspension(self):
        count = []

        def callback(node, arg, state):
            count.append(arg)
            if len(count) == 1:
                return {"suspend": {"kind": "condition", "condition": {"kind": "timer", "seconds": 0.05}}}
            return {"sends": []}

        started = time.monotonic()
        bounded(self.engine.run_graph_py, "t", "t", {}, callback)
        self.assertGreaterEqual(time.monotonic() - started, 0.04)
        self.assertEqual(count[1]["__fl_resume_event__"], {"condition": "timer", "seconds": 0.05})

    def test_wait_failure_of_a_suspended_node_ends_the_run(self):
        callback = lambda node, arg, state: {"suspend": channel_wait("unregistered")}
        with self.assertRaisesRegex(ValueError, "Unknown channel `unregistered`"):
            bounded(self.engine.run_graph_py, "a", "a", {}, callback)

    def test_failures_close_the_streams(self):
        self.engine.add_custom_output_stream("s")
        cases = [
            ([1], "initial_state must be a JSON object"),
            ({}, "callback failed for node `a`: ValueError: boom"),
        ]
        for initial_state, message in cases:
            with self.subTest(message=message):
                def callback(node, arg, state):
                    raise ValueError("boom")

                with self.assertRaises(ValueError) as caught:
                    bounded(self.engine.run_graph_py, "a", "b", initial_state, callback, stream_mode="custom")
                self.assertIn(message, str(caught.exception))
                self.engine.send_custom_stream_event_obj("s", 1)  # dropped: streaming is off again
                self.assertIsNone(bounded(self.engine.receive_stream_obj, "s"))

    def test_refused_stream_mode_never_calls_the_callback(self):
        never = lambda *args: self.fail("the callback must not run")
        with self.assertRaises(ValueError) as caught:
            self.engine.run_graph_py("a", "b", {}, never, stream_mode="other")
        self.assertEqual(str(caught.exception), "unsupported stream_mode `other`, only `custom` is supported")

    def test_callback_may_use_the_engine(self):
        self.engine.add_async_channel("log")

        def callback(node, arg, state):
            self.engine.publish_obj("log", node)
            if node == "a":
                return {"sends": [{"node": "b"}]}
            return {"update": {"seen": str(self.engine.wait_channel("log", 2)["value"]).replace("'", '"')},
                    "sends": []}

        final = bounded(self.engine.run_graph_py, "a", "b", {}, callback)
        self.assertEqual(final, {"seen": '["a", "b"]'})


if __name__ == "__main__":
    unittest.main()
