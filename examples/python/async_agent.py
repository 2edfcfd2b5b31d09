"""An agent-like graph whose nodes wait on a model: async callbacks.

`plan` fans out to one `ask_model` node per question; each awaits a
simulated model call (``await asyncio.sleep(...)``, no network) and appends
its answer; once every answer is in, the run has no work left and ends, and
`summarize` reads them all. The same graph then runs with plain callbacks
that block their node thread for the same time, for comparison: async nodes
hold no thread while they wait, so the calls overlap whatever the size of
the node pool.

Usage: async_agent.py [--questions N] [--latency SECONDS]
"""
import argparse
import asyncio
import random
import sys
import time

import flowloom


def build_graph(latency, asynchronous):
    graph = flowloom.Graph()

    @graph.node
    def plan(questions, state):
        return {"sends": [("ask_model", question) for question in questions]}

    if asynchronous:
        @graph.node
        async def ask_model(question, state):
            await asyncio.sleep(latency * random.uniform(0.5, 1.5))  # the model call
            return {"update": {"answers": f"answer to {question}"}}
    else:
        @graph.node
        def ask_model(question, state):
            time.sleep(latency * random.uniform(0.5, 1.5))  # the same call, holding the thread
            return {"update": {"answers": f"answer to {question}"}}

    @graph.node
    def summarize(arg, state):  # the finish node: never sent, so the run ends once every answer is in
        return None

    return graph


def run(engine, questions, latency, asynchronous):
    start = time.perf_counter()
    state = engine.start("plan", "summarize", {"answers": []}, build_graph(latency, asynchronous),
                         input=questions, reducers={"answers": "append"}).result(timeout=600)
    return state, time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--questions", type=int, default=200)
    parser.add_argument("--latency", type=float, default=0.05, help="seconds a model call takes, on average")
    options = parser.parse_args()
    questions = [f"q{i}" for i in range(options.questions)]
    engine = flowloom.Engine()

    state, async_wall = run(engine, questions, options.latency, asynchronous=True)
    if sorted(state["answers"]) != sorted(f"answer to {q}" for q in questions):
        print("async_agent: an answer is missing", file=sys.stderr)
        return 1
    print(f"{len(questions)} model calls of ~{options.latency * 1000:.0f} ms, async callbacks: "
          f"{async_wall:.2f} s (the calls overlap)")
    _, sync_wall = run(engine, questions, options.latency, asynchronous=False)
    print(f"the same with plain callbacks that block: {sync_wall:.2f} s "
          f"(each call holds one of the node pool's threads)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
