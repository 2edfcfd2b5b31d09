"""What a Python host pays per node execution of flowloom_tarn_core.

Each scenario runs a graph through PyTarnEngine.run_graph_py with Python
callbacks, and again through a floor: a plain Python loop, no threads, that
calls the same callbacks with the same per-node conversions the module makes
(json.loads of the argument, a new state dict, json.dumps of the update and of
each send argument). The ratio says what the engine adds on top of the work
that any Python host of these callbacks has to do.

A second table compares the flowloom package, whose callbacks speak Python
values, with the same graphs through PyTarnEngine, whose callbacks decode and
encode the JSON text of each field they read and write, as its users do, and
what reading a run's events adds.

Usage: bench_python.py [--smoke]   (--smoke: tiny sizes, checks only)
Figures are printed, never judged: the script fails only when a run gives a
wrong answer (its final state or field-change count differs from the floor's).
"""
import argparse
import asyncio
import collections
import json
import os
import resource
import statistics
import sys
import time

import flowloom
from flowloom_tarn_core import PyTarnEngine

Sizes = collections.namedtuple(
    "Sizes", "repeats chain_nodes fan_out_nodes big_chain_nodes big_state_fields big_field_bytes "
             "async_fan_out async_wait sync_fan_out in_flight_nodes")
FULL_SIZES = Sizes(repeats=7, chain_nodes=2000, fan_out_nodes=1000,
                   big_chain_nodes=200, big_state_fields=1000, big_field_bytes=100,
                   async_fan_out=1000, async_wait=0.1, sync_fan_out=20, in_flight_nodes=10000)
SMOKE_SIZES = Sizes(repeats=1, chain_nodes=20, fan_out_nodes=10,
                    big_chain_nodes=5, big_state_fields=10, big_field_bytes=100,
                    async_fan_out=10, async_wait=0.01, sync_fan_out=2, in_flight_nodes=20)


class Scenario:
    """One graph: its callback, initial state and expected number of node executions.

    The run starts at node "entry" with the initial state as its argument and
    names a finish node that never runs, so it ends when no work is left.
    """

    def __init__(self, name, callback, initial_state, executions):
        self.name = name
        self.callback = callback
        self.initial_state = initial_state
        self.executions = executions


def chain(length, field_count=1, field_bytes=0):
    """entry(k) writes one field and sends entry(k + 1), `length` executions in all.

    Field f<k % field_count> gets a JSON string of about `field_bytes` bytes.
    """
    padding = "y" * max(field_bytes - 10, 0)

    def callback(node, arg, state):
        k = 0 if isinstance(arg, dict) else arg  # the first argument is the initial state
        update = {"f%d" % (k % field_count): json.dumps("%d%s" % (k, padding))}
        return {"update": update, "sends": [{"node": "entry", "arg": k + 1}] if k + 1 < length else []}

    return callback


def fan_out(width):
    """entry sends `width` workers; worker i writes its own field w<i>."""

    def callback(node, arg, state):
        if node == "entry":
            return {"sends": [{"node": "worker", "arg": i} for i in range(width)]}
        return {"update": {"w%d" % arg: "1"}, "sends": []}

    return callback


def wide_state(fields, field_bytes):
    """A state of `fields` string fields, each about `field_bytes` bytes of JSON text."""
    return {"f%d" % i: "x" * (field_bytes - 2) for i in range(fields)}


def scenarios(sizes):
    big_state = wide_state(sizes.big_state_fields, sizes.big_field_bytes)
    return [
        Scenario("chain of %d nodes" % sizes.chain_nodes, chain(sizes.chain_nodes), {}, sizes.chain_nodes),
        Scenario("fan-out to %d parallel nodes" % sizes.fan_out_nodes, fan_out(sizes.fan_out_nodes), {},
                 sizes.fan_out_nodes + 1),
        Scenario("chain of %d nodes, state %d x %d B" % (sizes.big_chain_nodes, sizes.big_state_fields,
                                                          sizes.big_field_bytes),
                 chain(sizes.big_chain_nodes, sizes.big_state_fields, sizes.big_field_bytes), big_state,
                 sizes.big_chain_nodes),
    ]


