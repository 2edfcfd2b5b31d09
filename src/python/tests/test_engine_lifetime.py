"""An engine whose last reference goes while one of its runs blocks: the run
ends as it would have, with its state, through both modules."""
import gc
import threading
import unittest

import flowloom
from flowloom_tarn_core import PyTarnEngine
from support import Background, hang_bound


class EngineLifetimeTest(unittest.TestCase):
    def test_a_blocking_run_outlives_its_dropped_py_tarn_engine(self):
        holder = [PyTarnEngine()]
        run_graph = holder[0].run_graph_py  # the only reference left once the holder lets go

        def callback(node, arg, state):
            if node == "first":
                holder.clear()
                gc.collect()
                return {"update": {"first": "1"}, "sends": [{"node": "second", "arg": None}]}
            return {"update": {"second": "2"}, "sends": []}

        final = Background(run_graph, "first", "second", {}, callback, stream_mode="custom").result()
        self.assertEqual(final, {"first": "1", "second": "2"})

    def test_a_run_outlives_its_dropped_flowloom_engine(self):
        entered, dropped = threading.Event(), threading.Event()

        def callback(node, arg, state):
            if node == "first":
                entered.set()
                dropped.wait(hang_bound())
                return {"update": {"first": 1}, "sends": ["second"]}
            return {"update": {"second": 2}}

        engine = flowloom.Engine()
        run = engine.start("first", "second", {}, callback)
        self.assertTrue(entered.wait(hang_bound()))
        del engine
        gc.collect()
        dropped.set()
        self.assertEqual(run.result(hang_bound()), {"first": 1, "second": 2})


if __name__ == "__main__":
    unittest.main()
