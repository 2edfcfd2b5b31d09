"""The payment example (examples/python/payment.py): each order is paid once,
whatever is killed, and its other endings hold."""
import collections
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import flowloom
from support import hang_bound

EXAMPLES = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                         "examples", "python"))
sys.path.insert(0, EXAMPLES)
import payment  # noqa: E402 - found on the path set just above

# A worker process: serves the orders of the store argv[1] with the
# example's graph, charging through the payment service of argv[2], until
# it is killed or argv[5] seconds pass. Each node pauses a little first, so
# that a kill at a random moment finds orders halfway. Every charge made
# appends "<order> <key>" to argv[3]/calls.log; the first charge of each
# order named in argv[4] (comma-separated) then kills the process, after the
# service committed it and before the step that made it is committed.
WORKER = """
import os, signal, sys, time
import flowloom, payment

store, payments_db, folder, doomed, lifetime = sys.argv[1:6]

class Service(payment.PaymentService):
    def charge(self, key, order_id, card, amount_cents):
        charge = super().charge(key, order_id, card, amount_cents)
        with open(os.path.join(folder, "calls.log"), "a") as log:
            log.write(f"{order_id} {key}\\n")
        marker = os.path.join(folder, "killed-" + order_id)
        if order_id in doomed.split(",") and not os.path.exists(marker):
            open(marker, "w").close()
            os.kill(os.getpid(), signal.SIGKILL)
        return charge

graph = payment.build_graph(Service(payments_db))

def paused(node, arg, state):
    time.sleep(0.02)
    return graph(node, arg, state)

engine = flowloom.Engine(store=store)
worker = engine.serve(paused)
time.sleep(float(lifetime))
"""

SEED = 20240611
KILL_ROUNDS = 6
ORDER_COUNT = 12
APPROVAL_BATCHES = 4  # the first before any worker runs, then one after each round
DOOMED = ("T-2", "T-7", "T-11")


def child_environment():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [EXAMPLES, env.get("PYTHONPATH")]))
    return env


class PaymentExampleTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="flowloom-payment-test-")
        self.url = "sqlite:///" + os.path.join(self.folder, "orders.db")
        self.payments_db = os.path.join(self.folder, "payments.db")

    def tearDown(self):
        shutil.rmtree(self.folder)

    def start_worker(self):
        with open(os.path.join(self.folder, "worker.log"), "ab") as log:
            return subprocess.Popen([sys.executable, "-c", WORKER, self.url, self.payments_db, self.folder,
                                     ",".join(DOOMED), str(hang_bound(60))],
                                    env=child_environment(), stdout=log, stderr=subprocess.STDOUT)

    def worker_log(self):
        with open(os.path.join(self.folder, "worker.log"), errors="replace") as log:
            return log.read()[-4000:]

    def test_each_order_is_charged_once_whatever_is_killed(self):
        rng = random.Random(SEED)
        engine = flowloom.Engine(store=self.url)
        service = payment.PaymentService(self.payments_db)
        items = list(payment.PRICES_CENTS)
        orders = [{"id": f"T-{n}", "card": payment.GOOD_CARD,
                   "items": {item: rng.randint(1, 4) for item in rng.sample(items, rng.randint(1, len(items)))}}
                  for n in range(1, ORDER_COUNT + 1)]
        ids = [payment.enqueue_order(engine, order) for order in orders]
        batches = [ids[n::APPROVAL_BATCHES] for n in range(APPROVAL_BATCHES)]
        # Approvals sent before any worker runs wait for their orders; a
        # repeated one, with the same key, is dropped.
        for order_id in batches[0]:
            self.assertTrue(payment.send_approval(engine, order_id, "test"))
            self.assertFalse(payment.send_approval(engine, order_id, "test"))

        def ended():
            return all(engine.run_record(order_id).status in payment.ENDED for order_id in ids)

        give_up = time.monotonic() + hang_bound(60)
        rounds = 0
        while not ended():
            if time.monotonic() > give_up:
                self.fail(f"orders still going on: {[(i, engine.run_record(i).status) for i in ids]}\n"
                          f"{self.worker_log()}")
            worker = self.start_worker()
            try:
                if rounds < KILL_ROUNDS:  # killed at a random moment, unless it killed itself first
                    try:
                        worker.wait(rng.uniform(0.05, 0.8))
                    except subprocess.TimeoutExpired:
                        worker.send_signal(signal.SIGKILL)
                else:  # lets the orders end, unless it kills itself after a charge
                    while worker.poll() is None and not ended() and time.monotonic() < give_up:
                        time.sleep(0.05)
            finally:
                if worker.poll() is None:
                    worker.send_signal(signal.SIGKILL)
                worker.wait(hang_bound())
            if worker.returncode != -signal.SIGKILL:
                self.fail(f"the worker ended otherwise than killed ({worker.returncode}):\n{self.worker_log()}")
            rounds += 1
            if rounds < APPROVAL_BATCHES:  # approvals that come between the kills
                for order_id in batches[rounds]:
                    self.assertTrue(payment.send_approval(engine, order_id, "test"))

        for order in orders:
            with self.subTest(order=order["id"]):
                record = engine.run_record(order["id"])
                self.assertEqual(record.status, "finished", record.error)
                self.assertEqual(record.result["status"], "shipped")
                self.assertEqual(record.result["payment"]["amount_cents"], payment.amount_cents(order))
        charges = service.charges()
        self.assertEqual(collections.Counter(charge["order_id"] for charge in charges), {i: 1 for i in ids})
        # Every call of the service for an order had the order's one key; the
        # orders whose worker died right after the charge were called again
        # with it, and charged nothing more.
        with open(os.path.join(self.folder, "calls.log")) as log:
            calls = [line.split() for line in log]
        keys = {charge["order_id"]: charge["key"] for charge in charges}
        for order_id, key in calls:
            self.assertEqual(key, keys[order_id], order_id)
        for order_id in DOOMED:
            self.assertGreaterEqual(sum(called == order_id for called, _ in calls), 2, order_id)

    def test_a_lost_answer_a_declined_card_and_a_rejection(self):
        engine = flowloom.Engine(store=self.url)
        service = payment.PaymentService(self.payments_db, lose_first_response={"lost"})
        graph = payment.build_graph(service)
        items = {"chair": 1, "lamp": 2}
        # order id, card, approved → the run's status, the order's status,
        # the charges made, pay's attempts (as the history tells them)
        cases = [("lost", payment.GOOD_CARD, True, "finished", "shipped", 1, 2),
                 ("declined", payment.DECLINED_CARD, True, "failed", "approved", 0, 1),
                 ("rejected", payment.GOOD_CARD, False, "finished", "rejected", 0, 0)]
        for order_id, card, approved, run_status, status, charges, attempts in cases:
            with self.subTest(order=order_id):
                run = engine.start("receive", "ship", {}, graph, id=order_id, retry=payment.RETRY,
                                   input={"id": order_id, "items": items, "card": card})
                payment.send_approval(engine, order_id, "test", approved=approved)
                if run_status == "failed":
                    with self.assertRaises(flowloom.NodeFailed) as failed:
                        run.result(hang_bound())
                    self.assertEqual(failed.exception.node, "pay")
                    self.assertIsInstance(failed.exception.__cause__, flowloom.Fatal)
                else:
                    run.result(hang_bound())
                record = engine.run_record(order_id)
                self.assertEqual(record.status, run_status)
                self.assertEqual((record.result or record.state)["status"], status)
                self.assertEqual(sum(charge["order_id"] == order_id for charge in service.charges()), charges)
                self.assertEqual(len([entry for entry in engine.history(order_id) if entry.node == "pay"]),
                                 attempts)

    def test_the_example_runs_and_removes_its_folder(self):
        scratch = os.path.join(self.folder, "tmp")
        os.mkdir(scratch)
        env = child_environment()
        env["TMPDIR"] = scratch
        done = subprocess.run([sys.executable, os.path.join(EXAMPLES, "payment.py")], env=env,
                              capture_output=True, text=True, timeout=hang_bound(60))
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("A-1002  shipped", done.stdout)
        self.assertEqual(os.listdir(scratch), [])


if __name__ == "__main__":
    unittest.main()
