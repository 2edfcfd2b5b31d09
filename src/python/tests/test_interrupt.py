"""Ctrl-C (a real SIGINT) stops every blocking call with KeyboardInterrupt."""
import os
import signal
import subprocess
import sys
import textwrap
import time
import unittest

from support import hang_bound

PRELUDE = """
import sys, threading, time
from flowloom_tarn_core import PyTarnEngine
engine = PyTarnEngine()
engine.add_async_channel("c")
engine.add_custom_output_stream("s")
def blocked(call, *args):
    print("ready", flush=True)
    try:
        call(*args)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
        return
    print("returned", flush=True)
"""

SCENARIOS = {
    "wait_channel": """
        blocked(engine.wait_channel, "c", 1)
        # The interrupted wait took nothing: the next value goes to the next wait.
        engine.publish_obj("c", 7)
        print(engine.wait_channel("c", 1)["value"])
    """,
    "wait_timer(inf)": """
        blocked(engine.wait_timer, float("inf"))
    """,
    "receive_stream_obj": """
        engine.start_stream("custom")
        blocked(engine.receive_stream_obj, "s")
        engine.send_custom_stream_event_obj("s", 8)
        print(engine.receive_stream_obj("s"))
    """,
    "run_graph_py": """
        calls = []
        def callback(node, arg, state):
            calls.append(node)
            if node == "sleeper":
                time.sleep(0.6)  # still running when the run is interrupted
                return {"sends": [{"node": "late"}]}
            return {"sends": []}
        blocked(engine.run_graph_py, "sleeper", "never", {}, callback, "custom")
        time.sleep(1)
        # The sleeper finished on its own, nothing ran after it, and the streams are closed.
        print(calls, engine.receive_stream_obj("s"))
    """,
}

EXPECTED = {
    "wait_channel": "ready\ninterrupted\n7\n",
    "wait_timer(inf)": "ready\ninterrupted\n",
    "receive_stream_obj": "ready\ninterrupted\n8\n",
    "run_graph_py": "ready\ninterrupted\n['sleeper'] None\n",
}


class InterruptTest(unittest.TestCase):
    def test_sigint_stops_blocked_calls(self):
        for name, body in SCENARIOS.items():
            with self.subTest(call=name):
                child = subprocess.Popen([sys.executable, "-c", PRELUDE + textwrap.dedent(body)],
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=os.environ.copy())
                try:
                    self.assertEqual(child.stdout.readline(), b"ready\n")
                    time.sleep(0.3)  # let the call block
                    child.send_signal(signal.SIGINT)
                    out, err = child.communicate(timeout=hang_bound(20))
                finally:
                    child.kill()
                    child.wait()
                self.assertEqual(err.decode(errors="replace"), "")
                self.assertEqual("ready\n" + out.decode(), EXPECTED[name])
                self.assertEqual(child.returncode, 0)


if __name__ == "__main__":
    unittest.main()
