"""Orders that are paid once, whatever happens: a join, a signal, an idempotency key.

  receive --> reserve (x3, in parallel) --> approve --> pay --> ship (finish)
                                            (joined; waits for the signal "approval")

- The orders are durable runs in a SQLite store, in a temporary folder; a
  worker (engine.serve) drives them.
- receive fans out one reservation per item. Each reservation sends a
  flowloom.join: approve runs once, when every reservation of the order
  is in, with their results in arrival order.
- approve then waits for the signal "approval", which the approver sends to
  that order's run alone (engine.signal(order_id, "approval", ..., key=...)).
  A signal sent before the order waits is kept for it; a second signal with
  the same key is dropped. One approver answers from another process.
- pay charges the card through a fake payment service that keeps its charges
  in a SQLite table of its own, one per idempotency key. The key is
  flowloom.context().step, the same for every attempt of the step and when
  a step that a crashed worker never committed runs again: a retry, or a
  rerun after a crash, finds the charge made and charges nothing more.
  The service loses its first answer for one order: pay fails, is retried,
  and finds the charge. A declined card raises flowloom.Fatal: pay fails
  at once, without retries.

The graph (build_graph) and the payment service (PaymentService) can be
imported without running the demo.

Run with PYTHONPATH pointing at the built module (`make demo` does this).
Exits non-zero when an order ends otherwise than expected.
"""
import contextlib
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

import flowloom

PRICES_CENTS = {"chair": 4900, "desk": 12900, "lamp": 2500}
GOOD_CARD = "4242 4242 4242 4242"
DECLINED_CARD = "4000 0000 0000 0002"
RETRY = {"pay": {"attempts": 3, "initial": 0.1, "timeout": 5}}


class CardDeclined(Exception):
    """The payment service refused the card."""


class PaymentService:
    """A fake card processor whose charges are rows of a SQLite table.

    ``charge(key, ...)`` charges at most once per key: the row and its key
    are committed together, so a call with a key already charged returns
    that charge, marked ``"new": False``, and charges nothing. Any number of
    threads and processes may charge at once, each call on its own
    connection. Orders in ``lose_first_response`` have their first charge
    made and committed, then its answer lost (ConnectionError), as a network
    would lose it; this object remembers which answers it lost.
    """

    def __init__(self, path, *, lose_first_response=()):
        self.path = path
        self._to_lose = set(lose_first_response)
        self._lock = threading.Lock()
        with contextlib.closing(self._connect()) as db, db:
            db.execute("CREATE TABLE IF NOT EXISTS charges (id INTEGER PRIMARY KEY, key TEXT NOT NULL UNIQUE, "
                       "order_id TEXT NOT NULL, card TEXT NOT NULL, amount_cents INTEGER NOT NULL)")

    def _connect(self):
        return sqlite3.connect(self.path, timeout=30)

    def charge(self, key, order_id, card, amount_cents):
        if card == DECLINED_CARD:
            raise CardDeclined(f"card {card} declined")
        with contextlib.closing(self._connect()) as db, db:  # one transaction, committed at the block's end
            cursor = db.execute("INSERT INTO charges (key, order_id, card, amount_cents) VALUES (?, ?, ?, ?) "
                                "ON CONFLICT (key) DO NOTHING", (key, order_id, card, amount_cents))
            new = cursor.rowcount == 1
            charge_id, amount = db.execute("SELECT id, amount_cents FROM charges WHERE key = ?", (key,)).fetchone()
        with self._lock:
            lost = order_id in self._to_lose
            self._to_lose.discard(order_id)
        if lost:
            raise ConnectionError("the payment service did not answer")
        return {"charge": f"ch-{charge_id}", "amount_cents": amount, "new": new}

    def charges(self):
        """Every charge made, in order: dicts with charge, key, order_id and amount_cents."""
        with contextlib.closing(self._connect()) as db:
            rows = db.execute("SELECT id, key, order_id, amount_cents FROM charges ORDER BY id").fetchall()
        return [{"charge": f"ch-{id_}", "key": key, "order_id": order, "amount_cents": amount}
                for id_, key, order, amount in rows]


def amount_cents(order):
    return sum(PRICES_CENTS[item] * quantity for item, quantity in order["items"].items())


def build_graph(payments):
    """The order graph, charging through `payments` (a PaymentService)."""
    graph = flowloom.Graph()

    @graph.node
    def receive(order, state):
        return {"update": {"order": order, "status": "reserving"},
                "sends": [("reserve", {"item": item, "quantity": quantity})
                          for item, quantity in order["items"].items()]}

    @graph.node
    def reserve(line, state):
        joined = flowloom.join("approve", key="reserved", count=len(state["order"]["items"]),
                               arg=f"{line['quantity']} x {line['item']}")
        return {"sends": [joined]}

    @graph.node
    def approve(arg, state):
        if not isinstance(arg, flowloom.Resumed):
            return flowloom.suspend(flowloom.signal("approval"))
        approval = arg.event["value"]
        update = {"reserved": arg.arg, "approval": approval}
        if not approval["approved"]:
            return {"update": {**update, "status": "rejected"}}
        return {"update": {**update, "status": "approved"}, "sends": ["pay"]}

    @graph.node
    def pay(arg, state):
        order = state["order"]
        try:
            charge = payments.charge(flowloom.context().step, order["id"], order["card"], amount_cents(order))
        except CardDeclined as declined:
            raise flowloom.Fatal("card declined") from declined
        return {"update": {"payment": charge, "status": "paid"}, "sends": ["ship"]}

    @graph.node
    def ship(arg, state):
        return {"update": {"status": "shipped", "tracking": "TRK-" + state["order"]["id"]}}

    return graph


