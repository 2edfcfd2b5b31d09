"""Shape of the module and of the PyTarnEngine class."""
import ctypes
import importlib
import sys
import unittest
import weakref

import flowloom_tarn_core
from flowloom_tarn_core import PyTarnEngine
from support import bounded

# Name and stored text signature of every method, in method-table order.
METHODS = [
    ("add_async_channel", "($self, name)"),
    ("add_custom_output_stream", "($self, stream_name)"),
    ("publish_obj", "($self, channel, value)"),
    ("wait_channel", "($self, channel, min, max=None)"),
    ("wait_timer", "($self, seconds)"),
    ("wait_any_of_obj", "($self, any_of_payload)"),
    ("wait_all_of_obj", "($self, all_of_payload)"),
    ("_wait_any_of_json", "($self, any_of_json)"),
    ("_wait_all_of_json", "($self, all_of_json)"),
    ("wait_condition_json", "($self, cond_json)"),
    ("start_stream", "($self, stream_mode=None)"),
    ("receive_stream_obj", "($self, stream_name)"),
    ("send_custom_stream_event_obj", "($self, stream_name, value)"),
    ("close_all_streams", "($self)"),
    ("run_graph_py", "($self, entry_point, finish_point, initial_state, callback, stream_mode=None, "
                     "node_locked_fields=None)"),
    ("get_state_field_updated_count", "($self)"),
]


class ModuleShapeTest(unittest.TestCase):
    def test_module_exports_only_the_class(self):
        self.assertEqual(flowloom_tarn_core.__all__, ["PyTarnEngine"])
        self.assertIs(flowloom_tarn_core.PyTarnEngine, PyTarnEngine)
        self.assertEqual(flowloom_tarn_core.__doc__, "")
        public = {name for name in vars(flowloom_tarn_core) if not name.startswith("__")}
        self.assertEqual(public, {"PyTarnEngine"})

    def test_reimport_returns_the_same_module_object(self):
        del sys.modules["flowloom_tarn_core"]
        try:
            again = importlib.import_module("flowloom_tarn_core")
        finally:
            sys.modules["flowloom_tarn_core"] = flowloom_tarn_core
        self.assertIs(again, flowloom_tarn_core)
        self.assertEqual(again.__all__, ["PyTarnEngine"])

    def test_second_interpreter_is_refused(self):
        import _interpreters
        interp = _interpreters.create(_interpreters.new_config("legacy"))
        try:
            failure = _interpreters.run_string(interp, "import flowloom_tarn_core")
        finally:
            _interpreters.destroy(interp)
        self.assertIsNotNone(failure)
        self.assertEqual(failure.type.__name__, "ImportError")
        self.assertTrue(failure.msg.startswith("flowloom_tarn_core does not support subinterpreters"), failure.msg)


class ClassShapeTest(unittest.TestCase):
    def test_names_and_signature(self):
        self.assertEqual(PyTarnEngine.__module__, "builtins")
        self.assertEqual(PyTarnEngine.__qualname__, "PyTarnEngine")
        self.assertEqual(repr(PyTarnEngine), "<class 'builtins.PyTarnEngine'>")
        self.assertEqual(PyTarnEngine.__text_signature__, "()")
        self.assertFalse(PyTarnEngine.__doc__)
        self.assertEqual(PyTarnEngine.__bases__, (object,))

    def test_methods_in_table_order_with_text_signatures(self):
        listed = [name for name in vars(PyTarnEngine) if not name.startswith("__")]
        self.assertEqual(listed, [name for name, _ in METHODS])
        for name, signature in METHODS:
            with self.subTest(method=name):
                method = getattr(PyTarnEngine, name)
                self.assertEqual(method.__text_signature__, signature)
                self.assertIsNone(method.__doc__)

    def test_final_without_dict_or_weakref(self):
        with self.assertRaises(TypeError):
            type("Sub", (PyTarnEngine,), {})
        engine = PyTarnEngine()
        with self.assertRaises(AttributeError):
            engine.anything = 1
        with self.assertRaises(TypeError):
            weakref.ref(engine)

    def test_instances_are_independent(self):
        first, second = PyTarnEngine(), PyTarnEngine()
        first.add_async_channel("c")
        first.publish_obj("c", 1)
        with self.assertRaisesRegex(ValueError, "^Unknown channel `c`$"):
            second.publish_obj("c", 1)
        first.add_custom_output_stream("s")
        second.start_stream("custom")  # `s` belongs to the first engine only
        second.send_custom_stream_event_obj("s", 1)
        self.assertIsNone(bounded(second.receive_stream_obj, "s"))
        bounded(first.run_graph_py, "a", "a", {}, lambda n, a, s: {"update": {"x": "1"}, "sends": []})
        self.assertEqual(first.get_state_field_updated_count(), 1)
        self.assertEqual(second.get_state_field_updated_count(), 0)


class CInterfaceInModuleTest(unittest.TestCase):
    """The module file also serves C hosts through the rc_ functions."""

    def test_rc_functions_are_callable(self):
        lib = ctypes.CDLL(flowloom_tarn_core.__file__)
        lib.rc_engine_new.restype = ctypes.c_void_p
        lib.rc_engine_free.argtypes = [ctypes.c_void_p]
        lib.rc_add_async_channel.restype = ctypes.c_void_p
        lib.rc_add_async_channel.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
        lib.rc_publish_json.restype = ctypes.c_void_p
        lib.rc_publish_json.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p]
        lib.rc_string_free.argtypes = [ctypes.c_void_p]

        def answer(response):
            text = ctypes.string_at(response).decode()
            lib.rc_string_free(response)
            return text

        handle = lib.rc_engine_new()
        try:
            self.assertIn('"ok":true', answer(lib.rc_add_async_channel(handle, b"c")))
            self.assertIn('"ok":true', answer(lib.rc_publish_json(handle, b"c", b"[1]")))
            self.assertIn("Unknown channel `d`", answer(lib.rc_publish_json(handle, b"d", b"1")))
        finally:
            lib.rc_engine_free(handle)


if __name__ == "__main__":
    unittest.main()
