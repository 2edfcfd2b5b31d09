"""python -m flowloom against a real store, in a process of its own as an
operator runs it: what it prints, and its exit status."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import flowloom
from support import hang_bound
from test_durable import approved


class CommandOnAStoreTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="flowloom-cli-")
        self.url = "sqlite:///" + os.path.join(self.folder, "runs.db")
        self.engine = flowloom.Engine(store=self.url)
        self.engine.add_channel("approvals")

    def tearDown(self):
        shutil.rmtree(self.folder)

    def command(self, *args, status=0):
        done = subprocess.run([sys.executable, "-m", "flowloom", *args], capture_output=True, text=True,
                              env=dict(os.environ, FLOWLOOM_STORE=self.url), timeout=hang_bound())
        self.assertEqual(done.returncode, status, done.stdout + done.stderr)
        return done

    def test_an_operator_lists_reads_cancels_retries_and_purges(self):
        def broken(node, arg, state):
            raise KeyError("sku-7")

        with self.assertRaises(flowloom.NodeFailed):
            self.engine.start("charge", "charge", {"total": 30}, broken, id="order-1").result(hang_bound())
        waiting = self.engine.start("ask", "ask", {}, approved, id="order-2")
        until = time.monotonic() + hang_bound()
        while self.engine.run_record("order-2").status != "waiting":
            self.assertLess(time.monotonic(), until)
            time.sleep(0.005)
        waiting.detach()

        table = self.command("runs").stdout.splitlines()
        self.assertEqual(table[0].split()[:3], ["ID", "STATUS", "VERSION"])
        self.assertEqual([line.split()[:2] for line in table[1:]], [["order-2", "waiting"], ["order-1", "failed"]])
        shown = self.command("show", "order-1").stdout
        self.assertRegex(shown, r"failed node\s+charge")
        self.assertIn("KeyError: 'sku-7'", shown)
        history = json.loads(self.command("history", "order-1", "--json").stdout)["history"]
        self.assertEqual([(e["node"], e["outcome"]) for e in history], [("charge", "failed")])
        channels = json.loads(self.command("channels", "--json").stdout)["channels"]
        self.assertEqual(channels, [{"name": "approvals", "queued": 0, "waiting_runs": 1}])

        self.assertIn("cancelled run order-2", self.command("cancel", "order-2").stdout)
        refused = self.command("cancel", "order-2", status=1)
        self.assertEqual(refused.stderr, "error: run `order-2` has ended\n")
        self.assertEqual(json.loads(self.command("cancel", "order-2", "--json", status=1).stdout)["code"],
                         "run_ended")
        self.command("retry", "order-2")
        self.assertEqual(self.engine.run_record("order-2").status, "waiting")
        self.command("show", "nope", status=1)
        self.assertIn("removed 1 run", self.command("purge", "--all").stdout)
        self.assertEqual([r.id for r in self.engine.runs()], ["order-2"])
        self.command("runs", "--store", "mysql://x", status=3)


if __name__ == "__main__":
    unittest.main()
