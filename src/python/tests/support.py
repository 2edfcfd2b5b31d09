"""Helpers shared by the flowloom_tarn_core test suites.

Every blocking call in a test goes through `bounded()` (or an engine wait
that carries its own timer), so a hang fails the test instead of stalling
the suite. Bounds scale with FLOWLOOM_TEST_TIMEOUT_MULTIPLIER.
"""
import os
import threading

_MULTIPLIER = float(os.environ.get("FLOWLOOM_TEST_TIMEOUT_MULTIPLIER", "1") or "1")


def fan_out(width, node="w"):
    """`width` sends to `node`, with the arguments 0 to width - 1."""
    return [(node, i) for i in range(width)]


def hang_bound(seconds=10.0):
    """The longest a test waits for something that should happen at once."""
    return seconds * _MULTIPLIER


class Background:
    """Runs fn(*args) on a daemon thread; result() joins with a hang bound."""

    def __init__(self, fn, *args, **kwargs):
        self._value = None
        self._error = None
        self._thread = threading.Thread(target=self._run, args=(fn, args, kwargs), daemon=True)
        self._thread.start()

    def _run(self, fn, args, kwargs):
        try:
            self._value = fn(*args, **kwargs)
        except BaseException as error:  # handed to the joining thread
            self._error = error

    def done(self):
        return not self._thread.is_alive()

    def result(self, seconds=None):
        self._thread.join(hang_bound() if seconds is None else seconds)
        if self._thread.is_alive():
            raise AssertionError("call did not finish within its hang bound")
        if self._error is not None:
            raise self._error
        return self._value


def bounded(fn, *args, **kwargs):
    """Calls fn on a daemon thread and returns its result within the hang bound."""
    return Background(fn, *args, **kwargs).result()


def channel_wait(kind_channel, min_count=1):
    """A suspend request for `min_count` values of one channel."""
    return {"kind": "condition", "condition": {"kind": "channel", "channel": kind_channel, "min": min_count}}


def chain_callback(calls=None):
    """A callback for chain graphs: node 'n<i>' sets field f<i> and sends to n<i+1>."""

    def callback(node, arg, state):
        if calls is not None:
            calls.append((node, arg, dict(state)))
        index = int(node[1:])
        return {"update": {"f%d" % index: str(index)}, "sends": [{"node": "n%d" % (index + 1), "arg": index}]}

    return callback