def floor_run(scenario):
    """Runs the scenario in a plain loop; returns (final state, fields changed, executions)."""
    state = {name: json.dumps(value) for name, value in scenario.initial_state.items()}
    queue = collections.deque([("entry", json.dumps(scenario.initial_state))])
    changed = executions = 0
    while queue:
        node, arg_text = queue.popleft()
        result = scenario.callback(node, json.loads(arg_text), dict(state))
        update = result.get("update") or {}
        json.dumps(update)
        state.update(update)
        changed += len(update)
        queue.extend((send["node"], json.dumps(send.get("arg"))) for send in result["sends"])
        executions += 1
    return state, changed, executions


def engine_run(engine, scenario):
    """Runs the scenario through the engine; returns (final state, fields changed)."""
    final = engine.run_graph_py("entry", "none", scenario.initial_state, scenario.callback)
    return final, engine.get_state_field_updated_count()


def process_times():
    """(context switches, CPU seconds) of the whole process so far.

    Switches are voluntary and involuntary ones; CPU time is user and system time.
    """
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_nvcsw + usage.ru_nivcsw, usage.ru_utime + usage.ru_stime


def median_micros_per_node(run, executions, repeats):
    """Calls run() `repeats` times.

    Returns its last result and, per node, the medians of microseconds,
    context switches and CPU microseconds.
    """
    per_node = []
    switches = []
    cpu_micros = []
    for _ in range(repeats):
        switches_before, cpu_before = process_times()
        start = time.perf_counter()
        result = run()
        per_node.append((time.perf_counter() - start) * 1e6 / executions)
        switches_after, cpu_after = process_times()
        switches.append((switches_after - switches_before) / executions)
        cpu_micros.append((cpu_after - cpu_before) * 1e6 / executions)
    return result, statistics.median(per_node), statistics.median(switches), statistics.median(cpu_micros)


def measure(engine, scenario, repeats):
    """Returns, per node: engine us, floor us, engine switches and engine CPU us.

    Raises if the answers differ.
    """
    (floor_state, floor_changed, executions), floor_micros, _, _ = median_micros_per_node(
        lambda: floor_run(scenario), scenario.executions, repeats)
    (final, changed), engine_micros, switches, cpu_micros = median_micros_per_node(
        lambda: engine_run(engine, scenario), scenario.executions, repeats)
    if executions != scenario.executions:
        raise RuntimeError("%s: the floor ran %d nodes, expected %d" % (scenario.name, executions,
                                                                       scenario.executions))
    if final != floor_state or changed != floor_changed:
        raise RuntimeError("%s: the engine's final state or change count (%d) differs from the floor's (%d)"
                           % (scenario.name, changed, floor_changed))
    return engine_micros, floor_micros, switches, cpu_micros


def value_chain(length, field_count, padding):
    """flowloom: entry(k) reads "total", writes it and f<k % field_count>, and sends entry(k + 1)."""

    def callback(node, arg, state):
        total = state.get("total", 0) + arg
        update = {"total": total, "f%d" % (arg % field_count): "%d%s" % (arg, padding)}
        return {"update": update, "sends": [("entry", arg + 1)] if arg + 1 < length else []}

    return callback


def text_chain(length, field_count, padding):
    """The same graph through PyTarnEngine: the fields it reads and writes go through json."""

    def callback(node, arg, state):
        k = 0 if isinstance(arg, dict) else arg  # the first argument is the initial state
        total = (json.loads(state["total"]) if "total" in state else 0) + k
        update = {"total": json.dumps(total), "f%d" % (k % field_count): json.dumps("%d%s" % (k, padding))}
        return {"update": update, "sends": [{"node": "entry", "arg": k + 1}] if k + 1 < length else []}

    return callback


