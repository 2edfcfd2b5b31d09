"""How the Python node executor reads what a node callback returns or raises."""
import unittest

from flowloom_tarn_core import PyTarnEngine
from support import bounded


class RaisingGetitem(dict):
    def __getitem__(self, key):
        raise AssertionError("dict lookups must not call __getitem__")


class CollidingKey:
    """Hashes like "sends" and fails every comparison."""

    def __hash__(self):
        return hash("sends")

    def __eq__(self, other):
        raise RuntimeError("eq")


class StrFails(Exception):
    def __str__(self):
        raise RuntimeError("no text")


# (returned payload, exact message after the prefix, or a prefix ending in "...")
INVALID_PAYLOADS = [
    (None, "payload must be a dict"),
    ([{"sends": []}], "payload must be a dict"),
    ({}, "missing sends"),
    ({"update": {"x": "1"}}, "missing sends"),
    ({"sends": None}, "sends must be a list"),
    ({"sends": ({"node": "b"},)}, "sends must be a list"),
    ({"sends": [1]}, "send item must be a dict"),
    ({"sends": [{"arg": 1}]}, "send.node is required"),
    ({"sends": [{"node": None}]}, "send.node must be string: TypeError: 'NoneType' object cannot be converted to 'PyString'"),
    ({"sends": [{"node": 3}]}, "send.node must be string: TypeError: 'int' object cannot be converted to 'PyString'"),
    ({"sends": [{"node": "\ud800"}]}, "send.node must be string: UnicodeEncodeError: ..."),
    ({"sends": [{"node": "b", "arg": {1}}]},
     "failed to encode send.arg: TypeError: Object of type set is not JSON serializable"),
    ({"sends": [{"node": "b", "arg": float("nan")}]}, "send.arg must be valid JSON value: expected value at line 1 column 1"),
    ({"update": {"x": 1}, "sends": []},
     "update must be dict[str,str]: invalid type: integer `1`, expected a string at line 1 column 7"),
    ({"update": ["x"], "sends": []}, "update must be dict[str,str]: invalid type: sequence, expected a map..."),
    ({"update": {"x"}, "sends": []}, "failed to encode update: TypeError: Object of type set is not JSON serializable"),
    ({"suspend": None, "sends": []}, "invalid suspend payload: invalid type: null, expected internally tagged enum..."),
    ({"suspend": {"kind": "later"}}, "invalid suspend payload: unknown variant `later`..."),
    ({"suspend": {1}}, "failed to encode suspend payload: TypeError: Object of type set is not JSON serializable"),
    ({CollidingKey(): 1}, "failed to read sends: RuntimeError: eq"),
]

# (exception raised by the callback, exact text after "callback failed for node `n`: ")
RAISED = [
    (ValueError("boom"), "ValueError: boom"),
    (KeyError(), "KeyError: "),
    (SystemExit(3), "SystemExit: 3"),
    (KeyboardInterrupt("stop"), "KeyboardInterrupt: stop"),
    (RuntimeError("bad \ud800 text"), "RuntimeError: bad \ufffd text"),
    (StrFails(), "StrFails: <exception str() failed>"),
]


def run_single(payload_or_error):
    """Runs a one-node graph whose callback returns or raises the given value."""
    engine = PyTarnEngine()

    def callback(node, arg, state):
        if isinstance(payload_or_error, BaseException):
            raise payload_or_error
        return payload_or_error

    return bounded(engine.run_graph_py, "n", "end", {}, callback)


class InvalidPayloadTest(unittest.TestCase):
    def assert_run_fails(self, payload_or_error, expected):
        with self.assertRaises(ValueError) as caught:
            run_single(payload_or_error)
        message = str(caught.exception)
        if expected.endswith("..."):
            self.assertTrue(message.startswith(expected[:-3]), message)
        else:
            self.assertEqual(message, expected)

    def test_invalid_payload_table(self):
        for payload, expected in INVALID_PAYLOADS:
            with self.subTest(expected=expected):
                self.assert_run_fails(payload, "invalid callback payload for `n`: " + expected)

    def test_raised_exception_table(self):
        for error, expected in RAISED:
            with self.subTest(expected=expected):
                self.assert_run_fails(error, "callback failed for node `n`: " + expected)

    def test_callback_that_is_not_callable(self):
        engine = PyTarnEngine()
        with self.assertRaises(ValueError) as caught:
            bounded(engine.run_graph_py, "n", "end", {}, 42)
        self.assertTrue(str(caught.exception).startswith("callback failed for node `n`: TypeError: "))


class ValidPayloadTest(unittest.TestCase):
    def run_graph(self, payloads, **kwargs):
        """Runs a graph whose node callbacks answer from `payloads` by name."""
        engine = PyTarnEngine()
        calls = []

        def callback(node, arg, state):
            calls.append((node, arg))
            return payloads[node]

        final = bounded(engine.run_graph_py, "a", "end", {}, callback, **kwargs)
        return final, calls

    def test_completions(self):
        for payload in ({"sends": []}, {"update": None, "sends": []}, {"suspended": 1, "sends": []}):
            with self.subTest(payload=payload):
                final, calls = self.run_graph({"a": payload})
                self.assertEqual((final, calls), ({}, [("a", {})]))

    def test_update_and_send_without_arg(self):
        final, calls = self.run_graph({"a": {"update": {"x": "1"}, "sends": [{"node": "b"}]},
                                       "b": {"sends": []}})
        self.assertEqual(final, {"x": "1"})
        self.assertEqual(calls, [("a", {}), ("b", None)])

    def test_dict_subclasses_are_read_without_getitem(self):
        payload = RaisingGetitem(sends=[RaisingGetitem(node="b", arg=[1])], update=RaisingGetitem(x='"y"'))
        final, calls = self.run_graph({"a": payload, "b": {"sends": []}})
        self.assertEqual(final, {"x": '"y"'})
        self.assertEqual(calls[1], ("b", [1]))

    def test_suspend_wins_over_sends(self):
        engine = PyTarnEngine()
        engine.add_async_channel("go")
        engine.publish_obj("go", 1)
        arguments = []

        def callback(node, arg, state):
            arguments.append(arg)
            if len(arguments) == 1:
                return {"suspend": {"kind": "condition", "condition": {"kind": "channel", "channel": "go", "min": 1}},
                        "sends": "ignored"}
            return {"sends": []}

        bounded(engine.run_graph_py, "a", "end", {"k": 1}, callback)
        self.assertEqual(len(arguments), 2)
        self.assertEqual(arguments[1]["__fl_resume_arg__"], {"k": 1})

    def test_sends_list_shrinking_during_conversion(self):
        # json.dumps calls items() of a dict subclass, which may run any
        # code; here it empties the sends list while it is being read.
        sends = []

        class Shrinking(dict):
            def items(self):
                sends.clear()
                return super().items()

        sends.extend([{"node": "b", "arg": Shrinking(v=1)}, {"node": "c"}, {"node": "d"}])
        final, calls = self.run_graph({"a": {"sends": sends}, "b": {"sends": []}, "c": {"sends": []},
                                       "d": {"sends": []}})
        self.assertEqual(calls, [("a", {}), ("b", {"v": 1})])


if __name__ == "__main__":
    unittest.main()
