"""Argument binding and conversion of the constructor and the methods."""
import unittest

from flowloom_tarn_core import PyTarnEngine
from support import bounded


class IndexWithCause:
    """__index__ raising a TypeError that carries a cause."""

    def __index__(self):
        raise TypeError("inner") from KeyError("why")


class IndexRaisingValueError:
    def __index__(self):
        raise ValueError("not a TypeError")


E = PyTarnEngine()

# (call, exception type, exact message or None to skip, required message prefix)
FAILURES = [
    (lambda: PyTarnEngine(1), TypeError,
     "PyTarnEngine.__new__() takes 0 positional arguments but 1 was given", ""),
    (lambda: PyTarnEngine(1, 2), TypeError,
     "PyTarnEngine.__new__() takes 0 positional arguments but 2 were given", ""),
    (lambda: PyTarnEngine(x=1), TypeError,
     "PyTarnEngine.__new__() got an unexpected keyword argument 'x'", ""),
    (lambda: E.add_async_channel("a", "b"), TypeError,
     "PyTarnEngine.add_async_channel() takes 1 positional arguments but 2 were given", ""),
    (lambda: E.wait_channel("c", 1, 2, 3), TypeError,
     "PyTarnEngine.wait_channel() takes from 2 to 3 positional arguments but 4 were given", ""),
    (lambda: E.start_stream("custom", "x"), TypeError,
     "PyTarnEngine.start_stream() takes from 0 to 1 positional arguments but 2 were given", ""),
    (lambda: E.wait_channel("c"), TypeError,
     "PyTarnEngine.wait_channel() missing 1 required positional argument: 'min'", ""),
    (lambda: E.publish_obj(), TypeError,
     "PyTarnEngine.publish_obj() missing 2 required positional arguments: 'channel' and 'value'", ""),
    (lambda: E.run_graph_py(), TypeError,
     "PyTarnEngine.run_graph_py() missing 4 required positional arguments: "
     "'entry_point', 'finish_point', 'initial_state' and 'callback'", ""),
    (lambda: E.run_graph_py("a", initial_state={}), TypeError,
     "PyTarnEngine.run_graph_py() missing 2 required positional arguments: 'finish_point' and 'callback'", ""),
    (lambda: E.wait_channel("c", 1, channel="d"), TypeError,
     "PyTarnEngine.wait_channel() got multiple values for argument 'channel'", ""),
    (lambda: E.publish_obj("c", 1, bogus=2), TypeError,
     "PyTarnEngine.publish_obj() got an unexpected keyword argument 'bogus'", ""),
    (lambda: E.add_async_channel(5), TypeError,
     "argument 'name': 'int' object cannot be converted to 'PyString'", ""),
    (lambda: E.add_async_channel(None), TypeError,
     "argument 'name': 'NoneType' object cannot be converted to 'PyString'", ""),
    (lambda: E.add_async_channel(b"c"), TypeError,
     "argument 'name': 'bytes' object cannot be converted to 'PyString'", ""),
    (lambda: E.run_graph_py("a", "b", {}, None, stream_mode=1), TypeError,
     "argument 'stream_mode': 'int' object cannot be converted to 'PyString'", ""),
    (lambda: E.wait_channel("c", 1.5), TypeError, None, "argument 'min': "),
    (lambda: E.wait_channel("c", "1"), TypeError, None, "argument 'min': "),
    (lambda: E.wait_channel("c", 1, max=2.5), TypeError, None, "argument 'max': "),
    (lambda: E.wait_timer("1"), TypeError, None, "argument 'seconds': "),
    (lambda: E.wait_timer(None), TypeError, None, "argument 'seconds': "),
    (lambda: E.wait_channel("c", -1), OverflowError, None, ""),
    (lambda: E.wait_channel("c", 2 ** 64), OverflowError, None, ""),
    (lambda: E.wait_channel("c", 1, max=-1), OverflowError, None, ""),
    (lambda: E.wait_channel("c", IndexRaisingValueError()), ValueError, "not a TypeError", ""),
    (lambda: E.add_async_channel("\ud800"), UnicodeEncodeError, None, ""),
    (lambda: E.close_all_streams(1), TypeError, None, ""),
    (lambda: E.get_state_field_updated_count(x=1), TypeError, None, ""),
]


class BindingFailureTest(unittest.TestCase):
    def test_failure_table(self):
        for index, (call, error_type, message, prefix) in enumerate(FAILURES):
            with self.subTest(case=index, expected=message or prefix):
                with self.assertRaises(error_type) as caught:
                    call()
                self.assertIs(type(caught.exception), error_type)
                text = str(caught.exception)
                if message is not None:
                    self.assertEqual(text, message)
                self.assertTrue(text.startswith(prefix), text)

    def test_reworded_type_error_keeps_the_cause(self):
        with self.assertRaises(TypeError) as caught:
            E.wait_channel("c", IndexWithCause())
        self.assertEqual(str(caught.exception), "argument 'min': inner")
        self.assertIsInstance(caught.exception.__cause__, KeyError)

    def test_instance_usable_after_failures(self):
        engine = PyTarnEngine()
        for call in (lambda: engine.wait_channel("c"), lambda: engine.add_async_channel(5),
                     lambda: engine.publish_obj("nope", 1)):
            with self.assertRaises(Exception):
                call()
        engine.add_async_channel("c")
        engine.publish_obj("c", 1)
        self.assertEqual(bounded(engine.wait_channel, "c", 1)["value"], 1)


class BindingAcceptanceTest(unittest.TestCase):
    def setUp(self):
        self.engine = PyTarnEngine()
        self.engine.add_async_channel("c")

    def test_keywords_and_defaults(self):
        self.engine.publish_obj(value=[1], channel="c")
        self.assertEqual(bounded(self.engine.wait_channel, min=1, channel="c")["value"], [1])
        for max_given in (None, 0):  # both mean "take exactly min"
            for v in (1, 2, 3):
                self.engine.publish_obj("c", v)
            self.assertEqual(bounded(self.engine.wait_channel, "c", 2, max_given)["value"], [1, 2])
            self.assertEqual(bounded(self.engine.wait_channel, "c", 1)["value"], 3)

    def test_u64_accepts_bool_and_index(self):
        class Two:
            def __index__(self):
                return 2

        for v in (1, 2, 3):
            self.engine.publish_obj("c", v)
        self.assertEqual(bounded(self.engine.wait_channel, "c", True)["value"], 1)
        self.assertEqual(bounded(self.engine.wait_channel, "c", Two())["value"], [2, 3])

    def test_str_subclass_and_float_conversion(self):
        class Name(str):
            pass

        self.engine.add_async_channel(Name("d"))
        self.engine.publish_obj(Name("d"), "x")
        self.assertEqual(bounded(self.engine.wait_channel, "d", 1)["value"], "x")

        class Seconds:
            def __float__(self):
                return 0.01

        self.assertEqual(self.engine.wait_timer(Seconds()), {"condition": "timer", "seconds": 0.01})

    def test_int_seconds_become_a_float(self):
        event = self.engine.wait_timer(1)
        self.assertEqual(event, {"condition": "timer", "seconds": 1.0})
        self.assertIs(type(event["seconds"]), float)


if __name__ == "__main__":
    unittest.main()
