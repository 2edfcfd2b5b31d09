"""The wait methods: results, key order, failures, and that a blocked wait
lets other Python threads and node callbacks run."""
import json
import threading
import time
import unittest

from flowloom_tarn_core import PyTarnEngine
from support import Background, bounded, hang_bound


def channel(name, min_count=1, max_count=None):
    condition = {"kind": "channel", "channel": name, "min": min_count}
    if max_count is not None:
        condition["max"] = max_count
    return condition


def timer(seconds):
    return {"kind": "timer", "seconds": seconds}


class WaitResultTest(unittest.TestCase):
    def setUp(self):
        self.engine = PyTarnEngine()
        self.engine.add_async_channel("c")
        self.engine.add_async_channel("d")

    def test_timer(self):
        started = time.monotonic()
        event = bounded(self.engine.wait_timer, 0.05)
        self.assertGreaterEqual(time.monotonic() - started, 0.04)
        self.assertEqual(event, {"condition": "timer", "seconds": 0.05})
        self.assertEqual(list(event), ["condition", "seconds"])

    def test_channel_event_key_order(self):
        self.engine.publish_obj("c", {"b": 1, "a": 2})
        event = bounded(self.engine.wait_channel, "c", 1)
        self.assertEqual(list(event), ["condition", "channel", "value"])
        self.assertEqual(event, {"condition": "channel", "channel": "c", "value": {"a": 2, "b": 1}})
        self.assertEqual(list(event["value"]), ["a", "b"])

    def test_channel_counts(self):
        for value in range(5):
            self.engine.publish_obj("c", value)
        self.assertEqual(bounded(self.engine.wait_channel, "c", 2, 3)["value"], [0, 1, 2])
        self.assertEqual(bounded(self.engine.wait_channel, "c", 1, 5)["value"], [3, 4])

    def test_json_variants_return_compact_text(self):
        self.engine.publish_obj("c", {"z": 1, "y": [True, None]})
        text = bounded(self.engine.wait_condition_json, json.dumps(channel("c")))
        self.assertEqual(text, '{"condition":"channel","channel":"c","value":{"y":[true,null],"z":1}}')
        self.engine.publish_obj("c", 1)
        self.engine.publish_obj("d", {"b": 2, "a": 1})
        text = bounded(self.engine._wait_all_of_json, json.dumps({"conditions": [channel("c"), channel("d")]}))
        self.assertEqual(text, '{"condition":"channel","channel":"__all_of__","value":'
                               '[{"channel":"c","value":1},{"channel":"d","value":{"a":1,"b":2}}]}')
        text = bounded(self.engine._wait_any_of_json, json.dumps({"conditions": [channel("c"), timer(0.01)]}))
        self.assertEqual(text, '{"condition":"timer","seconds":0.01}')

    def test_object_variants(self):
        self.engine.publish_obj("d", "x")
        event = bounded(self.engine.wait_any_of_obj, {"conditions": [channel("c"), channel("d")]})
        self.assertEqual(event, {"condition": "channel", "channel": "d", "value": "x"})
        event = bounded(self.engine.wait_all_of_obj, [[timer(0.01), timer(0.02)]])  # the array form
        self.assertEqual(event, {"condition": "timer", "seconds": 0.02})  # all-of ends with the longest

    def test_failures(self):
        cases = [
            (lambda: self.engine.wait_timer(0), "^timer condition must be > 0$"),
            (lambda: self.engine.wait_channel("nope", 1), "^Unknown channel `nope`$"),
            (lambda: self.engine.wait_channel("c", 0), "^channel condition min must be >= 1$"),
            (lambda: self.engine.wait_channel("c", 3, 2), "^channel condition max must be 0 or >= min$"),
            (lambda: self.engine.wait_all_of_obj({}), "^Invalid all_of JSON: missing field `conditions`"),
            (lambda: self.engine.wait_all_of_obj({"conditions": []}), "^all_of requires at least one condition$"),
            (lambda: self.engine.wait_any_of_obj({"conditions": [{"kind": "x"}]}), "^Invalid any_of JSON: "),
            (lambda: self.engine._wait_any_of_json("nope"), "^Invalid any_of JSON: expected value at line 1"),
            (lambda: self.engine._wait_all_of_json("[]"), "^Invalid all_of JSON: "),
            (lambda: self.engine.wait_condition_json("{}"), "^Invalid condition JSON: missing field `kind`"),
        ]
        for call, pattern in cases:
            with self.subTest(pattern=pattern):
                with self.assertRaisesRegex(ValueError, pattern):
                    bounded(call)
        with self.assertRaises(TypeError):  # json.dumps refuses the set
            self.engine.wait_any_of_obj({"conditions": {1}})

    def test_failed_wait_takes_no_values(self):
        self.engine.publish_obj("c", 1)
        with self.assertRaises(ValueError):
            bounded(self.engine.wait_any_of_obj, {"conditions": [channel("c"), channel("missing")]})
        self.assertEqual(bounded(self.engine.wait_channel, "c", 1)["value"], 1)


class WaitReleasesInterpreterLockTest(unittest.TestCase):
    """A blocked wait must let other Python code run, or these never end."""

    def setUp(self):
        self.engine = PyTarnEngine()
        self.engine.add_async_channel("c")

    def test_satisfied_by_another_python_thread(self):
        waits = [
            lambda: self.engine.wait_channel("c", 1),
            lambda: self.engine.wait_any_of_obj({"conditions": [channel("c"), timer(hang_bound())]}),
            lambda: self.engine.wait_all_of_obj({"conditions": [channel("c")]}),
            lambda: json.loads(self.engine.wait_condition_json(json.dumps(channel("c")))),
            lambda: json.loads(self.engine._wait_any_of_json(json.dumps({"conditions": [channel("c")]}))),
            lambda: json.loads(self.engine._wait_all_of_json(json.dumps({"conditions": [channel("c")]}))),
        ]
        for index, wait in enumerate(waits):
            with self.subTest(wait=index):
                waiter = Background(wait)
                ticks = 0
                while not waiter.done() and ticks < 5:  # this thread keeps running Python meanwhile
                    time.sleep(0.01)
                    ticks += 1
                self.assertEqual(ticks, 5)
                self.engine.publish_obj("c", index)
                self.assertEqual(waiter.result()["value"], index)

    def test_satisfied_by_a_node_callback(self):
        published = threading.Event()

        def callback(node, arg, state):
            self.engine.publish_obj("c", "from node")
            published.set()
            return {"sends": []}

        # This thread waits first; the run starts only afterwards, from another thread.
        starter = threading.Timer(0.02, lambda: self.engine.run_graph_py("a", "a", {}, callback))
        starter.start()
        try:
            event = bounded(self.engine.wait_channel, "c", 1)
        finally:
            starter.join(hang_bound())
        self.assertTrue(published.is_set())
        self.assertEqual(event["value"], "from node")

    def test_wait_inside_a_node_callback(self):
        def callback(node, arg, state):
            value = self.engine.wait_channel("c", 1)["value"]
            return {"update": {"got": json.dumps(value)}, "sends": []}

        run = Background(self.engine.run_graph_py, "a", "a", {}, callback)
        time.sleep(0.02)
        self.engine.publish_obj("c", 7)  # needs the interpreter lock the callback would hold
        self.assertEqual(run.result(), {"got": "7"})


if __name__ == "__main__":
    unittest.main()
