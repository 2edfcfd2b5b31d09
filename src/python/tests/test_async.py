"""async def callbacks: each node execution is a task on an event loop, and
holds no node thread while it awaits."""
import asyncio
import gc
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import unittest

import flowloom
from support import fan_out, hang_bound


class InFlight:
    """Counts the tasks awaiting at once, and the cancellations they saw."""

    def __init__(self):
        self.now = self.most = self.started = self.cancelled = 0
        self.lock = threading.Lock()

    async def hold(self, seconds):
        with self.lock:
            self.started += 1
            self.now += 1
            self.most = max(self.most, self.now)
        try:
            await asyncio.sleep(seconds)
        except asyncio.CancelledError:
            with self.lock:
                self.cancelled += 1
            raise
        finally:
            with self.lock:
                self.now -= 1


class AsyncCallbackTest(unittest.TestCase):
    def setUp(self):
        self.engine = flowloom.Engine()

    def test_awaiting_nodes_hold_no_node_thread(self):
        # 300 leaves await at once, though the node pool has a few threads.
        width, in_flight = 300, InFlight()

        async def callback(node, arg, state):
            if node == "fan":
                return {"sends": fan_out(width, "leaf")}
            if node == "leaf":
                await in_flight.hold(0.2)
                return {"update": {"count": 1}}
            return None

        state = self.engine.start("fan", "never", {}, callback, reducers={"count": "add"}).result(hang_bound())
        self.assertEqual(state, {"count": width})
        self.assertEqual(in_flight.most, width)

    def test_a_mixed_graph_with_suspend_emit_retries_and_failures(self):
        graph = flowloom.Graph()
        attempts = []

        @graph.node
        def draft(arg, state):  # a plain node among async ones
            flowloom.emit({"planned": arg})
            return {"update": {"draft": f"text {arg}"}, "sends": ["ask", "flaky"]}

        @graph.node
        async def ask(arg, state):
            await asyncio.sleep(0)
            if not isinstance(arg, flowloom.Resumed):
                flowloom.emit({"asking": True})
                return flowloom.suspend(flowloom.channel("approvals"))
            return {"update": {"approved": arg.event["value"]}}

        @graph.node
        def done(arg, state):  # never sent: the run ends when no work is left
            return None

        @graph.node
        async def flaky(arg, state):
            attempts.append(arg)
            if len(attempts) < 3:
                raise ConnectionError("model unavailable")
            return {"update": {"flaky": len(attempts)}}

        self.engine.add_channel("approvals")
        run = self.engine.start("draft", "done", {}, graph, input=7, events=["custom"],
                                retry={"flaky": {"attempts": 3, "initial": 0.001}})
        self.engine.publish("approvals", "yes")
        self.assertEqual(run.result(hang_bound()), {"approved": "yes", "draft": "text 7", "flaky": 3})
        self.assertEqual([event["data"] for event in run.events() if event["kind"] == "custom"],
                         [{"planned": 7}, {"asking": True}])

        async def failing(node, arg, state):
            await asyncio.sleep(0)
            raise KeyError("no such document")

        with self.assertRaises(flowloom.NodeFailed) as caught:
            self.engine.start("a", "a", {}, failing).result(hang_bound())
        self.assertIsInstance(caught.exception.__cause__, KeyError)
        self.assertRegex(str(caught.exception), "^callback failed for node `a`: KeyError")

        async def bad(node, arg, state):
            return {"sends": [("nowhere", 1, 2)]}

        with self.assertRaisesRegex(flowloom.NodeFailed, "each send must be a"):
            self.engine.start("a", "a", {}, bad).result(hang_bound())

    def test_the_end_of_a_run_cancels_its_awaiting_tasks(self):
        # A cancel, a deadline, a step limit and the finish node: each task
        # still awaiting sees CancelledError, and none is left pending.
        endings = [
            ("cancel", {}, lambda run: run.cancel(), flowloom.RunCancelled),
            ("deadline", {"deadline": hang_bound(0.5)}, None, flowloom.DeadlineExceeded),
            ("step limit", {"max_steps": 12}, None, flowloom.StepLimitReached),
            ("finish", {}, None, None),
        ]
        for name, options, end, error in endings:
            with self.subTest(name):
                in_flight = InFlight()
                started = threading.Event()

                async def callback(node, arg, state):
                    if node == "fan":
                        return {"sends": fan_out(10, "leaf") + ([("done", None)] if name == "finish" else [])
                                + ([("more", None)] if name == "step limit" else [])}
                    if node == "done":  # the finish node, once the leaves await
                        while not started.is_set():
                            await asyncio.sleep(0.005)
                        return None
                    if node == "more":  # once the leaves await, one step too many
                        while not started.is_set():
                            await asyncio.sleep(0.005)
                        return {"sends": [("more", None)]}
                    started.set()
                    await in_flight.hold(60)
                    return None

                run = self.engine.start("fan", "done", {}, callback, **options)
                self.assertTrue(started.wait(hang_bound()))
                if end is not None:
                    end(run)
                if error is None:
                    run.result(hang_bound())
                else:
                    with self.assertRaises(error):
                        run.result(hang_bound())
                until = time.monotonic() + hang_bound()
                while in_flight.now and time.monotonic() < until:
                    time.sleep(0.005)
                self.assertEqual(in_flight.now, 0)
                self.assertGreaterEqual(in_flight.started, 1)
                self.assertEqual(in_flight.cancelled, in_flight.started)

    def test_max_concurrency_bounds_async_executions(self):
        in_flight = InFlight()

        async def callback(node, arg, state):
            if node == "fan":
                return {"sends": fan_out(40, "leaf")}
            await in_flight.hold(0.01)
            return None

        self.engine.start("fan", "never", {}, callback, max_concurrency=4).result(hang_bound())
        self.assertLessEqual(in_flight.most, 4)

    def test_a_caller_on_a_running_loop_shares_it_with_its_callbacks(self):
        async def main():
            loops = []

            async def callback(node, arg, state):
                loops.append(asyncio.get_running_loop())
                return {"update": {"seen": True}}

            state = await self.engine.start("a", "a", {}, callback)
            return state, loops, asyncio.get_running_loop()

        state, loops, caller = asyncio.run(main())
        self.assertEqual(state, {"seen": True})
        self.assertEqual(loops, [caller])

        async def elsewhere(node, arg, state):
            return {"update": {"thread": threading.current_thread().name}}

        self.assertEqual(self.engine.start("a", "a", {}, elsewhere).result(hang_bound()),
                         {"thread": "flowloom-asyncio"})


