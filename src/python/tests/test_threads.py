"""Several Python threads using engines at once, and the release of Python
references that node and run-loop threads drop without the interpreter lock."""
import gc
import threading
import time
import unittest
import weakref

from flowloom_tarn_core import PyTarnEngine
from support import Background, chain_callback, hang_bound


class ConcurrentRunsTest(unittest.TestCase):
    def run_from_threads(self, engines, runs_per_thread=5, length=20):
        barrier = threading.Barrier(len(engines))

        def worker(engine, tag):
            barrier.wait(hang_bound())
            results = []
            for _ in range(runs_per_thread):
                results.append(engine.run_graph_py("n0", "n%d" % (length - 1), {"tag": tag}, chain_callback()))
            return results

        workers = [Background(worker, engine, i) for i, engine in enumerate(engines)]
        expected = {"f%d" % i: str(i) for i in range(length)}
        for i, background in enumerate(workers):
            for final in background.result(hang_bound(60)):
                self.assertEqual(final, dict(expected, tag=str(i)))

    def test_runs_on_one_shared_instance(self):
        engine = PyTarnEngine()
        self.run_from_threads([engine] * 4)

    def test_runs_on_separate_instances(self):
        self.run_from_threads([PyTarnEngine() for _ in range(4)])

    def test_publishers_and_waiters_on_many_threads(self):
        engine = PyTarnEngine()
        engine.add_async_channel("c")
        count = 200
        waiters = [Background(lambda: [engine.wait_channel("c", 1)["value"] for _ in range(count // 4)])
                   for _ in range(4)]
        publishers = [Background(lambda base=base: [engine.publish_obj("c", base + i) for i in range(count // 2)])
                      for base in (0, count // 2)]
        for publisher in publishers:
            publisher.result()
        taken = sorted(v for waiter in waiters for v in waiter.result())
        self.assertEqual(taken, list(range(count)))


class Callable:
    """A callback object whose lifetime the tests can watch."""

    def __call__(self, node, arg, state):
        return {"sends": []}


class ReferenceReleaseTest(unittest.TestCase):
    def assert_released(self, ref, engine):
        # The last reference may be dropped on a node or run-loop thread just
        # after the run returned; it is applied when a thread next enters the
        # module.
        deadline = time.monotonic() + hang_bound()
        while ref() is not None and time.monotonic() < deadline:
            engine.get_state_field_updated_count()
            gc.collect()
            time.sleep(0.005)
        self.assertIsNone(ref(), "the callback was never released")

    def test_callback_is_released_after_a_run(self):
        engine = PyTarnEngine()
        callback = Callable()
        ref = weakref.ref(callback)
        engine.run_graph_py("a", "a", {}, callback)
        del callback
        self.assert_released(ref, engine)

    def test_callback_is_released_after_a_failed_run_with_jobs_in_flight(self):
        engine = PyTarnEngine()
        gate = threading.Event()

        class Slow(Callable):
            def __call__(self, node, arg, state):
                if node == "start":
                    return {"sends": [{"node": "fail"}, {"node": "slow"}]}
                if node == "fail":
                    raise ValueError("first failure ends the run")
                gate.wait(hang_bound())
                return {"sends": []}

        callback = Slow()
        ref = weakref.ref(callback)
        with self.assertRaisesRegex(ValueError, "first failure ends the run"):
            engine.run_graph_py("start", "end", {}, callback)
        del callback
        gate.set()  # the slow job still holds the callable; it finishes after the run
        self.assert_released(ref, engine)


if __name__ == "__main__":
    unittest.main()
