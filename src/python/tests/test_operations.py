"""Operating a store's runs: history, pages of runs, cancel and retry by id,
and what a failed run keeps."""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import flowloom
from support import hang_bound
from test_durable import HOLDER, approved


class Flaky:
    """A graph whose "charge" node raises until `fixed` is set."""

    def __init__(self):
        self.fixed = False

    def __call__(self, node, arg, state):
        if node == "order":
            return {"update": {"total": 30, "paid": False}, "sends": ["ask"]}
        if node == "ask":
            if not isinstance(arg, flowloom.Resumed):
                return flowloom.suspend(flowloom.channel("approvals"))
            return {"update": {"approved_by": arg.event["value"]}, "sends": ["charge"]}
        if not self.fixed:
            raise ConnectionError("card service unreachable")
        return {"update": {"paid": True}}


class OperationsTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="flowloom-operations-")
        self.url = "sqlite:///" + os.path.join(self.folder, "runs.db")
        self.engine = flowloom.Engine(store=self.url)
        self.engine.add_channel("approvals")

    def tearDown(self):
        shutil.rmtree(self.folder)

    def wait_for(self, predicate):
        until = time.monotonic() + hang_bound()
        while not predicate():
            self.assertLess(time.monotonic(), until)
            time.sleep(0.005)

    def test_history_tells_each_step_and_a_failed_run_keeps_its_state_for_a_retry(self):
        flaky = Flaky()
        began = time.time()
        run = self.engine.start("order", "charge", {"customer": "ana"}, flaky, id="order-1",
                                retry={"charge": {"attempts": 2, "initial": 0.001}})
        self.wait_for(lambda: self.engine.run_record("order-1").status == "waiting")
        self.engine.publish("approvals", "bo")
        with self.assertRaises(flowloom.NodeFailed):
            run.result(hang_bound())

        record = self.engine.run_record("order-1")
        self.assertEqual(record.status, "failed")
        self.assertEqual(record.state, {"customer": "ana", "total": 30, "paid": False, "approved_by": "bo"})
        self.assertEqual((record.failed_node, record.error_code), ("charge", "node_failed"))
        self.assertIn("ConnectionError: card service unreachable", record.traceback)
        self.assertIn("raise ConnectionError", record.traceback)
        self.assertLessEqual(began - 1, record.created)
        self.assertLessEqual(record.created, record.updated)
        self.assertLessEqual(record.updated, record.ended)

        history = self.engine.history("order-1")
        self.assertEqual([(e.node, e.outcome, e.attempt) for e in history],
                         [("order", "completed", 1), ("ask", "suspended", 1), ("ask", "resumed", 0),
                          ("ask", "completed", 1), ("charge", "retried", 1), ("charge", "failed", 2)])
        self.assertEqual([e.seq for e in history], list(range(1, 7)))
        self.assertEqual(sorted(history[0].fields), ["paid", "total"])
        self.assertEqual(history[1].execution, history[3].execution)  # one execution, suspended and resumed
        self.assertEqual(history[4].execution, history[5].execution)  # and its retries
        self.assertEqual((history[5].error_code, history[5].error), ("node_failed", history[4].error))
        self.assertIn("card service unreachable", history[5].error)
        self.assertTrue(all(e.started <= e.ended for e in history))
        self.assertRegex(history[0].engine, rf"^pid {os.getpid()} on .+$")

        # Taken up again from where it failed: only the failed node runs.
        flaky.fixed = True
        self.engine.retry("order-1")
        self.assertEqual(self.engine.run_record("order-1").status, "running")
        resumed = self.engine.resume("order-1", flaky)
        self.assertEqual(resumed.result(hang_bound()),
                         {"customer": "ana", "total": 30, "paid": True, "approved_by": "bo"})
        history = self.engine.history("order-1")
        self.assertEqual([(e.node, e.outcome, e.attempt) for e in history[6:]],
                         [("", "retried", 0), ("charge", "completed", 1)])
        self.assertEqual(self.engine.run_record("order-1").error_code, None)

    def test_pages_of_runs_newest_first_with_what_an_operator_reads(self):
        for i in range(5):
            self.engine.enqueue("ask", "ask", {}, id=f"r{i}")
            time.sleep(0.003)
        self.engine.start("ask", "ask", {}, approved, id="driven")
        self.wait_for(lambda: self.engine.run_record("driven").status == "waiting")

        page = self.engine.runs(limit=4)
        self.assertEqual([r.id for r in page], ["driven", "r4", "r3", "r2"])
        self.assertEqual([r.id for r in self.engine.runs(limit=4, after=page[-1].id)], ["r1", "r0"])
        self.assertTrue(all(r.state is None for r in page))
        driven = page[0]
        self.assertEqual(driven.status, "waiting")
        self.assertEqual(driven.waiting_on, [{"node": "ask", "channels": ["approvals"], "signals": [], "due": None}])
        self.assertRegex(driven.owner, r"^pid \d+ on .+$")
        self.assertGreater(driven.lease_until, time.time())
        self.assertEqual((page[1].status, page[1].owner), ("running", None))
        self.assertEqual([r.id for r in self.engine.runs(status="waiting")], ["driven"])
        self.assertEqual([r.id for r in self.engine.runs(since=page[2].created, status=("running",))], ["r4", "r3"])
        self.assertEqual([r.id for r in self.engine.runs(until=page[3].created)], ["r1", "r0"])

        for bad, message in (({"status": "done"}, "unknown status"), ({"limit": 0}, "`limit` must be"),
                             ({"since": "yesterday"}, "`since` must be")):
            with self.subTest(bad=bad), self.assertRaisesRegex(ValueError, message):
                self.engine.runs(**bad)
        with self.assertRaises(ValueError):
            flowloom.Engine().runs()

    def test_cancel_by_id_ends_a_free_run_at_once_and_has_another_process_stop_its_own(self):
        # A waiting run nobody drives: cancelled in the store, its taken value back in its channel.
        self.engine.start("ask", "ask", {}, approved, id="free").detach()
        self.assertEqual(self.engine.cancel("free"), "cancelled")
        record = self.engine.run_record("free")
        self.assertEqual((record.status, record.error, record.error_code), ("cancelled", "run cancelled", "cancelled"))
        with self.assertRaises(flowloom.RunError) as ended:
            self.engine.cancel("free")
        self.assertEqual(ended.exception.code, "run_ended")
        with self.assertRaises(flowloom.RunError) as unknown:
            self.engine.cancel("nope")
        self.assertEqual(unknown.exception.code, "not_found")

        # A run another process drives: that process stops it.
        holder = subprocess.Popen([sys.executable, "-c", HOLDER, self.url, "held", "stay"], stdout=subprocess.PIPE,
                                  text=True)
        self.addCleanup(holder.__exit__, None, None, None)
        self.addCleanup(holder.kill)
        self.assertEqual(holder.stdout.readline(), "holding\n")
        self.assertEqual(self.engine.cancel("held"), "cancelling")
        self.wait_for(lambda: self.engine.run_record("held").status == "cancelled")
        self.assertEqual(self.engine.history("held")[-1].outcome, "cancelled")

        # A run this engine drives stops at once; its status is cancelled, not failed.
        run = self.engine.start("ask", "ask", {}, approved, id="mine")
        self.wait_for(lambda: self.engine.run_record("mine").status == "waiting")
        self.engine.cancel("mine")
        with self.assertRaises(flowloom.RunCancelled):
            run.result(hang_bound())
        self.assertEqual(self.engine.run_record("mine").status, "cancelled")
        # Nothing taken was lost: one value, for the one run that waits for it.
        self.engine.retry("mine")
        again = self.engine.resume("mine", approved)
        self.engine.publish("approvals", "ok")
        self.assertEqual(again.result(hang_bound()), {"approval": "ok"})
        self.assertEqual(self.engine.channels(), [{"name": "approvals", "queued": 0, "waiting_runs": 0}])

    def test_retry_refuses_what_it_cannot_take_up(self):
        self.engine.start("a", "a", {}, lambda node, arg, state: {"update": {"x": 1}}, id="done").result(hang_bound())
        self.engine.enqueue("ask", "ask", {}, id="going")
        for run_id, code, message in (("done", "invalid_request", "has finished"),
                                      ("going", "invalid_request", "goes on"),
                                      ("nope", "not_found", "no run `nope`")):
            with self.subTest(run=run_id), self.assertRaisesRegex(flowloom.RunError, message) as refused:
                self.engine.retry(run_id)
            self.assertEqual(refused.exception.code, code)

    def test_purge_and_retention_remove_ended_runs_and_a_channel_goes_once_unused(self):
        quick = lambda node, arg, state: {"update": {"n": 1}}  # noqa: E731
        for i in range(3):
            self.engine.start("a", "a", {}, quick, id=f"done-{i}").result(hang_bound())
        live = self.engine.start("ask", "ask", {}, approved, id="live")
        self.wait_for(lambda: self.engine.run_record("live").status == "waiting")
        live.detach()
        self.assertEqual(self.engine.purge(ended_before=0), 0)
        self.assertEqual(self.engine.purge(status="failed"), 0)
        self.assertEqual(self.engine.purge(), 3)
        self.assertEqual([r.id for r in self.engine.runs()], ["live"])
        with self.assertRaisesRegex(ValueError, "only ended runs are purged"):
            self.engine.purge(status="waiting")

        with self.assertRaisesRegex(ValueError, "^channel `approvals` is waited on by run `live`"):
            self.engine.remove_channel("approvals")
        self.engine.cancel("live")
        self.engine.remove_channel("approvals")
        self.assertEqual(self.engine.channels(), [])
        with self.assertRaises(flowloom.RunError) as unknown:
            self.engine.remove_channel("approvals")
        self.assertEqual(unknown.exception.code, "not_found")

        # An engine with a retention removes what ended longer ago, on its own.
        keeper = flowloom.Engine(store=self.url, retention=0.2)
        keeper.start("a", "a", {}, quick, id="old").result(hang_bound())
        self.wait_for(lambda: keeper.runs() == [])  # "old", and "live" cancelled above
        with self.assertRaisesRegex(ValueError, "retention needs a store"):
            flowloom.Engine(retention=1)

    def test_versions_choose_who_takes_a_run_up_and_a_graph_lacking_its_nodes_leaves_it_untouched(self):
        for version in ("v1", "v2"):
            self.engine.enqueue("ask", "ask", {}, id=f"order-{version}", version=version)
        self.assertEqual([r.id for r in self.engine.runs(version="v1")], ["order-v1"])
        with self.engine.serve(approved, versions=["v2"]):
            self.wait_for(lambda: self.engine.run_record("order-v2").status == "waiting")
        self.assertEqual(self.engine.run_record("order-v1").steps, 0)  # never claimed

        with self.assertRaisesRegex(flowloom.RunError, r"^run `order-v1` was started with version `v1`, not "
                                                       r"version `v2`: resume it with any_version") as refused:
            self.engine.resume("order-v1", approved, version="v2").result(hang_bound())
        self.assertEqual(refused.exception.code, "invalid_request")
        taken = self.engine.resume("order-v1", approved, version="v2", any_version=True)
        self.wait_for(lambda: self.engine.run_record("order-v1").status == "waiting")
        taken.detach()

        # The node it waits at was renamed since: the run is left as it was.
        renamed = flowloom.Graph()
        renamed.add("await_approval", lambda arg, state: None)
        with self.assertRaisesRegex(flowloom.RunError, r"^run `order-v1` has nodes this graph lacks: `ask` "
                                                       r"\(it was started with version `v1`\)"):
            self.engine.resume("order-v1", renamed).result(hang_bound())
        with self.engine.serve(renamed):
            time.sleep(0.1)
        record = self.engine.run_record("order-v1")
        self.assertEqual((record.status, record.owner), ("waiting", None))
        self.engine.publish("approvals", "ok")
        self.assertEqual(self.engine.resume("order-v1", approved).result(hang_bound()), {"approval": "ok"})


if __name__ == "__main__":
    unittest.main()