def compare_with_json_text(sizes):
    """Rows of (name, flowloom us, PyTarnEngine us, flowloom cpu us) per node; raises if the states differ."""
    rows = []
    # The last member of a case: the event kinds its flowloom run asks for
    # and reads, all of them after the run's end.
    cases = [("chain of %d nodes" % sizes.chain_nodes, sizes.chain_nodes, {}, 1, 0, None),
             ("the same, events (nodes, updates) read after it", sizes.chain_nodes, {}, 1, 0,
              ["nodes", "updates"]),
             ("chain of %d nodes, state %d x %d B" % (sizes.big_chain_nodes, sizes.big_state_fields,
                                                      sizes.big_field_bytes),
              sizes.big_chain_nodes, wide_state(sizes.big_state_fields, sizes.big_field_bytes),
              sizes.big_state_fields, sizes.big_field_bytes - 10, None)]
    values, texts = flowloom.Engine(), PyTarnEngine()

    def value_run(state, callback, events):
        run = values.start("entry", "none", state, callback, input=0, events=events)
        result = run.result()
        if events is not None:
            for _ in run.events():
                pass
        return result

    for name, length, state, fields, padding_bytes, events in cases:
        padding = "y" * padding_bytes
        value_callback, text_callback = value_chain(length, fields, padding), text_chain(length, fields, padding)
        value_state, value_micros, _, value_cpu = median_micros_per_node(
            lambda: value_run(state, value_callback, events), length, sizes.repeats)
        text_state, text_micros, _, _ = median_micros_per_node(
            lambda: texts.run_graph_py("entry", "none", state, text_callback), length, sizes.repeats)
        if value_state != {field: json.loads(text) for field, text in text_state.items()}:
            raise RuntimeError("%s: flowloom's final state differs from PyTarnEngine's" % name)
        rows.append((name, value_micros, text_micros, value_cpu))
    return rows


def waiting_fan_out(width, seconds, asynchronous):
    """fan(0) sends `width` leaves, each waiting `seconds` (awaiting, or blocking its thread), counting itself."""
    if asynchronous:
        async def callback(node, arg, state):
            if node == "entry":
                return {"sends": [("leaf", i) for i in range(width)]}
            await asyncio.sleep(seconds)
            return {"update": {"done": 1}}
    else:
        def callback(node, arg, state):
            if node == "entry":
                return {"sends": [("leaf", i) for i in range(width)]}
            time.sleep(seconds)
            return {"update": {"done": 1}}
    return callback


def async_chain(length):
    async def callback(node, arg, state):
        return {"update": {"last": arg}, "sends": [("entry", arg + 1)] if arg + 1 < length else []}
    return callback


def sync_chain(length):
    def callback(node, arg, state):
        return {"update": {"last": arg}, "sends": [("entry", arg + 1)] if arg + 1 < length else []}
    return callback


