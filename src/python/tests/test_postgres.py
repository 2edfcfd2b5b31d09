"""The PostgreSQL store from Python: enqueued runs served by workers of
engines in this process and in others, woken by publishes from other engines.

Runs only against a server named by the PG* variables (PGPORT set), as
scripts/pg_private_cluster.sh provides one; each test empties the database's
`flowloom` schema first, so never point it at a database whose runs matter.
"""
import os
import signal
import subprocess
import sys
import time
import unittest

import flowloom
from support import Background, hang_bound

URL = "postgresql://"  # everything else from the PG* variables

# Leases of an hour: the store's periodic look (every third of a lease)
# never comes within a test, so every wake-up and claim below comes from the
# store's notifications.
NO_TICK_LEASE_MS = "3600000"


def ask(node, arg, state):
    """Waits for a value on the run's own channel (or its "approval" signal,
    without one); records it and the process that drove the run."""
    if not isinstance(arg, flowloom.Resumed):
        if "channel" not in state:
            return flowloom.suspend(flowloom.signal("approval"))
        return flowloom.suspend(flowloom.channel(state["channel"]))
    return {"update": {"approval": arg.event["value"], "driver": os.getpid()}}


# A worker process of its own: serves the store with `ask` until its standard
# input closes, then stops, handing its runs back.
WORKER = """
import os, sys, flowloom

def ask(node, arg, state):
    if not isinstance(arg, flowloom.Resumed):
        if "channel" not in state:
            return flowloom.suspend(flowloom.signal("approval"))
        return flowloom.suspend(flowloom.channel(state["channel"]))
    return {"update": {"approval": arg.event["value"], "driver": os.getpid()}}

engine = flowloom.Engine(store=sys.argv[1])
worker = engine.serve(ask)
print("serving", flush=True)
sys.stdin.read()
worker.stop(hand_back=True)
"""


def empty_store():
    """Drops the store's schema; the next engine to open the store makes it anew."""
    env = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}  # psql is not sanitized
    done = subprocess.run(["psql", "-X", "-v", "ON_ERROR_STOP=1", "-c", "DROP SCHEMA IF EXISTS flowloom CASCADE"],
                          env=env, capture_output=True, text=True, timeout=hang_bound())
    if done.returncode != 0:
        raise AssertionError(f"cannot empty the store: {done.stderr}")


@unittest.skipUnless(os.environ.get("PGPORT"), "no PostgreSQL server (PGPORT is not set): "
                                                 "run under scripts/pg_private_cluster.sh")
