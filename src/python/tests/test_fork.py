"""A child made by fork() gets its own pools: new engines work there, and an
engine made before the fork fails with a clear error instead of hanging."""
import multiprocessing
import os
import unittest

from flowloom_tarn_core import PyTarnEngine
from support import bounded, hang_bound


def use_a_new_engine():
    """Runs a graph, a wait and a stream receive on a new engine; returns what they gave."""
    engine = PyTarnEngine()
    engine.add_async_channel("c")
    engine.add_custom_output_stream("s")

    def callback(node, arg, state):
        engine.publish_obj("c", 5)
        engine.send_custom_stream_event_obj("s", 6)
        return {"update": {"n": "1"}, "sends": []}

    state = engine.run_graph_py("a", "a", {}, callback, "custom")
    engine.start_stream("custom")
    engine.send_custom_stream_event_obj("s", 7)
    return state, engine.wait_channel("c", 1)["value"], engine.receive_stream_obj("s")


def use_in_child(parent_engine, results):
    try:
        results.put(use_a_new_engine())
        try:
            parent_engine.wait_timer(0)
            results.put("parent engine worked")
        except RuntimeError as error:
            results.put(str(error))
    except BaseException as error:  # reported to the parent
        results.put(repr(error))


@unittest.skipIf(os.environ.get("FLOWLOOM_SANITIZER") == "thread",
                 "ThreadSanitizer does not support starting threads after a multi-threaded fork")
class ForkTest(unittest.TestCase):
    def setUp(self):
        # The pools of this process exist and are busy before the fork.
        self.engine = PyTarnEngine()
        self.assertEqual(bounded(use_a_new_engine), ({"n": "1"}, 5, 7))

    def test_os_fork(self):
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:  # the child: report through the pipe, never return into unittest
            status = 1
            try:
                results = []
                results.append(repr(use_a_new_engine()))
                try:
                    self.engine.wait_timer(0)
                    results.append("parent engine worked")
                except RuntimeError as error:
                    results.append(str(error))
                os.write(write_end, "\n".join(results).encode())
                status = 0
            finally:
                os._exit(status)
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            report = pipe.read()
        _, status = os.waitpid(pid, 0)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0, report)
        self.assertEqual(report.splitlines(), [
            "({'n': '1'}, 5, 7)",
            "engine was created before fork() and cannot be used in this process; create a new one"])

    def test_multiprocessing_fork(self):
        context = multiprocessing.get_context("fork")
        results = context.Queue()
        child = context.Process(target=use_in_child, args=(self.engine, results))
        child.start()
        try:
            self.assertEqual(results.get(timeout=hang_bound(30)), ({"n": "1"}, 5, 7))
            self.assertIn("cannot be used in this process", results.get(timeout=hang_bound(30)))
        finally:
            child.join(hang_bound(30))
        self.assertEqual(child.exitcode, 0)


if __name__ == "__main__":
    unittest.main()