def bench_async(sizes):
    """Rows of (name, figure, target text) for async callbacks."""
    engine = flowloom.Engine()
    rows = []

    def wall_of_fan_out(width, asynchronous):
        callback = waiting_fan_out(width, sizes.async_wait, asynchronous)
        start = time.perf_counter()
        state = engine.start("entry", "none", {}, callback, reducers={"done": "add"}).result()
        if state != {"done": width}:
            raise RuntimeError("waiting fan-out: %r" % (state,))
        return time.perf_counter() - start

    engine.start("entry", "none", {}, async_chain(2), input=0).result()  # starts flowloom's own loop
    walls = [wall_of_fan_out(sizes.async_fan_out, True) for _ in range(3)]
    rows.append(("fan-out of %d async nodes awaiting %.0f ms: wall / wait" % (sizes.async_fan_out,
                                                                          sizes.async_wait * 1000),
                 statistics.median(walls) / sizes.async_wait, "<= 1.5"))
    wall = wall_of_fan_out(sizes.sync_fan_out, False)
    rows.append(("the same with sync callbacks (time.sleep), %d nodes: wall / wait" % sizes.sync_fan_out,
                 wall / sizes.async_wait, "printed"))

    # Memory of nodes awaiting at once, and a small run beside them.
    awaiting, released = [0], []  # on the loop's thread only

    async def parked(node, arg, state):
        if node == "entry":
            return {"sends": [("leaf", i) for i in range(sizes.in_flight_nodes)]}
        if not released:
            released.append((asyncio.get_running_loop(), asyncio.get_running_loop().create_future()))
        awaiting[0] += 1
        await released[0][1]
        return None

    small, small_nodes = sync_chain(20), 20

    def small_run_seconds():
        samples = []
        for _ in range(max(sizes.repeats, 5) * 4):
            start = time.perf_counter()
            engine.start("entry", "none", {}, small, input=0).result()
            samples.append(time.perf_counter() - start)
        return statistics.median(samples)

    alone = small_run_seconds()
    before = resident_bytes()
    run = engine.start("entry", "none", {}, parked)
    while awaiting[0] < sizes.in_flight_nodes:
        time.sleep(0.01)
    during = resident_bytes()
    beside = small_run_seconds()
    loop, future = released[0]
    loop.call_soon_threadsafe(future.set_result, None)
    run.result()
    rows.append(("memory per in-flight async node (%d at once), bytes" % sizes.in_flight_nodes,
                 (during - before) / sizes.in_flight_nodes, "<= 4096"))
    rows.append(("a %d-node run beside %d in-flight async nodes / alone" % (small_nodes, sizes.in_flight_nodes),
                 beside / alone, "<= 2"))

    def cpu_per_node(callback):
        samples = []
        for _ in range(sizes.repeats):
            before = process_times()
            engine.start("entry", "none", {}, callback, input=0).result()
            after = process_times()
            samples.append((after[1] - before[1]) / sizes.chain_nodes)
        return statistics.median(samples)

    rows.append(("CPU per async node execution (no wait) / per sync one",
                 cpu_per_node(async_chain(sizes.chain_nodes)) / cpu_per_node(sync_chain(sizes.chain_nodes)),
                 "<= 1.5"))
    return rows


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--smoke", action="store_true", help="tiny sizes: checks only")
    sizes = SMOKE_SIZES if parser.parse_args().smoke else FULL_SIZES

    print("flowloom_tarn_core benchmarks, Python host (%s), %d processors"
          % (sys.version.split()[0], os.cpu_count() or 0))
    engine = PyTarnEngine()
    engine_run(engine, scenarios(SMOKE_SIZES)[0])  # builds the pools, so that no figure pays for them
    print("%-46s %10s %10s %8s %9s %9s %8s" % ("benchmark (per node)", "engine us", "floor us", "x floor",
                                               "switches", "cpu us", "cpu/wall"))
    for scenario in scenarios(sizes):
        try:
            engine_micros, floor_micros, switches, cpu_micros = measure(engine, scenario, sizes.repeats)
        except (ValueError, RuntimeError) as error:
            print("bench_python: %s" % error, file=sys.stderr)
            return 1
        print("%-46s %10.2f %10.2f %8.2f %9.2f %9.2f %8.2f" % (
            scenario.name, engine_micros, floor_micros, engine_micros / floor_micros, switches, cpu_micros,
            cpu_micros / engine_micros), flush=True)
    print()
    print("%-46s %10s %10s %8s %9s" % ("flowloom, Python values (per node)", "flowloom", "JSON text", "x JSON",
                                       "cpu us"))
    try:
        rows = compare_with_json_text(sizes)
    except (ValueError, RuntimeError, flowloom.RunError) as error:
        print("bench_python: %s" % error, file=sys.stderr)
        return 1
    for name, value_micros, text_micros, value_cpu in rows:
        print("%-46s %10.2f %10.2f %8.2f %9.2f" % (name, value_micros, text_micros, value_micros / text_micros,
                                                   value_cpu), flush=True)
    print()
    print("%-72s %10s  %s" % ("async callbacks", "figure", "target"))
    try:
        for name, figure, target in bench_async(sizes):
            print("%-72s %10.2f  %s" % (name, figure, target), flush=True)
    except (ValueError, RuntimeError, flowloom.RunError) as error:
        print("bench_python: %s" % error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