class LoopThreadTest(unittest.TestCase):
    """What would block the event loop that runs a run's async nodes answers
    at once instead of waiting for itself."""

    def setUp(self):
        self.engine = flowloom.Engine()

    def test_blocking_calls_on_the_loop_thread_answer_instead_of_hanging(self):
        own_run_message = "run.result() would block the event loop that runs async callbacks: await the run"

        async def waits_for_its_own_run(node, arg, state):
            await asyncio.sleep(0)
            try:
                holder[0].result()
            except RuntimeError as error:
                return {"update": {"refused": str(error)}}
            return None

        holder = []
        holder.append(self.engine.start("a", "a", {}, waits_for_its_own_run))
        self.assertEqual(holder[0].result(hang_bound()), {"refused": own_run_message})

        async def starter():
            async def node(node, arg, state):
                await asyncio.sleep(0)
                return {"update": {"done": True}}

            run = self.engine.start("a", "a", {}, node, events=["nodes"])
            with self.assertRaisesRegex(RuntimeError, "^run.result\\(\\) would block"):
                run.result()
            self.engine.add_channel("kept")
            self.engine.publish("kept", 1)
            with self.assertRaisesRegex(RuntimeError, "^engine.wait\\(\\) would block"):
                self.engine.wait(flowloom.channel("kept"))
            self.assertEqual((await self.engine.wait_async(flowloom.channel("kept")))["value"], 1)  # still there
            state = await run
            self.assertEqual([event["kind"] async for event in run.events()][-1], "run_finished")
            return state

        self.assertEqual(asyncio.run(starter()), {"done": True})

    def test_a_run_cannot_detach_itself_from_an_async_node(self):
        folder = tempfile.mkdtemp(prefix="flowloom-async-")
        self.addCleanup(shutil.rmtree, folder)
        engine = flowloom.Engine(store="sqlite:///" + os.path.join(folder, "runs.db"))
        holder, refusals = [], []

        async def callback(node, arg, state):
            await asyncio.sleep(0)
            while not holder:
                await asyncio.sleep(0.001)
            try:
                holder[0].detach()
            except ValueError as error:
                refusals.append(str(error))
            return {"update": {"done": True}}

        holder.append(engine.start("a", "a", {}, callback, id="self"))
        self.assertEqual(holder[0].result(hang_bound()), {"done": True})
        self.assertEqual(refusals, ["a run's callback cannot detach its own run (the callback's own step would be "
                                    "lost): detach it from outside its callbacks"])

    def test_a_worker_stopped_from_an_async_node_lets_its_runs_end(self):
        folder = tempfile.mkdtemp(prefix="flowloom-async-")
        self.addCleanup(shutil.rmtree, folder)
        engine = flowloom.Engine(store="sqlite:///" + os.path.join(folder, "runs.db"))
        holder, stopped = [], threading.Event()

        async def callback(node, arg, state):
            await asyncio.sleep(0)
            if node == "stop":
                holder[0].stop(hand_back=False)  # on the loop's thread: returns without waiting
                stopped.set()
                return {"sends": ["end"]}
            return {"update": {"ended": True}}

        holder.append(engine.serve(callback))
        engine.enqueue("stop", "end", {}, id="graceful")
        self.assertTrue(stopped.wait(hang_bound()))
        holder[0].stop(hand_back=False)  # from outside: waits for the run
        self.assertEqual(engine.run_record("graceful").result, {"ended": True})

    def test_loops_that_ran_async_callbacks_are_freed(self):
        async def node(node, arg, state):
            await asyncio.sleep(0)
            return {"update": {"done": True}}

        async def once():
            return await self.engine.start("a", "a", {}, node)

        def open_fds():
            gc.collect()
            return len(os.listdir("/proc/self/fd"))

        asyncio.run(once())
        before = open_fds()
        for _ in range(20):
            self.assertEqual(asyncio.run(once()), {"done": True})
        self.assertLess(open_fds() - before, 5)  # each loop and its inbox's eventfd go with it

    def test_runs_whose_loop_ends_fail_instead_of_waiting(self):
        async def main():
            async def callback(node, arg, state):
                if node == "fan":
                    return {"sends": [("slow", 1)], "update": {"fanned": True}}
                await asyncio.sleep(3600)

            return self.engine.start("fan", "never", {}, callback)

        run = asyncio.run(main())  # the loop ends while `slow` awaits, or before it starts
        with self.assertRaisesRegex(flowloom.RunError,
                                    "CancelledError|the event loop of its async callbacks has closed"):
            run.result(hang_bound())


