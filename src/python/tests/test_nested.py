"""Blocking engine calls made from inside node callbacks never starve the
node pool: it runs stand-in threads while callbacks are blocked."""
import os
import subprocess
import sys
import textwrap
import unittest

from flowloom_tarn_core import PyTarnEngine
from support import bounded, hang_bound

NESTED_RUNS = """
from flowloom_tarn_core import PyTarnEngine
engine = PyTarnEngine()
def inner(node, arg, state):
    return {"update": {"inner": "true"}, "sends": []}
def outer(node, arg, state):
    if node == "entry":
        return {"sends": [{"node": "nest"}, {"node": "nest"}]}
    return {"update": {"nested": engine.run_graph_py("i", "i", {}, inner)["inner"]}, "sends": []}
print(engine.run_graph_py("entry", "none", {}, outer))
"""


class NestedCallTest(unittest.TestCase):
    def test_parallel_nodes_each_run_a_nested_graph(self):
        for pool_size in ("1", "2"):
            with self.subTest(node_pool_size=pool_size):
                env = dict(os.environ, FLOWLOOM_NODE_POOL_SIZE=pool_size)
                finished = subprocess.run([sys.executable, "-c", textwrap.dedent(NESTED_RUNS)],
                                          capture_output=True, timeout=hang_bound(30), env=env)
                self.assertEqual(finished.stderr.decode(errors="replace"), "")
                self.assertEqual(finished.stdout.decode(), "{'nested': 'true'}\n")

    def test_waiting_nodes_let_the_node_that_publishes_run(self):
        engine = PyTarnEngine()
        engine.add_async_channel("c")

        def callback(node, arg, state):
            if node == "entry":
                return {"sends": [{"node": "waiter"}, {"node": "waiter"}, {"node": "publisher"}]}
            if node == "publisher":
                engine.publish_obj("c", 1)
                engine.publish_obj("c", 2)
                return {"sends": []}
            event = engine.wait_any_of_obj({"conditions": [{"kind": "channel", "channel": "c", "min": 1},
                                                           {"kind": "timer", "seconds": 60}]})
            return {"update": {"waited_%s" % event["value"]: event["condition"]}, "sends": []}

        state = bounded(engine.run_graph_py, "entry", "none", {}, callback)
        self.assertEqual(state, {"waited_1": "channel", "waited_2": "channel"})


if __name__ == "__main__":
    unittest.main()