class PostgresStoreTest(unittest.TestCase):
    def setUp(self):
        empty_store()
        self.lease = os.environ.get("FLOWLOOM_STORE_LEASE_MS")
        os.environ["FLOWLOOM_STORE_LEASE_MS"] = NO_TICK_LEASE_MS
        self.children = []

    def tearDown(self):
        for child in self.children:
            if child.poll() is None:
                child.kill()
            child.wait(hang_bound())
            child.stdin.close()
            child.stdout.close()
        if self.lease is None:
            os.environ.pop("FLOWLOOM_STORE_LEASE_MS", None)
        else:
            os.environ["FLOWLOOM_STORE_LEASE_MS"] = self.lease

    def record_when(self, engine, run_id, status):
        until = time.monotonic() + hang_bound()
        while (record := engine.run_record(run_id)).status != status:
            self.assertLess(time.monotonic(), until, f"run {run_id} is still {record.status}")
            time.sleep(0.005)
        return record

    def start_worker_process(self):
        """A worker in a process of its own, once it serves the store."""
        child = subprocess.Popen([sys.executable, "-c", WORKER, URL], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True)
        self.children.append(child)
        self.assertEqual(Background(child.stdout.readline).result(), "serving\n")
        return child

    def enqueue_order(self, engine, name):
        engine.add_channel(f"approvals-{name}")
        return engine.enqueue("ask", "ask", {"channel": f"approvals-{name}"}, id=f"order-{name}")

    def test_a_worker_drives_enqueued_runs_that_another_engine_wakes(self):
        engine = flowloom.Engine(store=URL)
        names = ["a", "b", "c"]
        ids = [self.enqueue_order(engine, name) for name in names]
        self.assertEqual(ids, ["order-a", "order-b", "order-c"])
        record = engine.run_record("order-a")
        self.assertEqual((record.id, record.status, record.steps, record.state, record.ended),
                         ("order-a", "running", 0, {"channel": "approvals-a"}, None))
        publisher = flowloom.Engine(store=URL)
        with engine.serve(ask, max_runs=10):
            for run_id in ids:
                self.record_when(engine, run_id, "waiting")
            self.assertEqual(publisher.unfinished_runs(), [
                {"id": f"order-{name}", "status": "waiting", "waiting_on": [f"approvals-{name}"]}
                for name in names])
            # Each run takes the value of its own channel, whatever the order of the publishes.
            for name in reversed(names):
                publisher.publish(f"approvals-{name}", {"by": name.upper()})
            for name in names:
                record = self.record_when(engine, f"order-{name}", "finished")
                self.assertEqual((record.result, record.error, record.steps, record.state), (
                    {"approval": {"by": name.upper()}, "channel": f"approvals-{name}", "driver": os.getpid()},
                    None, 2, {}))
        self.assertEqual(publisher.unfinished_runs(), [])

    def test_a_worker_in_another_process_claims_runs_and_hands_them_back(self):
        engine = flowloom.Engine(store=URL)
        child = self.start_worker_process()
        # Enqueued after the other process serves: its worker hears of the run.
        self.enqueue_order(engine, "a")
        self.record_when(engine, "order-a", "waiting")
        engine.publish("approvals-a", "yes")
        self.assertEqual(self.record_when(engine, "order-a", "finished").result,
                         {"approval": "yes", "channel": "approvals-a", "driver": child.pid})

        # A run the stopping worker drives goes back to the store, waiting,
        # and a worker here claims it at once (no lease holds it).
        self.enqueue_order(engine, "b")
        self.record_when(engine, "order-b", "waiting")
        child.stdin.close()
        self.assertEqual(child.wait(hang_bound()), 0)
        self.assertEqual(engine.unfinished_runs(),
                         [{"id": "order-b", "status": "waiting", "waiting_on": ["approvals-b"]}])
        with engine.serve(ask):
            engine.publish("approvals-b", "late")
            self.assertEqual(self.record_when(engine, "order-b", "finished").result,
                             {"approval": "late", "channel": "approvals-b", "driver": os.getpid()})

    def test_signals_reach_runs_that_workers_in_other_processes_drive(self):
        engine = flowloom.Engine(store=URL)
        ids = [engine.enqueue("ask", "ask", {}, id=f"order-{n}") for n in range(3)]
        # Sent before any worker drives the run: kept for it.
        self.assertTrue(engine.signal("order-0", "approval", "early", key="approval-0"))
        child = self.start_worker_process()
        self.assertEqual(self.record_when(engine, "order-0", "finished").result["approval"], "early")
        for run_id in ids[1:]:
            self.record_when(engine, run_id, "waiting")
        # Each signal wakes its own run only, driven in the other process; a
        # second send with the same key is dropped.
        self.assertTrue(engine.signal("order-2", "approval", "two", key="approval-2"))
        self.assertFalse(engine.signal("order-2", "approval", "again", key="approval-2"))
        self.assertEqual(self.record_when(engine, "order-2", "finished").result,
                         {"approval": "two", "driver": child.pid})
        self.assertEqual(engine.run_record("order-1").status, "waiting")
        self.assertTrue(engine.signal("order-1", "approval", "one"))
        self.assertEqual(self.record_when(engine, "order-1", "finished").result["approval"], "one")
        with self.assertRaises(flowloom.RunError) as refused:
            engine.signal("order-1", "approval", "late")
        self.assertEqual(refused.exception.code, "run_ended")

    def test_a_killed_workers_run_is_claimed_once_its_lease_runs_out(self):
        os.environ["FLOWLOOM_STORE_LEASE_MS"] = "500"
        engine = flowloom.Engine(store=URL)
        child = self.start_worker_process()
        self.enqueue_order(engine, "a")
        self.record_when(engine, "order-a", "waiting")
        child.send_signal(signal.SIGKILL)
        self.assertEqual(child.wait(hang_bound()), -signal.SIGKILL)
        engine.publish("approvals-a", "after the crash")
        with engine.serve(ask):
            self.assertEqual(self.record_when(engine, "order-a", "finished").result,
                             {"approval": "after the crash", "channel": "approvals-a", "driver": os.getpid()})


if __name__ == "__main__":
    unittest.main()
