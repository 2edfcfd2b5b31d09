"""What the end of a run guarantees: no callback of it starts after
run_graph_py has returned, and no channel value taken for it is lost."""
import threading
import time
import unittest

from flowloom_tarn_core import PyTarnEngine
from support import bounded, channel_wait, hang_bound


class RunEndTest(unittest.TestCase):
    def setUp(self):
        self.engine = PyTarnEngine()

    def test_no_callback_starts_after_the_run_returned(self):
        returned = threading.Event()
        started_late = []

        def callback(node, arg, state):
            if returned.is_set():
                started_late.append(node)
            if node == "entry":
                return {"sends": [{"node": "fin"}] + [{"node": "slow", "arg": i} for i in range(20)]}
            if node == "slow":
                time.sleep(0.03)
            return {"sends": []}

        bounded(self.engine.run_graph_py, "entry", "fin", {}, callback)
        returned.set()
        time.sleep(0.3)  # time for queued nodes to (wrongly) start
        self.assertEqual(started_late, [])

    def test_values_taken_for_an_ended_run_go_back_to_their_channel(self):
        # Each run races a publish against its finish: the waiting node's
        # value is either delivered to it, or, once the run has ended, back
        # in the channel.
        self.engine.add_async_channel("c")
        runs = 200
        seen = []
        engine = self.engine

        def callback(node, arg, state):
            if node == "entry":
                return {"sends": [{"node": "waiter"}, {"node": "publisher", "arg": arg["i"]}]}
            if node == "waiter":
                if isinstance(arg, dict) and "__fl_resume_event__" in arg:
                    seen.append(arg["__fl_resume_event__"]["value"])
                    return {"sends": []}
                return {"suspend": channel_wait("c")}
            if node == "publisher":
                engine.publish_obj("c", arg)
                return {"sends": [{"node": "fin"}]}
            return {"sends": []}

        for i in range(runs):
            bounded(self.engine.run_graph_py, "entry", "fin", {"i": i}, callback)
        drained = []
        deadline = time.monotonic() + hang_bound()
        while len(seen) + len(drained) < runs and time.monotonic() < deadline:
            event = self.engine.wait_any_of_obj({"conditions": [
                {"kind": "channel", "channel": "c", "min": 1, "max": 100000},
                {"kind": "timer", "seconds": 0.05}]})
            if event["condition"] == "channel":
                value = event["value"]
                drained.extend(value if isinstance(value, list) else [value])
        self.assertEqual(sorted(seen + drained), list(range(runs)))


if __name__ == "__main__":
    unittest.main()