# Runs a graph of async nodes under asyncio's debug mode with every warning
# an error: a cancelled run leaves no task pending, no coroutine unawaited.
DEBUG_RUN = textwrap.dedent("""
    import asyncio, sys, warnings, flowloom
    warnings.simplefilter("error")

    async def callback(node, arg, state):
        if node == "fan":
            return {"sends": [("leaf", i) for i in range(20)]}
        await asyncio.sleep(60)

    async def main():
        engine = flowloom.Engine()
        run = engine.start("fan", "never", {}, callback)
        await asyncio.sleep(0.1)
        run.cancel()
        try:
            await run
        except flowloom.RunCancelled:
            pass
        await asyncio.sleep(0.1)
        left = [task for task in asyncio.all_tasks() if task is not asyncio.current_task()]
        print("pending", len(left))

    asyncio.run(main())
""")

# A durable run whose async node awaits forever in a process that is then
# killed; the parent resumes it.
KILLED_DURING_AWAIT = textwrap.dedent("""
    import asyncio, sys, time, flowloom
    engine = flowloom.Engine(store=sys.argv[1])

    async def callback(node, arg, state):
        if node == "first":
            return {"update": {"first": True}, "sends": ["slow"]}
        print("awaiting", flush=True)
        await asyncio.sleep(3600)

    engine.start("first", "slow", {}, callback, id="killed")
    time.sleep(3600)
""")


class AsyncProcessTest(unittest.TestCase):
    def test_no_task_is_left_pending_in_debug_mode(self):
        done = subprocess.run([sys.executable, "-X", "dev", "-c", DEBUG_RUN], capture_output=True, text=True,
                              timeout=hang_bound(), env=dict(os.environ, PYTHONASYNCIODEBUG="1"))
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, "pending 0\n", ""))

    def test_a_durable_run_and_a_worker_take_async_callbacks_across_a_kill(self):
        folder = tempfile.mkdtemp(prefix="flowloom-async-")
        self.addCleanup(shutil.rmtree, folder)
        url = "sqlite:///" + os.path.join(folder, "runs.db")
        child = subprocess.Popen([sys.executable, "-c", KILLED_DURING_AWAIT, url], stdout=subprocess.PIPE,
                                 text=True, env=dict(os.environ, FLOWLOOM_STORE_LEASE_MS="300"))
        self.assertEqual(child.stdout.readline(), "awaiting\n")
        engine = flowloom.Engine(store=url)
        until = time.monotonic() + hang_bound()
        while engine.run_record("killed").state != {"first": True}:  # `first`'s step commits as `slow` starts
            self.assertLess(time.monotonic(), until)
            time.sleep(0.002)
        child.kill()
        child.wait(hang_bound())
        child.stdout.close()

        async def callback(node, arg, state):
            await asyncio.sleep(0)
            return {"update": {node: True}}

        until = time.monotonic() + hang_bound()
        while True:  # the dead owner's lease runs out
            run = engine.resume("killed", callback)
            try:
                self.assertEqual(run.result(hang_bound()), {"first": True, "slow": True})
                break
            except flowloom.RunError as error:
                self.assertIn("driven by another engine", str(error))
                self.assertLess(time.monotonic(), until)
                time.sleep(0.05)

        engine.enqueue("a", "b", {}, id="served")

        async def served(node, arg, state):
            flowloom.emit("in a worker")
            await asyncio.sleep(0.01)
            return {"update": {node: True}, "sends": ["b"] if node == "a" else []}

        with engine.serve(served):
            until = time.monotonic() + hang_bound()
            while engine.run_record("served").status != "finished":
                self.assertLess(time.monotonic(), until)
                time.sleep(0.005)
        self.assertEqual(engine.run_record("served").result, {"a": True, "b": True})


if __name__ == "__main__":
    unittest.main()
