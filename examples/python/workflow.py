"""An order workflow driven from Python through flowloom_tarn_core.

  receive_order --+--> pick --+
                  +--> pack --+--> gather --> approve --> close_order (finish)
                  +--> bill --+

- receive_order fans out to three workers that run in parallel on the core's
  node threads.
- pick and pack both take units out of the field "inventory" and both lock
  it, so the core never runs them at the same time: the second is deferred and
  sees the first one's update (without the lock both would read 10).
- gather joins the three: it locks the field "gathered", so its three calls
  run one after the other and only the one that sees all three results sends
  approve. (The flowloom package joins with flowloom.join() instead.)
- approve asks for approval on the channel "approval_requests" and suspends on
  an any-of wait: a decision on the channel "approvals", published by the
  approver thread, or a timer (--approval-timeout, 2 s by default), whichever
  comes first. With --no-approver nobody answers and the timer decides.
- pick, pack, bill and approve each send a progress event to the custom stream
  "progress"; a reader thread prints them while the run goes on. The end of a
  run closes every stream and drops the events nobody has received yet, so
  close_order (the finish node) suspends until the reader has printed all of
  them.

Field values travel as JSON text: the state handed to a node maps each field
to the JSON text of its value ("inventory": "10"), and an update sets a field
to the JSON text of its new value.

Run with PYTHONPATH pointing at the built module (`make demo` does this).
Exits non-zero when the run fails or its final state is not the expected one.
"""
import argparse
import json
import sys
import threading

from flowloom_tarn_core import PyTarnEngine

UNIT_PRICE_CENTS = 999
PROGRESS_EVENT_COUNT = 4  # pick, pack, bill, approve
INITIAL_STATE = {"inventory": 10, "order": "A-17", "quantity": 3}
LOCKED_FIELDS = {"pick": ["inventory"], "pack": ["inventory"], "gather": ["gathered"]}


def field(state, name):
    """The value of a state field (None when the field is not set)."""
    text = state.get(name)
    return None if text is None else json.loads(text)


def fields(**values):
    """An update: each field set to the JSON text of its value."""
    return {name: json.dumps(value) for name, value in values.items()}


def resume_event(arg):
    """The event that ended this node's wait, or None on the node's first call."""
    return arg.get("__fl_resume_event__") if isinstance(arg, dict) else None


