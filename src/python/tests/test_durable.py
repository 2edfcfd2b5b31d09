"""Durable runs: an engine on a store, runs that outlive their engine."""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import flowloom
from support import hang_bound

# A process of its own that publishes into the store, as a web server would.
PUBLISHER = """
import sys, flowloom
flowloom.Engine(store=sys.argv[1]).publish(sys.argv[2], {"by": "ana", "ok": True})
"""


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
        with self.assertRaisesRegex(flowloom.RunError, "^run `order-17` has ended$"):
            second.resume("order-17", approval_graph).result(hang_bound())
        with self.assertRaisesRegex(flowloom.RunError, "^a run with id `order-17` exists already$"):
            second.start("draft", "ship", {}, approval_graph, id="order-17").result(hang_bound())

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
        with self.assertRaisesRegex(flowloom.RunError, "^no run `nope` in the store$"):
            flowloom.Engine(store=self.url).resume("nope", approval_graph).result(hang_bound())


if __name__ == "__main__":
    unittest.main()
