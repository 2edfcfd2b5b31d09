"""A price check with the flowloom package: Python values, options and cancel.

  quote --> ask_supplier (x4, in parallel) --> decide --> approve (finish)

- quote fans out to four suppliers. Each answers with its offer, and the
  reducer "append" collects the four offers into the field "offers" although
  they all write it at once (without it, one offer would win).
- Each supplier also sends a flowloom.join to decide: decide runs once, after
  the last answer, sees the four offers and picks the cheapest.
- approve asks for approval and suspends until a decision arrives on the
  channel "approvals" or the deadline of the approval passes
  (--approval-timeout), whichever comes first. The approver thread answers;
  with --no-approver nobody does and the timer decides.
- The price check's node events, read after its end, trace what each node
  did and when.
- Then a run that would never end on its own (a node that keeps sending
  itself) is cancelled, and reports flowloom.RunCancelled.

Run with PYTHONPATH pointing at the built module (`make demo` does this).
Exits non-zero when a run ends otherwise than expected.
"""
import argparse
import sys
import threading
import time

import flowloom

SUPPLIERS = {"north": 12.5, "south": 11.0, "east": 13.25, "west": 11.75}

graph = flowloom.Graph()


@graph.node
def quote(arg, state):
    return {"update": {"item": arg}, "sends": [("ask_supplier", name) for name in SUPPLIERS]}


@graph.node
def ask_supplier(supplier, state):
    time.sleep(0.01)  # the suppliers answer at once: their nodes run in parallel
    return {"update": {"offers": {"supplier": supplier, "price": SUPPLIERS[supplier]}},
            "sends": [flowloom.join("decide", key="offers", count=len(SUPPLIERS), arg=supplier)]}


@graph.node
def decide(answered, state):
    # Runs once, with the suppliers in the order they answered: every offer is in.
    best = min(state["offers"], key=lambda offer: offer["price"])
    return {"update": {"answered": answered, "best": best}, "sends": [("approve", best)]}


@graph.node
def approve(arg, state):
    if isinstance(arg, flowloom.Resumed):
        event = arg.event
        decision = event["value"] if event["condition"] == "channel" else "approved by default"
        return {"update": {"decision": decision}}
    return flowloom.suspend(flowloom.any_of(flowloom.channel("approvals"), flowloom.timer(APPROVAL_TIMEOUT)))


APPROVAL_TIMEOUT = 2.0


def approver(engine, decided):
    time.sleep(0.05)
    engine.publish("approvals", "approved by ann")
    decided.set()


def price_check(engine, with_approver):
    decided = threading.Event()
    if with_approver:
        threading.Thread(target=approver, args=(engine, decided), daemon=True).start()
    run = engine.start("quote", "approve", {}, graph, input="widget", reducers={"offers": "append"},
                       deadline=APPROVAL_TIMEOUT + 30, events=["nodes"])
    state = run.result()
    print("price check:", state)
    if not print_trace(run.events()):
        return False
    expected = "approved by ann" if with_approver else "approved by default"
    return len(state["offers"]) == len(SUPPLIERS) and sorted(state["answered"]) == sorted(SUPPLIERS) and \
        state["best"]["supplier"] == "south" and state["decision"] == expected


def print_trace(events):
    """Prints what each node did, at what time; true when the events end with the run's success."""
    last = None
    for event in events:
        last = event
        kind = event["kind"]
        if kind in ("node_finished", "node_suspended"):
            print("  %7.1f ms  %-12s %s after %.1f ms" % (event["t"] * 1e3, event["node"], kind[5:],
                                                        event["duration"] * 1e3))
        elif kind == "node_resumed":
            print("  %7.1f ms  %-12s resumed by %s" % (event["t"] * 1e3, event["node"], event["event"]["condition"]))
    return last is not None and last["kind"] == "run_finished" and last["ok"]


def endless(node, arg, state):
    time.sleep(0.001)
    return {"update": {"rounds": arg}, "sends": [("loop", arg + 1)]}


def cancelled_run(engine):
    run = engine.start("loop", "never", {}, endless, input=0)
    time.sleep(0.05)
    run.cancel()
    try:
        run.result(timeout=5)
    except flowloom.RunCancelled as cancelled:
        print("endless run:", cancelled)
        return True
    return False


def main():
    global APPROVAL_TIMEOUT
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--no-approver", action="store_true", help="nobody answers: the timer decides")
    parser.add_argument("--approval-timeout", type=float, default=2.0, help="seconds the approval may take")
    args = parser.parse_args()
    APPROVAL_TIMEOUT = args.approval_timeout
    engine = flowloom.Engine()
    engine.add_channel("approvals")
    ok = price_check(engine, not args.no_approver) and cancelled_run(engine)
    print("ok" if ok else "unexpected outcome")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