class OrderWorkflow:
    """The node callback of one order run, and the progress reader it starts.

    Thread safety: the engine calls this object on its node threads, several
    nodes at once; each call holds the interpreter lock while it runs. The
    only state kept across calls is the reader thread, started by the entry
    node (once per run) and joined by the host after the run. `printed` is
    appended to by the reader only and read by the host after joining it.
    """

    def __init__(self, engine, approval_timeout):
        self.engine = engine
        self.approval_timeout = approval_timeout
        self.reader = None
        self.printed = []
        self.nodes = {
            "receive_order": self.receive_order,
            "pick": lambda arg, state: self.take_from_inventory("pick", "picked", arg, state),
            "pack": lambda arg, state: self.take_from_inventory("pack", "boxes", arg, state),
            "bill": self.bill,
            "gather": self.gather,
            "approve": self.approve,
            "close_order": self.close_order,
        }

    def __call__(self, node, arg, state):
        if node not in self.nodes:
            raise ValueError(f"unknown node {node!r}")  # fails the run with this message
        return self.nodes[node](arg, state)

    def report(self, event):
        self.engine.send_custom_stream_event_obj("progress", event)

    def receive_order(self, arg, state):
        # The run opened the streams (stream_mode="custom") before this first
        # node: a reader started now finds the stream open. One started before
        # the run could find it closed and stop at once.
        self.reader = threading.Thread(target=self.print_progress, name="progress-reader")
        self.reader.start()
        quantity = arg["quantity"]  # the run's initial input: a copy of the initial state
        return {"update": fields(status="received"),
                "sends": [{"node": "pick", "arg": quantity},
                          {"node": "pack", "arg": 1},
                          {"node": "bill", "arg": quantity * UNIT_PRICE_CENTS}]}

    def take_from_inventory(self, node, result_field, units, state):
        inventory = field(state, "inventory")
        self.report({"node": node, "inventory_before": inventory, "inventory_after": inventory - units})
        return {"update": fields(inventory=inventory - units, **{result_field: units}),
                "sends": [{"node": "gather"}]}

    def bill(self, cents, state):
        self.report({"node": "bill", "billed_cents": cents})
        return {"update": fields(billed_cents=cents), "sends": [{"node": "gather"}]}

    def gather(self, arg, state):
        # Each worker sends to gather, and gather locks "gathered": its calls
        # run one after the other, each seeing the state the previous one
        # left, so exactly one sees all three results and sends approve.
        ready = all(name in state for name in ("picked", "boxes", "billed_cents"))
        if not ready or "gathered" in state:
            return {"sends": []}
        return {"update": fields(gathered=True), "sends": [{"node": "approve"}]}

    def approve(self, arg, state):
        event = resume_event(arg)
        if event is None:
            self.engine.publish_obj("approval_requests",
                                    {"order": field(state, "order"), "billed_cents": field(state, "billed_cents")})
            return {"suspend": {"kind": "any_of", "any_of": {"conditions": [
                {"kind": "channel", "channel": "approvals", "min": 1},
                {"kind": "timer", "seconds": self.approval_timeout}]}}}
        if event["condition"] == "channel":
            decision = event["value"]
        else:
            decision = {"approved": False, "by": f"timer after {event['seconds']} s"}
        self.report({"node": "approve", "decision": decision})
        return {"update": fields(approval=decision),
                "sends": [{"node": "close_order", "arg": decision["approved"]}]}

    def close_order(self, arg, state):
        if resume_event(arg) is None:
            # Wait for the reader: it publishes one value per printed event.
            return {"suspend": {"kind": "condition", "condition": {
                "kind": "channel", "channel": "printed", "min": PROGRESS_EVENT_COUNT}}}
        approved = arg["__fl_resume_arg__"]
        return {"update": fields(status="shipped" if approved else "cancelled"), "sends": []}

    def print_progress(self):
        """Prints stream events until the stream reports none (the run ended)."""
        while (event := self.engine.receive_stream_obj("progress")) is not None:
            print(f"progress: {json.dumps(event)}", flush=True)
            self.printed.append(event)
            self.engine.publish_obj("printed", True)


def approve_orders(engine):
    """The approver: answers one approval request; a None request means stop."""
    request = engine.wait_channel("approval_requests", 1)["value"]
    if request is not None:
        print(f"approver: approving order {request['order']} ({request['billed_cents']} cents)", flush=True)
        engine.publish_obj("approvals", {"approved": True, "by": "approver"})


def run(engine, workflow):
    """Returns the final state, or None after printing why the run failed."""
    try:
        return engine.run_graph_py("receive_order", "close_order", INITIAL_STATE, workflow,
                                   stream_mode="custom", node_locked_fields=LOCKED_FIELDS)
    except ValueError as error:  # every failure of a run, a node's included
        print(f"run failed: {error}", file=sys.stderr)
        return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--no-approver", action="store_true", help="nobody approves: the timer decides")
    parser.add_argument("--approval-timeout", type=float, default=2.0, metavar="SECONDS",
                        help="how long approve waits for a decision (default: 2)")
    options = parser.parse_args()

    engine = PyTarnEngine()
    for channel in ("approval_requests", "approvals", "printed"):
        engine.add_async_channel(channel)
    engine.add_custom_output_stream("progress")
    workflow = OrderWorkflow(engine, options.approval_timeout)
    approver = None
    if not options.no_approver:
        approver = threading.Thread(target=approve_orders, args=(engine,), name="approver")
        approver.start()

    final = run(engine, workflow)
    if approver is not None:
        engine.publish_obj("approval_requests", None)  # stops an approver still waiting
        approver.join()
    if workflow.reader is not None:
        workflow.reader.join()  # ends by itself: the run closed the stream
    if final is None:
        return 1

    values = {name: json.loads(text) for name, text in final.items()}
    print(f"final state: {json.dumps(values, indent=2)}")
    print(f"fields changed: {engine.get_state_field_updated_count()}")
    expected_status = "cancelled" if options.no_approver else "shipped"
    # 10 - 3 - 1: the lock kept pick and pack from both starting at 10.
    ok = (values.get("inventory") == 6 and values.get("status") == expected_status
          and len(workflow.printed) == PROGRESS_EVENT_COUNT)
    if not ok:
        print("unexpected final state", file=sys.stderr)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
