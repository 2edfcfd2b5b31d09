"""Interpreter exit while runs, waits and receives are still in progress on
daemon threads: the process must exit cleanly (status 0, nothing on stderr)."""
import os
import subprocess
import sys
import textwrap
import unittest

from support import hang_bound

PRELUDE = """
import sys, threading, time
from flowloom_tarn_core import PyTarnEngine
engine = PyTarnEngine()
started = threading.Event()
def in_background(fn, *args):
    threading.Thread(target=fn, args=args, daemon=True).start()
"""

SCENARIOS = {
    # Node callbacks sleep (releasing the interpreter lock) and fan out for
    # ever, so node jobs are queued, waiting for the lock and running when
    # the interpreter finalizes.
    "sleeping callbacks": """
        def callback(node, arg, state):
            started.set()
            time.sleep(0.005)
            return {"sends": [{"node": "a"}, {"node": "a"}]}
        in_background(engine.run_graph_py, "a", "never", {}, callback)
    """,
    # A callback computing in Python when the main thread asks for the lock.
    "busy callback": """
        def callback(node, arg, state):
            started.set()
            deadline = time.monotonic() + 0.05
            while time.monotonic() < deadline:
                pass
            return {"sends": [{"node": node}]}
        in_background(engine.run_graph_py, "a", "never", {}, callback)
    """,
    # A callback blocked in a wait method, another run suspended on a
    # channel, and host threads blocked in a wait and a receive.
    "blocked waits": """
        engine.add_async_channel("never")
        engine.add_custom_output_stream("s")
        def blocked(node, arg, state):
            started.set()
            engine.wait_channel("never", 1)
            return {"sends": []}
        suspending = lambda node, arg, state: {
            "suspend": {"kind": "condition", "condition": {"kind": "channel", "channel": "never", "min": 1}}}
        in_background(engine.run_graph_py, "a", "a", {}, blocked)
        other = PyTarnEngine()
        other.add_async_channel("never")
        in_background(other.run_graph_py, "b", "b", {}, suspending)
        in_background(engine.wait_channel, "never", 1)
        engine.start_stream("custom")
        in_background(engine.receive_stream_obj, "s")
    """,
    # Callbacks that publish and stream on every call.
    "callbacks using the engine": """
        engine.add_async_channel("c")
        engine.add_custom_output_stream("s")
        def callback(node, arg, state):
            started.set()
            engine.publish_obj("c", {"n": arg})
            engine.send_custom_stream_event_obj("s", [arg])
            time.sleep(0.001)
            return {"update": {"n": str(arg)}, "sends": [{"node": "a", "arg": (arg or 0) + 1}]}
        in_background(engine.run_graph_py, "a", "never", {}, callback, "custom")
        in_background(lambda: [engine.wait_channel("c", 1) for _ in iter(int, 1)])
    """,
}

EPILOGUE = """
if not started.wait(10):
    sys.exit(3)
time.sleep(0.05)
"""

ROUNDS = 3


# After the interpreter ends a node thread by forced unwinding, g++ 12's
# AddressSanitizer runtime can report a stack-buffer-overflow inside its own
# __asan_handle_no_return (its sigaltstack query lands on the stale poison of
# the unwound frames). The report is the runtime's, not the module's; the
# plain and ThreadSanitizer builds still run this test.
@unittest.skipIf(os.environ.get("FLOWLOOM_SANITIZER") == "address",
                 "g++ 12 AddressSanitizer misreports stacks ended by forced unwinding")
class ShutdownTest(unittest.TestCase):
    def test_exit_during_background_work(self):
        for name, body in SCENARIOS.items():
            script = PRELUDE + textwrap.dedent(body) + EPILOGUE
            for round_index in range(ROUNDS):
                with self.subTest(scenario=name, round=round_index):
                    finished = subprocess.run([sys.executable, "-c", script], capture_output=True,
                                              timeout=hang_bound(30), env=os.environ.copy())
                    self.assertEqual(finished.stderr.decode(errors="replace"), "")
                    self.assertEqual(finished.returncode, 0)


class LateRunTest(unittest.TestCase):
    """Runs started while the interpreter exits still work, on node threads
    that kept a thread state and on one first used then."""

    def test_runs_started_by_an_exit_function(self):
        # late_run runs while the interpreter exits. One node thread has a
        # thread state by then, the other (of two) has never run Python.
        script = textwrap.dedent("""
            import atexit
            def late_run():
                for _ in range(3):
                    print(engine.run_graph_py("a", "b", {}, lambda node, arg, state: {"sends": [{"node": "b"}]}
                                              if node == "a" else {"update": {"b": "2"}, "sends": []}))
            atexit.register(late_run)
            from flowloom_tarn_core import PyTarnEngine
            engine = PyTarnEngine()
            print(engine.run_graph_py("a", "a", {}, lambda node, arg, state: {"update": {"x": "1"}, "sends": []}))
        """)
        env = dict(os.environ, FLOWLOOM_NODE_POOL_SIZE="2")
        finished = subprocess.run([sys.executable, "-c", script], capture_output=True, timeout=hang_bound(30),
                                  env=env)
        self.assertEqual(finished.stderr.decode(errors="replace"), "")
        self.assertEqual(finished.stdout.decode(), "{'x': '1'}\n" + "{'b': '2'}\n" * 3)
        self.assertEqual(finished.returncode, 0)


if __name__ == "__main__":
    unittest.main()