def enqueue_order(engine, order):
    """Records the order's run in the engine's store, named by the order's id."""
    return engine.enqueue("receive", "ship", {}, input=order, id=order["id"], retry=RETRY)


def send_approval(engine, order_id, by, approved=True):
    """Sends the order's approval; False when one with its key was sent before."""
    return engine.signal(order_id, "approval", {"approved": approved, "by": by}, key=f"approval-{order_id}")


def wait_for(engine, order_ids, statuses, seconds=30):
    """Waits until each order's run has one of `statuses`."""
    give_up = time.monotonic() + seconds
    while any(engine.run_record(order_id).status not in statuses for order_id in order_ids):
        if time.monotonic() > give_up:
            sys.exit(f"orders still not {'/'.join(statuses)} after {seconds} s: "
                     f"{[(i, engine.run_record(i).status) for i in order_ids]}")
        time.sleep(0.02)


ENDED = ("finished", "failed", "cancelled")
ORDERS = [
    {"id": "A-1001", "items": {"chair": 2, "desk": 1, "lamp": 3}, "card": GOOD_CARD},
    {"id": "A-1002", "items": {"chair": 4, "lamp": 1, "desk": 2}, "card": GOOD_CARD},
    {"id": "A-1003", "items": {"desk": 1, "lamp": 2, "chair": 1}, "card": DECLINED_CARD},
    {"id": "A-1004", "items": {"lamp": 6, "chair": 1, "desk": 1}, "card": GOOD_CARD},
]
# What each order comes to: its status, and the charges made for it.
EXPECTED = {"A-1001": ("shipped", 1), "A-1002": ("shipped", 1), "A-1003": ("failed", 0), "A-1004": ("rejected", 0)}


def account(engine, order_id, charges):
    """A line of what happened to the order, and its outcome: (status, charges made)."""
    record = engine.run_record(order_id)
    state = record.result if record.status == "finished" else record.state
    status = state["status"] if record.status == "finished" else record.status
    made = [charge for charge in charges if charge["order_id"] == order_id]
    pays = [entry for entry in engine.history(order_id) if entry.node == "pay"]
    by = state["approval"]["by"]
    if status == "rejected":
        what = f"rejected by {by}, nothing charged"
    elif status == "failed":
        what = f"approved by {by}; pay: {record.error.rsplit(': ', 1)[-1]} ({len(pays)} attempt, no retry)"
    else:
        payment = state["payment"]
        what = f"approved by {by}; {payment['charge']} ${payment['amount_cents'] / 100:.2f}"
        lost = [entry for entry in pays if entry.outcome == "retried"]
        if lost:
            what += f" (attempt 1 lost the answer; attempt {len(pays)}, same key, found the charge)"
    line = f"{order_id}  {status:<8}  {', '.join(state['reserved'])}; {what}"
    return line, (status, len(made))


def demo(folder):
    url = "sqlite:///" + os.path.join(folder, "orders.db")
    payments = PaymentService(os.path.join(folder, "payments.db"), lose_first_response={"A-1002"})
    engine = flowloom.Engine(store=url)
    ids = [enqueue_order(engine, order) for order in ORDERS]
    send_approval(engine, "A-1002", "dana")
    print("A-1002's approval is sent before any worker runs: it waits for the order")
    with engine.serve(build_graph(payments)):
        waiting = [order_id for order_id in ids if order_id != "A-1002"]
        wait_for(engine, waiting, ("waiting",))
        print(f"reserved, waiting for approval: {', '.join(waiting)}")
        send_approval(engine, "A-1001", "dana")
        if send_approval(engine, "A-1001", "dana"):
            sys.exit("a second approval with the same key was not dropped")
        print("A-1001 is approved twice with one key: the second signal is dropped")
        send_approval(engine, "A-1003", "dana")
        subprocess.run([sys.executable, __file__, "--reject", url, "A-1004", "erin"], check=True)
        wait_for(engine, ids, ENDED)
    charges = payments.charges()
    outcomes = {}
    for order_id in ids:
        line, outcomes[order_id] = account(engine, order_id, charges)
        print(line)
    print(f"the payment service made {len(charges)} charges:")
    for charge in charges:
        print(f"  {charge['charge']}  {charge['order_id']}  ${charge['amount_cents'] / 100:.2f}  key {charge['key']}")
    if outcomes != EXPECTED:
        print(f"unexpected outcomes: {outcomes}", file=sys.stderr)
        return 1
    return 0


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--reject":  # the approver's own process
        _, _, url, order_id, by = sys.argv
        send_approval(flowloom.Engine(store=url), order_id, by, approved=False)
        print(f"{by}, in process {os.getpid()}, rejects {order_id}")
        return 0
    folder = tempfile.mkdtemp(prefix="flowloom-payment-")
    try:
        return demo(folder)
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    sys.exit(main())
