"""An order that outlives its process, with a flowloom engine on a store.

  receive --> reserve (x3, in parallel) --> approve (joined) --> ship (finish)

- The first process opens a store (one SQLite file in a temporary folder),
  starts the order "order-17" and lets it run until it waits for a
  person's approval on the channel "approvals". Each reservation sends a
  flowloom.join: approve runs once, when all three are in. The process lists
  the store's unfinished runs, leaves the order there (run.detach()) and exits.
- A second process, started anew, opens the same store, sees the order
  waiting, resumes it with its own callback, and publishes the approval:
  the order goes on from its last commit and ships. Its reservations are not
  made again: each step was committed once, with all its effects.
- Then `python -m flowloom` shows the store's runs and the order's history,
  as an operator would read them.

Run with PYTHONPATH pointing at the built module (`make demo` does this).
Exits non-zero when the order ends otherwise than expected.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

import flowloom

ITEMS = {"chair": 2, "desk": 1, "lamp": 3}

graph = flowloom.Graph()


@graph.node
def receive(order, state):
    return {"update": {"order": order}, "sends": [("reserve", item) for item in ITEMS]}


@graph.node
def reserve(item, state):
    return {"update": {"reserved": [f"{ITEMS[item]} x {item} (by process {os.getpid()})"]},
            "sends": [flowloom.join("approve", key="reserved", count=len(ITEMS), arg=item)]}


@graph.node
def approve(arg, state):
    if not isinstance(arg, flowloom.Resumed):  # runs once: the join hands it the three items
        return flowloom.suspend(flowloom.channel("approvals"))
    return {"update": {"approved_by": arg.event["value"]}, "sends": ["ship"]}


@graph.node
def ship(arg, state):
    return {"update": {"shipped_by": f"process {os.getpid()}"}}


def first_process(url):
    engine = flowloom.Engine(store=url)
    engine.add_channel("approvals")
    run = engine.start("receive", "ship", {}, graph, input="order-17", id="order-17", reducers={"reserved": "extend"})
    deadline = time.monotonic() + 30
    while not any(r["status"] == "waiting" for r in engine.unfinished_runs()):
        if run.done() or time.monotonic() > deadline:
            sys.exit(f"the order did not come to wait for its approval: {run.result(0)}")
        time.sleep(0.01)
    print(f"process {os.getpid()}: unfinished runs in the store: {engine.unfinished_runs()}")
    run.detach()
    print(f"process {os.getpid()}: leaves order-17 waiting in the store and exits")


def second_process(url):
    engine = flowloom.Engine(store=url)
    print(f"process {os.getpid()}: finds {[r['id'] for r in engine.unfinished_runs()]} waiting; resumes order-17")
    run = engine.resume("order-17", graph)
    engine.publish("approvals", "dana")
    state = run.result(timeout=30)
    for field, value in state.items():
        print(f"  {field}: {value}")
    if state["approved_by"] != "dana" or len(state["reserved"]) != len(ITEMS) or engine.unfinished_runs():
        sys.exit("the resumed order ended otherwise than expected")


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--resume":
        second_process(sys.argv[2])
        return
    folder = tempfile.mkdtemp(prefix="flowloom-demo-")
    try:
        url = "sqlite:///" + os.path.join(folder, "orders.db")
        print(f"store: {url}")
        subprocess.run([sys.executable, __file__, "--first-process", url], check=True)
        subprocess.run([sys.executable, __file__, "--resume", url], check=True)
        # What an operator sees of it afterwards, from a shell.
        for command in (["runs"], ["history", "order-17"]):
            print(f"$ python -m flowloom {' '.join(command)}")
            subprocess.run([sys.executable, "-m", "flowloom", "--store", url, *command], check=True)
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--first-process":
        first_process(sys.argv[2])
    else:
        main()
