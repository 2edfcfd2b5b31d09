"""Conversion of Python values to engine JSON values and back."""
import math
import unittest

from flowloom_tarn_core import PyTarnEngine
from support import bounded


def nested_lists(depth):
    value = []
    for _ in range(depth - 1):
        value = [value]
    return value


class ConversionTest(unittest.TestCase):
    def setUp(self):
        self.engine = PyTarnEngine()
        self.engine.add_async_channel("c")

    def roundtrip(self, value):
        self.engine.publish_obj("c", value)
        return bounded(self.engine.wait_channel, "c", 1)["value"]

    def test_value_round_trips(self):
        cases = [
            ((1, [2, "x"]), [1, [2, "x"]]),
            ({2: "a", True: "b", None: "c", 1.5: "d"}, {"2": "a", "true": "b", "null": "c", "1.5": "d"}),
            ({1: "int key", "1": "str key"}, {"1": "str key"}),  # repeated member: the last wins
            ("é€😀\n\"\\", "é€😀\n\"\\"),
            (-5, -5),
            (2 ** 64 - 1, 2 ** 64 - 1),
            (-(2 ** 63), -(2 ** 63)),
            (2.0, 2.0),
            (0.1, 0.1),
            (None, None),
            (False, False),
        ]
        for given, expected in cases:
            with self.subTest(given=given):
                got = self.roundtrip(given)
                self.assertEqual(got, expected)
                self.assertIs(type(got), type(expected))

    def test_integers_beyond_64_bits_come_back_as_floats(self):
        for given in (2 ** 70, 2 ** 64, -(2 ** 63) - 1):
            with self.subTest(given=given):
                got = self.roundtrip(given)
                self.assertIs(type(got), float)
                self.assertEqual(got, float(given))

    def test_objects_come_back_with_sorted_keys(self):
        got = self.roundtrip({"b": 1, "a": {"z": 1, "y": 2}})
        self.assertEqual(list(got), ["a", "b"])
        self.assertEqual(list(got["a"]), ["y", "z"])

    def test_rejected_values(self):
        cases = [
            (float("nan"), "Invalid Python JSON value: expected value at line 1 column 1"),
            (float("inf"), "Invalid Python JSON value: expected value at line 1 column 1"),
            ([1, float("-inf")], "Invalid Python JSON value: "),
            ("\ud800", "Invalid Python JSON value: "),
            (nested_lists(128), "Invalid Python JSON value: recursion limit exceeded at line 1 column 128"),
        ]
        for given, prefix in cases:
            with self.subTest(prefix=prefix):
                with self.assertRaises(ValueError) as caught:
                    self.engine.publish_obj("c", given)
                self.assertTrue(str(caught.exception).startswith(prefix), str(caught.exception))
        with self.assertRaises(ValueError) as caught:
            self.engine.publish_obj("c", "x\udc00")
        self.assertIn("surrogate", str(caught.exception))

    def test_depth_127_is_accepted(self):
        self.assertEqual(self.roundtrip(nested_lists(127)), nested_lists(127))

    def test_json_dumps_errors_propagate_unchanged(self):
        looped = []
        looped.append(looped)
        for value, error_type, text in [({1, 2}, TypeError, "Object of type set is not JSON serializable"),
                                        (object(), TypeError, "Object of type object is not JSON serializable"),
                                        (looped, ValueError, "Circular reference detected")]:
            with self.subTest(text=text):
                with self.assertRaises(error_type) as caught:
                    self.engine.publish_obj("c", value)
                self.assertEqual(str(caught.exception), text)

    def test_failed_conversion_publishes_nothing(self):
        with self.assertRaises(ValueError):
            self.engine.publish_obj("c", [1, float("nan")])
        event = self.engine.wait_any_of_obj({"conditions": [{"kind": "channel", "channel": "c", "min": 1},
                                                            {"kind": "timer", "seconds": 0.05}]})
        self.assertEqual(event["condition"], "timer")


class RunStateConversionTest(unittest.TestCase):
    def test_final_state_and_node_arguments(self):
        engine = PyTarnEngine()
        seen = []

        def callback(node, arg, state):
            seen.append((node, arg, state))
            if node == "a":
                return {"update": {"s": '"hello"', "f": "1.5"},
                        "sends": [{"node": "b", "arg": {"k": 2 ** 70, "i": 7, "d": 1.0, "t": (1, 2)}}]}
            return {"sends": []}

        final = bounded(engine.run_graph_py, "a", "b", {"b": 1, "a": [2]}, callback)
        self.assertEqual(list(final), ["a", "b", "f", "s"])
        self.assertEqual(final, {"a": "[2]", "b": "1", "f": "1.5", "s": '"hello"'})
        (a_name, a_arg, a_state), (b_name, b_arg, b_state) = seen
        self.assertEqual(a_arg, {"a": [2], "b": 1})  # the entry argument is a copy of the state
        self.assertEqual(list(a_arg), ["a", "b"])
        self.assertEqual(a_state, {"a": "[2]", "b": "1"})
        self.assertEqual(b_arg, {"d": 1.0, "i": 7, "k": float(2 ** 70), "t": [1, 2]})
        self.assertIs(type(b_arg["d"]), float)
        self.assertIs(type(b_arg["i"]), int)
        self.assertEqual(b_state["s"], '"hello"')
        self.assertEqual(len(b_state["s"]), 7)

    def test_run_input_failures(self):
        engine = PyTarnEngine()
        never = lambda *args: self.fail("the callback must not run")
        with self.assertRaises(TypeError):
            bounded(engine.run_graph_py, "a", "b", {"x": {1}}, never)
        with self.assertRaisesRegex(ValueError, r"^invalid initial_state JSON payload: expected value at line 1"):
            bounded(engine.run_graph_py, "a", "b", {"x": math.nan}, never)
        with self.assertRaisesRegex(ValueError, r"^invalid node_locked_fields payload: invalid type: "):
            bounded(engine.run_graph_py, "a", "b", {}, never, node_locked_fields={"a": "f"})
        with self.assertRaisesRegex(ValueError, r"^invalid node_locked_fields payload: invalid type: "):
            bounded(engine.run_graph_py, "a", "b", {}, never, node_locked_fields={"a": [1]})
        with self.assertRaises(TypeError):
            bounded(engine.run_graph_py, "a", "b", {}, never, node_locked_fields={"a": {"f"}})


if __name__ == "__main__":
    unittest.main()
