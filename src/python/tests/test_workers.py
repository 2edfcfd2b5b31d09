"""Workers: runs enqueued in a store, claimed and driven by any engine's worker."""
import asyncio
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import flowloom
from support import Background, hang_bound

graph = flowloom.Graph()


@graph.node
def count(arg, state):
    """Five steps, each reading its own run's fields: a state seen from another run shows in the trail."""
    n = state["n"] + 1
    return {"update": {"n": n, "trail": state["trail"] + [state["name"]]}, "sends": ["count"] if n < 5 else []}


@graph.node
def ask(arg, state):
    if not isinstance(arg, flowloom.Resumed):
        return flowloom.suspend(flowloom.channel("approvals"))
    return {"update": {"approval": arg.event["value"]}}


@graph.node
def broken(arg, state):
    raise RuntimeError(f"cannot read {arg}")


# A process of its own that serves the store and exits while it drives a
# waiting run, without stopping its worker.
EXITING_WORKER = """
import sys, time, flowloom
engine = flowloom.Engine(store=sys.argv[1])
worker = engine.serve(lambda node, arg, state: flowloom.suspend(flowloom.channel("approvals")))
until = time.monotonic() + float(sys.argv[3])
while engine.run_record(sys.argv[2]).status != "waiting" and time.monotonic() < until:
    time.sleep(0.002)
"""

# A child of fork() that exits normally with its parent's serving worker: it
# cannot stop it, leaves it alone at exit, and the parent stops it.
FORKING_WORKER = """
import os, sys, time, flowloom
engine = flowloom.Engine(store=sys.argv[1])
worker = engine.serve(lambda node, arg, state: None)
time.sleep(0.2)  # its first claim done: no thread of the parent allocates as it forks (sanitizers' allocators)
pid = os.fork()
if pid == 0:
    try:
        worker.stop()
    except RuntimeError as error:
        print(error)
    sys.exit(0)
_, status = os.waitpid(pid, 0)
worker.stop()
print(os.waitstatus_to_exitcode(status))
"""


# A process of its own that serves the store until a signal comes: with the
# default SIGTERM ("default"), with a handler of its own set before serve()
# ("own"), or with serve(handle_signals=False) ("off").
SIGNALLED_WORKER = """
import signal, sys, time, flowloom
engine = flowloom.Engine(store=sys.argv[1])
if sys.argv[3] == "own":
    signal.signal(signal.SIGTERM, lambda *_: (print("own handler", flush=True), sys.exit(3)))
worker = engine.serve(lambda node, arg, state: flowloom.suspend(flowloom.channel("approvals")),
                      handle_signals=sys.argv[3] != "off")
while engine.run_record(sys.argv[2]).status != "waiting":
    time.sleep(0.002)
print("serving", flush=True)
time.sleep(3600)
"""


class WorkerTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="flowloom-workers-")
        self.url = "sqlite:///" + os.path.join(self.folder, "runs.db")
        self.engine = flowloom.Engine(store=self.url)
        self.engine.add_channel("approvals")

    def tearDown(self):
        shutil.rmtree(self.folder)

    def record_when(self, run_id, status):
        until = time.monotonic() + hang_bound()
        while (record := self.engine.run_record(run_id)).status != status:
            self.assertLess(time.monotonic(), until, f"run {run_id} is still {record.status}")
            time.sleep(0.002)
        return record

    def test_a_worker_drives_every_enqueued_run_to_its_end(self):
        counters = [self.engine.enqueue("count", "never", {"n": 0, "trail": [], "name": name}) for name in "xyz"]
        waiting = self.engine.enqueue("ask", "ask", {"n": 1}, id="order-1")
        failing = self.engine.enqueue("broken", "broken", {}, input="page 3", retry={"*": {"attempts": 2,
                                                                                         "initial": 0.001}})
        self.assertEqual(waiting, "order-1")
        record = self.engine.run_record(waiting)
        self.assertEqual((record.id, record.status, record.steps, record.state, record.owner, record.ended),
                         ("order-1", "running", 0, {"n": 1}, None, None))
        # Two at once, the waiting run among them: the others are claimed as runs end.
        with self.engine.serve(graph, max_runs=2):
            for run_id, name in zip(counters, "xyz"):
                record = self.record_when(run_id, "finished")
                self.assertEqual(record.result, {"n": 5, "name": name, "trail": [name] * 5})
                self.assertEqual((record.steps, record.error, record.state), (5, None, {}))
            record = self.record_when(failing, "failed")
            self.assertEqual((record.result, record.steps), (None, 2))
            self.assertRegex(record.error, "^callback failed for node `broken`: RuntimeError: cannot read page 3")
            self.assertEqual(self.record_when(waiting, "waiting").state, {"n": 1})
            self.engine.publish("approvals", {"by": "ana"})
            record = self.record_when(waiting, "finished")
        self.assertEqual(record.result, {"approval": {"by": "ana"}, "n": 1})
        self.assertEqual(self.engine.unfinished_runs(), [])

    def test_a_stopped_worker_hands_its_runs_back_or_lets_them_end(self):
        first = self.engine.serve(graph)
        self.engine.enqueue("ask", "ask", {}, id="order-2")
        self.record_when("order-2", "waiting")
        first.stop(hand_back=True)
        first.stop()
        self.assertEqual(self.engine.unfinished_runs(),
                         [{"id": "order-2", "status": "waiting", "waiting_on": ["approvals"]}])
        # Claimable at once by another engine on the same file: no lease holds it.
        other = flowloom.Engine(store=self.url)
        with other.serve(graph):
            other.publish("approvals", "yes")
            self.assertEqual(self.record_when("order-2", "finished").result, {"approval": "yes"})

        started, release = threading.Event(), threading.Event()

        def slow(node, arg, state):
            started.set()
            release.wait(hang_bound())
            return {"update": {"done": True}}

        worker = self.engine.serve(slow)
        self.engine.enqueue("slow", "slow", {}, id="slow-1")
        self.assertTrue(started.wait(hang_bound()))
        stopping = Background(worker.stop, hand_back=False)
        time.sleep(0.05)
        self.assertFalse(stopping.done())
        release.set()
        stopping.result()
        self.assertEqual(self.engine.run_record("slow-1").result, {"done": True})

    def test_a_worker_stopped_from_its_runs_callback_loses_no_run(self):
        for hand_back in (False, True):
            with self.subTest(hand_back=hand_back):
                run_id = f"stop-{hand_back}"
                holder, answers = [], []

                def stopping(node, arg, state):
                    if node == "stop":
                        holder[0].stop(hand_back=hand_back)  # returns at once: it waits for no run
                        answers.append(holder[0].last_error)
                        return {"update": {"stopped": True}, "sends": ["end"]}
                    return {"update": {"ended": True}}

                holder.append(self.engine.serve(stopping))
                self.engine.enqueue("stop", "end", {}, id=run_id)
                if hand_back:
                    until = time.monotonic() + hang_bound()
                    while not answers:
                        self.assertLess(time.monotonic(), until)
                        time.sleep(0.002)
                    holder[0].stop()  # from outside: the run here has ended once it returns
                    self.assertEqual(self.engine.run_record(run_id).status, "running")
                    with self.engine.serve(lambda node, arg, state: {"update": {node: True},
                                                                     "sends": ["end"] if node == "stop" else []}):
                        record = self.record_when(run_id, "finished")
                    self.assertEqual(record.result, {"end": True, "stop": True})
                else:
                    record = self.record_when(run_id, "finished")
                    self.assertEqual(record.result, {"ended": True, "stopped": True})
                    holder[0].stop()
                self.assertEqual(answers, [None])

    def test_a_worker_whose_claims_fail_says_why(self):
        os.environ["FLOWLOOM_STORE_LEASE_MS"] = "300"  # it looks for runs every 100 ms
        try:
            engine = flowloom.Engine(store=self.url)
        finally:
            del os.environ["FLOWLOOM_STORE_LEASE_MS"]
        worker = engine.serve(graph)
        self.assertIsNone(worker.last_error)
        path = self.url[len("sqlite:///"):]
        for suffix in ("", "-wal", "-shm"):
            os.remove(path + suffix)
        gone = f"store {path}: the database file was removed or replaced while open"
        until = time.monotonic() + hang_bound()
        while worker.last_error is None:
            self.assertLess(time.monotonic(), until)
            time.sleep(0.01)
        self.assertEqual(worker.last_error, gone)
        worker.stop()
        self.assertEqual(worker.last_error, gone)
        with self.assertRaisesRegex(ValueError, "^cannot claim runs: " + re.escape(gone)):
            engine.serve(graph)

    def test_a_process_that_exits_serving_hands_its_runs_back(self):
        self.engine.enqueue("ask", "ask", {}, id="order-3")
        subprocess.run([sys.executable, "-c", EXITING_WORKER, self.url, "order-3", str(hang_bound())], check=True,
                       timeout=hang_bound())
        self.assertEqual(self.engine.run_record("order-3").status, "waiting")
        resumed = self.engine.resume("order-3", graph)
        self.engine.publish("approvals", "late")
        self.assertEqual(resumed.result(hang_bound()), {"approval": "late"})

    def test_sigterm_hands_a_serving_processs_runs_back_then_does_what_it_did_before(self):
        cases = [  # SIGTERM as set before serve(), whether its runs go back, how the process ends
            ("default", True, -signal.SIGTERM, ""),
            ("own", True, 3, "own handler\n"),
            ("off", False, -signal.SIGTERM, ""),
        ]
        for how, handed_back, ending, said in cases:
            with self.subTest(how):
                run_id = self.engine.enqueue("ask", "ask", {}, id=f"deploy-{how}")
                with subprocess.Popen([sys.executable, "-c", SIGNALLED_WORKER, self.url, run_id, how],
                                      stdout=subprocess.PIPE, text=True) as served:
                    self.assertEqual(served.stdout.readline(), "serving\n")
                    served.send_signal(signal.SIGTERM)
                    self.assertEqual(served.wait(hang_bound()), ending)
                    self.assertEqual(served.stdout.read(), said)
                # Handed back, the run has no owner; otherwise it names the
                # dead process until it is claimed, which it may be at once.
                self.assertEqual(self.engine.run_record(run_id).owner is None, handed_back)
                resumed = self.engine.resume(run_id, graph)
                self.engine.publish("approvals", how)
                self.assertEqual(resumed.result(hang_bound()), {"approval": how})

    def test_workers_started_together_share_the_waiting_runs(self):
        runs = 300
        for i in range(runs):
            self.engine.enqueue("work", "work", {}, input=i)
        driven = [0, 0, 0]

        def worker_callback(index):
            async def work(node, arg, state):
                driven[index] += 1
                await asyncio.sleep(0.02)  # a model's or an API's answer
            return work

        engines = [flowloom.Engine(store=self.url) for _ in driven]
        workers = [engine.serve(worker_callback(i)) for i, engine in enumerate(engines)]
        try:
            until = time.monotonic() + hang_bound(30)
            while self.engine.unfinished_runs():
                self.assertLess(time.monotonic(), until)
                time.sleep(0.01)
        finally:
            for worker in workers:
                worker.stop()
        self.assertEqual(sum(driven), runs)
        # Under a sanitizer every claim and callback is many times slower, and
        # the thread that gets the processors first claims first: each
        # worker must still drive its share, though not within 30 of it.
        spread = runs // 3 if os.environ.get("FLOWLOOM_SANITIZER") else 30
        for count in driven:
            self.assertLess(abs(count - runs // 3), spread, driven)

    @unittest.skipIf(os.environ.get("FLOWLOOM_SANITIZER") == "thread",
                     "ThreadSanitizer does not support starting threads after a multi-threaded fork")
    def test_a_child_of_fork_leaves_its_parents_worker_alone(self):
        done = subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", "-c", FORKING_WORKER, self.url],
                              capture_output=True, text=True, timeout=hang_bound())
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertEqual(done.stdout.splitlines(), [
            "worker was started before fork() and cannot be stopped in this process; leave it to its own process",
            "0"])

    def test_refusals_are_clear(self):
        memory = flowloom.Engine()
        self.engine.enqueue("ask", "ask", {}, id="taken")
        refusals = [
            (ValueError, "^this engine keeps its runs in memory", lambda: memory.enqueue("a", "a", {})),
            (ValueError, "^this engine keeps its runs in memory", lambda: memory.serve(graph)),
            (ValueError, "^this engine keeps its runs in memory", lambda: memory.run_record("taken")),
            (ValueError, "^no run `nope` in the store$", lambda: self.engine.run_record("nope")),
            (ValueError, "^a run with id `taken` exists already$", lambda: self.engine.enqueue("a", "a", {},
                                                                                              id="taken")),
            (ValueError, "^max_runs must be a positive integer$", lambda: self.engine.serve(graph, max_runs=0)),
            (ValueError, "^claim_batch must be a positive integer$",
             lambda: self.engine.serve(graph, claim_batch=0)),
            (TypeError, "^the callback must be callable", lambda: self.engine.serve("graph")),
            (TypeError, "^the state must be a mapping", lambda: self.engine.enqueue("a", "a", [1])),
        ]
        for error, message, call in refusals:
            with self.subTest(message):
                with self.assertRaisesRegex(error, message):
                    call()


if __name__ == "__main__":
    unittest.main()
