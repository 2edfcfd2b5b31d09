"""Durable runs: an engine on a store, runs that outlive their engine."""
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import flowloom
from support import hang_bound

# A process of its own that publishes into the store, as a web server would.
PUBLISHER = """
import sys, flowloom
flowloom.Engine(store=sys.argv[1]).publish(sys.argv[2], {"by": "ana", "ok": True})
"""


# A process of its own that drives a run to its wait, says so, and then,
# by argv[3]: exits without detaching ("exit"), detaches once a line comes
# on its input ("detach"), or stays until it is killed ("stay").
HOLDER = """
import sys, time, flowloom
engine = flowloom.Engine(store=sys.argv[1])
engine.add_channel("approvals")
ask = lambda node, arg, state: flowloom.suspend(flowloom.channel("approvals"))
run = engine.start("ask", "ask", {}, ask, id=sys.argv[2])
while engine.run_record(sys.argv[2]).status != "waiting":
    time.sleep(0.002)
print("holding", flush=True)
if sys.argv[3] == "detach":
    sys.stdin.readline()
    run.detach()
elif sys.argv[3] == "stay":
    time.sleep(3600)
"""


def approved(node, arg, state):
    if not isinstance(arg, flowloom.Resumed):
        return flowloom.suspend(flowloom.channel("approvals"))
    return {"update": {"approval": arg.event["value"]}}


def approval_graph(node, arg, state):
    if node == "draft":
        return {"update": {"lines": [1, 2.5, "three"], "meta": {"k": None}}, "sends": ["ask"]}
    if node == "ask":
        if not isinstance(arg, flowloom.Resumed):
            return flowloom.suspend(flowloom.channel("approvals"))
        return {"update": {"approval": arg.event["value"], "meta": flowloom.DELETE}, "sends": ["ship"]}
    return {"update": {"shipped": state["lines"][1]}}


class DurableTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="flowloom-durable-")
        self.url = "sqlite:///" + os.path.join(self.folder, "runs.db")

    def tearDown(self):
        shutil.rmtree(self.folder)

    def wait_until_waiting(self, engine):
        until = time.monotonic() + hang_bound()
        while not (engine.unfinished_runs() and engine.unfinished_runs()[0]["status"] == "waiting"):
            self.assertLess(time.monotonic(), until)
            time.sleep(0.002)

    def test_a_run_left_waiting_is_resumed_and_woken_by_another_process(self):
        first = flowloom.Engine(store=self.url)
        first.add_channel("approvals")
        run = first.start("draft", "ship", {"lines": []}, approval_graph, id="order-17")
        self.wait_until_waiting(first)
        self.assertEqual(first.unfinished_runs(),
                         [{"id": "order-17", "status": "waiting", "waiting_on": ["approvals"]}])
        run.detach()
        with self.assertRaisesRegex(flowloom.RunError, "^run detached"):
            run.result(hang_bound())
        self.assertEqual(os.stat(self.url[len("sqlite:///"):]).st_mode & 0o777, 0o600)
        del first

        second = flowloom.Engine(store=self.url)
        resumed = second.resume("order-17", approval_graph, events=["nodes"])
        subprocess.run([sys.executable, "-c", PUBLISHER, self.url, "approvals"], check=True, timeout=hang_bound())
        self.assertEqual(resumed.result(hang_bound()),
                         {"approval": {"by": "ana", "ok": True}, "lines": [1, 2.5, "three"], "shipped": 2.5})
        kinds = [event["kind"] for event in resumed.events()]
        self.assertEqual(kinds[0], "node_resumed")
        self.assertEqual(kinds[-1], "run_finished")
        self.assertEqual(second.unfinished_runs(), [])
        with self.assertRaisesRegex(flowloom.RunError, "^run `order-17` has ended$") as ended:
            second.resume("order-17", approval_graph).result(hang_bound())
        self.assertEqual(ended.exception.code, "run_ended")
        with self.assertRaisesRegex(flowloom.RunError, "^a run with id `order-17` exists already$") as taken:
            second.start("draft", "ship", {}, approval_graph, id="order-17").result(hang_bound())
        self.assertEqual(taken.exception.code, "invalid_request")

    def test_waits_on_a_store_take_its_values(self):
        engine = flowloom.Engine(store=self.url)
        engine.add_channel("jobs")
        engine.publish("jobs", [1, 2])
        self.assertEqual(engine.wait(flowloom.channel("jobs"), timeout=hang_bound())["value"], [1, 2])
        with self.assertRaisesRegex(ValueError, "Unknown channel `nope`"):
            engine.publish("nope", 1)

    def test_a_callback_cannot_detach_its_own_run(self):
        engine = flowloom.Engine(store=self.url)
        holder, refusals = [], []

        def callback(node, arg, state):
            if node == "first":
                while not holder:
                    time.sleep(0.001)
                try:
                    holder[0].detach()
                except ValueError as error:
                    refusals.append(str(error))
                return {"update": {"first": 1}, "sends": ["second"]}
            return {"update": {"second": 2}}

        holder.append(engine.start("first", "second", {}, callback, id="self"))
        self.assertEqual(holder[0].result(hang_bound()), {"first": 1, "second": 2})
        self.assertEqual(refusals, ["a run's callback cannot detach its own run (the callback's own step would be "
                                    "lost): detach it from outside its callbacks"])
        self.assertEqual(engine.run_record("self").status, "finished")

    def test_refusals_are_clear(self):
        with self.assertRaisesRegex(ValueError, r"^invalid store URL: unknown scheme `mysql`"):
            flowloom.Engine(store="mysql://db")
        damaged = os.path.join(self.folder, "damaged.db")
        with open(damaged, "wb") as file:
            file.write(b"x" * 8192)
        with self.assertRaisesRegex(ValueError, "not a store, or a damaged one"):
            flowloom.Engine(store="sqlite:///" + damaged)
        memory = flowloom.Engine()
        with self.assertRaisesRegex(ValueError, "keeps its runs in memory"):
            memory.unfinished_runs()
        run = memory.start("a", "a", {}, lambda node, arg, state: None)
        with self.assertRaisesRegex(ValueError, "^this run is not durable"):
            run.detach()
        with self.assertRaisesRegex(flowloom.RunError, "^no run `nope` in the store$") as unknown:
            flowloom.Engine(store=self.url).resume("nope", approval_graph).result(hang_bound())
        self.assertEqual(unknown.exception.code, "not_found")

    def test_a_deadline_kept_in_the_store_raises_deadline_exceeded_after_a_resume(self):
        first = flowloom.Engine(store=self.url)
        first.add_channel("approvals")
        run = first.start("draft", "ship", {"lines": []}, approval_graph, id="late", deadline=0.3)
        self.wait_until_waiting(first)
        run.detach()
        with self.assertRaises(flowloom.RunError) as detached:
            run.result(hang_bound())
        self.assertEqual(detached.exception.code, "detached")
        with self.assertRaisesRegex(flowloom.DeadlineExceeded, r"^run deadline of 0\.3 s passed$") as late:
            flowloom.Engine(store=self.url).resume("late", approval_graph).result(hang_bound())
        self.assertEqual(late.exception.code, "deadline")

    def test_a_locked_store_delays_none_of_the_runs_kept_in_memory(self):
        # Durable runs whose timers come due while another connection holds
        # the store's file locked: their store work waits for the lock.
        durable = flowloom.Engine(store=self.url)

        def napper(node, arg, state):
            if not isinstance(arg, flowloom.Resumed):
                return flowloom.suspend(flowloom.timer(0.2))
            return {"update": {"woke": True}}

        naps = [durable.start("nap", "nap", {}, napper, id=f"nap-{i}") for i in range(6)]
        self.wait_until_all_wait(durable, 6)
        lock = sqlite3.connect(self.url[len("sqlite:///"):], isolation_level=None)
        lock.execute("BEGIN EXCLUSIVE")
        try:
            time.sleep(0.4)  # every timer is due: each run's check waits for the lock
            memory = flowloom.Engine()

            def chain(node, arg, state):
                return {"update": {"n": arg}, "sends": [] if arg == 20 else [("step", arg + 1)]}

            for _ in range(20):
                self.assertEqual(memory.start("step", "none", {}, chain, input=1).result(hang_bound())["n"], 20)
            self.assertFalse(any(nap.done() for nap in naps))
        finally:
            lock.execute("COMMIT")
            lock.close()
        for nap in naps:
            self.assertEqual(nap.result(hang_bound()), {"woke": True})

    def hold(self, run_id, how):
        holder = subprocess.Popen([sys.executable, "-c", HOLDER, self.url, run_id, how], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.__exit__, None, None, None)  # closes its pipes, waits for it
        self.addCleanup(holder.kill)
        self.assertEqual(holder.stdout.readline(), "holding\n")
        return holder

    def set_owner_pid(self, pid):
        with sqlite3.connect(self.url[len("sqlite:///"):], isolation_level=None) as db:
            db.execute("UPDATE owners SET pid = ?", (pid,))

    def test_a_run_whose_owner_died_is_taken_over_at_once_and_a_live_one_never(self):
        # The lease (15 s) still holds in every case below: what frees a run
        # is its owner's process ending, never what its record says.
        engine = flowloom.Engine(store=self.url)
        holder = self.hold("order-5", "stay")
        # A live owner whose recorded pid is another's (a reused pid, a pid
        # namespace) is alive all the same.
        self.set_owner_pid(2**22 + 17)
        with self.assertRaises(flowloom.RunHeld) as held:
            engine.resume("order-5", approved).result(hang_bound())
        self.assertEqual(held.exception.code, "run_held")
        self.assertEqual(held.exception.owner, f"pid {2**22 + 17} on {socket.gethostname()}")
        self.assertGreater(held.exception.lease_left, 5)
        self.assertRegex(str(held.exception), r"^run `order-5` is driven by another engine \(pid \d+ on .+\), whose "
                                              r"lease has not expired \(\d+\.\d s left\)$")
        # A dead owner whose recorded pid is now a live process's (this one)
        # is dead all the same: SIGKILL, and the run is free at once.
        holder.kill()
        holder.wait(hang_bound())
        self.set_owner_pid(os.getpid())
        resumed = engine.resume("order-5", approved)
        engine.publish("approvals", "ok")
        self.assertEqual(resumed.result(hang_bound()), {"approval": "ok"})

    def test_a_process_that_exits_without_detaching_frees_its_run(self):
        holder = self.hold("order-6", "exit")
        self.assertEqual(holder.wait(hang_bound()), 0)
        engine = flowloom.Engine(store=self.url)
        resumed = engine.resume("order-6", approved)
        engine.publish("approvals", "ok")
        self.assertEqual(resumed.result(hang_bound()), {"approval": "ok"})

    def test_a_run_that_passed_to_another_owner_stops_where_it_was_driven(self):
        os.environ["FLOWLOOM_STORE_LEASE_MS"] = "300"  # renewed, and so checked, every 100 ms
        try:
            engine = flowloom.Engine(store=self.url)
        finally:
            del os.environ["FLOWLOOM_STORE_LEASE_MS"]
        engine.add_channel("approvals")
        run = engine.start("ask", "ask", {}, approved, id="order-8")
        self.wait_until_waiting(engine)
        db = sqlite3.connect(self.url[len("sqlite:///"):], isolation_level=None)
        db.execute("UPDATE runs SET owner = 'another engine' WHERE id = 'order-8'")
        db.close()
        with self.assertRaisesRegex(flowloom.RunHeld, "^run `order-8` is no longer driven by this engine: its lease "
                                                      "passed to another$"):
            run.result(hang_bound())

    def test_resume_waits_for_a_held_run_when_asked(self):
        engine = flowloom.Engine(store=self.url)
        holder = self.hold("order-7", "detach")
        with self.assertRaises(flowloom.RunHeld):
            engine.resume("order-7", approved, wait=0.05).result(hang_bound())
        threading.Timer(0.2, lambda: (holder.stdin.write("go\n"), holder.stdin.flush())).start()
        resumed = engine.resume("order-7", approved, wait=hang_bound())
        engine.publish("approvals", "ok")
        self.assertEqual(resumed.result(hang_bound()), {"approval": "ok"})
        self.assertEqual(holder.wait(hang_bound()), 0)

    def wait_until_all_wait(self, engine, count):
        until = time.monotonic() + hang_bound()
        while [run["status"] for run in engine.unfinished_runs()] != ["waiting"] * count:
            self.assertLess(time.monotonic(), until)
            time.sleep(0.002)


if __name__ == "__main__":
    unittest.main()
