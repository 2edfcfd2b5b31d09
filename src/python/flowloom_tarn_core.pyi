# Type stubs of the flowloom_tarn_core extension module.
from typing import Any, Callable, Mapping, Optional, Sequence

__all__ = ["PyTarnEngine"]

# A node callback: (node name, argument, state as field name -> JSON text)
# -> {"update": {...}, "sends": [{"node": ..., "arg": ...}]} or {"suspend": ...}.
NodeCallback = Callable[[str, Any, dict[str, str]], Mapping[str, Any]]

class PyTarnEngine:
    """One engine: its own channels, output streams and updated-field counter.

    The worker threads behind it are process-wide and shared by all engines.
    Every method may be called from any Python thread, also from inside a node
    callback. Blocking methods release the interpreter lock while they wait and
    stop with KeyboardInterrupt (or whatever a signal handler raises) on Ctrl-C.
    """

    def __init__(self) -> None:
        """Creates an engine with no channels, no custom streams and streaming off."""

    def add_async_channel(self, name: str) -> None:
        """Creates the channel `name`; an existing channel keeps its values. Never blocks."""

    def add_custom_output_stream(self, stream_name: str) -> None:
        """Registers a custom stream name, opened by the next start_stream("custom").

        Raises ValueError for an empty or reserved name. Never blocks.
        """

    def publish_obj(self, channel: str, value: Any) -> None:
        """Appends `value` (anything json.dumps accepts) to `channel` and wakes its waits.

        Raises ValueError("Unknown channel `<name>`") for a channel never added. Never blocks.
        """

    def wait_channel(self, channel: str, min: int, max: Optional[int] = None) -> dict[str, Any]:
        """Blocks until `channel` holds `min` values, then takes `min` (or up to `max`) of them.

        Returns {"condition": "channel", "channel": ..., "value": ...}: one value as
        itself, several as a list. Raises ValueError for an unknown channel or bad
        bounds, KeyboardInterrupt on Ctrl-C (the wait then takes no value).
        """

    def wait_timer(self, seconds: float) -> dict[str, Any]:
        """Blocks for `seconds`; returns {"condition": "timer", "seconds": seconds}.

        Raises ValueError unless seconds > 0; KeyboardInterrupt on Ctrl-C.
        """

    def wait_any_of_obj(self, any_of_payload: Any) -> dict[str, Any]:
        """Blocks until one of {"conditions": [...]} holds; returns its event.

        Conditions are {"kind": "channel", "channel": ..., "min": ..., "max": ...} and
        {"kind": "timer", "seconds": ...}. Raises ValueError for a bad payload or an
        unknown channel, KeyboardInterrupt on Ctrl-C (no value is taken).
        """

    def wait_all_of_obj(self, all_of_payload: Any) -> dict[str, Any]:
        """Blocks until all of {"conditions": [...]} hold; returns the combined event.

        Channel values of several conditions come under "__all_of__" as a list of
        {"channel": ..., "value": ...}. Errors as wait_any_of_obj.
        """

    def _wait_any_of_json(self, any_of_json: str) -> str:
        """wait_any_of_obj with the payload and the event as JSON text."""

    def _wait_all_of_json(self, all_of_json: str) -> str:
        """wait_all_of_obj with the payload and the event as JSON text."""

    def wait_condition_json(self, cond_json: str) -> str:
        """Blocks on one condition given as JSON text; returns the event as JSON text.

        Raises ValueError("Invalid condition JSON: ...") for a bad condition.
        """

    def start_stream(self, stream_mode: Optional[str] = None) -> None:
        """Opens the output streams: "custom" opens every registered custom stream.

        Replaces streams already open (their waiting readers end). Raises ValueError
        for an unknown mode. Never blocks.
        """

    def receive_stream_obj(self, stream_name: str) -> Any:
        """Blocks until the stream has an event and returns it, or returns None.

        None comes at once while streaming is off or for an unknown stream, and once
        the stream is closed (every run closes all streams when it ends; events not
        received by then are dropped). KeyboardInterrupt on Ctrl-C (no event is taken).
        """

    def send_custom_stream_event_obj(self, stream_name: str, value: Any) -> None:
        """Queues `value` on an open custom stream; dropped silently when it is not open. Never blocks."""

    def close_all_streams(self) -> None:
        """Closes every output stream; waiting readers get None. Never blocks."""

    def run_graph_py(
        self,
        entry_point: str,
        finish_point: str,
        initial_state: Any,
        callback: NodeCallback,
        stream_mode: Optional[str] = None,
        node_locked_fields: Optional[Mapping[str, Sequence[str]]] = None,
    ) -> dict[str, str]:
        """Runs a graph from `entry_point` and blocks until it ends; returns the final state.

        The run ends when `finish_point` completes, when no work is left, or at the
        first failure. `callback(node, arg, state)` runs on the core's node threads;
        a copy of `initial_state` (a dict) is the entry node's argument. Returns the
        state as field name -> JSON text. Raises ValueError with the run's first
        failure (a callback's own exception is its __cause__), KeyboardInterrupt on
        Ctrl-C (nothing more is scheduled; running callbacks finish on their own).
        Closes all output streams when it ends.
        """

    def get_state_field_updated_count(self) -> int:
        """Number of state fields changed by the most recent run on this engine. Never blocks."""
