"""Output streams from Python: sending, receiving, closing, and streaming
during a run to a second Python thread."""
import time
import unittest

from flowloom_tarn_core import PyTarnEngine
from support import Background, bounded, channel_wait, hang_bound


class StreamTest(unittest.TestCase):
    def setUp(self):
        self.engine = PyTarnEngine()
        self.engine.add_custom_output_stream("updates")

    def test_unknown_stream_or_streaming_off_returns_none_at_once(self):
        self.assertIsNone(bounded(self.engine.receive_stream_obj, "updates"))  # streaming is off
        self.engine.start_stream("custom")
        self.assertIsNone(bounded(self.engine.receive_stream_obj, "other"))

    def test_events_in_order_with_sorted_keys(self):
        self.engine.start_stream(" custom ")
        for event in ({"b": 1, "a": 2}, [1, "x"], None):
            self.engine.send_custom_stream_event_obj("updates", event)
        first = bounded(self.engine.receive_stream_obj, "updates")
        self.assertEqual(list(first), ["a", "b"])
        self.assertEqual(bounded(self.engine.receive_stream_obj, "updates"), [1, "x"])
        # A null event is an event: it is not the end of the stream.
        self.engine.close_all_streams()
        self.assertIsNone(bounded(self.engine.receive_stream_obj, "updates"))

    def test_failures(self):
        with self.assertRaises(ValueError) as caught:
            self.engine.start_stream("other")
        self.assertEqual(str(caught.exception), "unsupported stream_mode `other`, only `custom` is supported")
        with self.assertRaises(ValueError) as caught:
            self.engine.add_custom_output_stream(" \t")
        self.assertEqual(str(caught.exception), "custom output stream name cannot be empty")
        with self.assertRaisesRegex(ValueError, "^Invalid Python JSON value: "):
            self.engine.send_custom_stream_event_obj("updates", float("nan"))
        with self.assertRaises(TypeError):
            self.engine.send_custom_stream_event_obj("updates", {1, 2})

    def test_start_stream_without_mode_turns_streaming_off(self):
        self.engine.start_stream("custom")
        self.engine.start_stream()
        self.engine.send_custom_stream_event_obj("updates", 1)
        self.assertIsNone(bounded(self.engine.receive_stream_obj, "updates"))

    def test_receive_releases_the_interpreter_lock(self):
        self.engine.start_stream("custom")
        receiver = Background(self.engine.receive_stream_obj, "updates")
        time.sleep(0.02)
        self.assertFalse(receiver.done())
        self.engine.send_custom_stream_event_obj("updates", "hello")
        self.assertEqual(receiver.result(), "hello")

    def test_close_from_another_thread_ends_a_waiting_receive(self):
        self.engine.start_stream("custom")
        receiver = Background(self.engine.receive_stream_obj, "updates")
        time.sleep(0.02)
        self.engine.close_all_streams()
        self.assertIsNone(receiver.result())

    def test_events_of_a_run_read_by_a_second_thread(self):
        self.engine.add_async_channel("ack")
        received = []

        def read_three():
            # Until the run has started streaming, a receive ends at once.
            deadline = time.monotonic() + hang_bound()
            while len(received) < 3 and time.monotonic() < deadline:
                event = self.engine.receive_stream_obj("updates")
                if event is None:
                    time.sleep(0.005)
                else:
                    received.append(event)
            self.engine.publish_obj("ack", len(received))

        def callback(node, arg, state):
            if node == "produce":
                for i in range(3):
                    self.engine.send_custom_stream_event_obj("updates", {"step": i})
                return {"sends": [{"node": "finish"}]}
            if "__fl_resume_arg__" in (arg or {}):
                return {"update": {"acked": str(arg["__fl_resume_event__"]["value"])}, "sends": []}
            # The run goes on only once the reader has taken all three events.
            return {"suspend": channel_wait("ack")}

        reader = Background(read_three)
        final = bounded(self.engine.run_graph_py, "produce", "finish", {}, callback, stream_mode="custom")
        reader.result()
        self.assertEqual(final, {"acked": "3"})
        self.assertEqual(received, [{"step": 0}, {"step": 1}, {"step": 2}])
        # The run closed every stream: a receive now ends at once.
        self.assertIsNone(bounded(self.engine.receive_stream_obj, "updates"))


if __name__ == "__main__":
    unittest.main()
