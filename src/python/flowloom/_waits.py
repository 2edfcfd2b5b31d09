"""What a callback returns to suspend its node, and what a resumed node gets."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Union

__all__ = [
    "DELETE",
    "Resumed",
    "Suspend",
    "Wait",
    "Channel",
    "Timer",
    "Signal",
    "AnyOf",
    "AllOf",
    "channel",
    "timer",
    "signal",
    "any_of",
    "all_of",
    "suspend",
]


class _Delete:
    """The marker of a field to remove: ``{"update": {"draft": flowloom.DELETE}}``."""

    _instance: "_Delete | None" = None

    def __new__(cls) -> "_Delete":
        if cls._instance is None:
            cls._instance = super().__new__(cls)
        return cls._instance

    def __repr__(self) -> str:
        return "flowloom.DELETE"

    def __reduce__(self) -> str:
        return "DELETE"


DELETE = _Delete()


@dataclass(frozen=True)
class Resumed:
    """The argument of a node resumed after it suspended.

    ``arg`` is the node's earlier argument; ``event`` says what ended the wait:
    ``{"condition": "channel", "channel": name, "value": value}`` or
    ``{"condition": "timer", "seconds": seconds}``.
    """

    arg: Any
    event: dict


class Wait:
    """A wait request; build one with channel(), timer(), any_of() or all_of()."""

    def _request(self) -> dict:
        raise NotImplementedError


class _Condition(Wait):
    def _condition(self) -> dict:
        raise NotImplementedError

    def _request(self) -> dict:
        return {"kind": "condition", "condition": self._condition()}


@dataclass(frozen=True)
class Channel(_Condition):
    """Holds once `min` values are queued on the channel; takes `min` of them,
    or up to `max` when `max` is not 0."""

    name: str
    min: int = 1
    max: int = 0

    def _condition(self) -> dict:
        return {"kind": "channel", "channel": self.name, "min": self.min, "max": self.max}


@dataclass(frozen=True)
class Timer(_Condition):
    """Holds once `seconds` have passed since the wait began."""

    seconds: float

    def _condition(self) -> dict:
        return {"kind": "timer", "seconds": self.seconds}


@dataclass(frozen=True)
class Signal(_Condition):
    """Holds once a value of the signal `name` came to the waiting node's run
    (``engine.signal(run_id, name, value)``); takes the oldest."""

    name: str

    def _condition(self) -> dict:
        return {"kind": "signal", "name": self.name}


def _conditions(kind: str, waits: tuple) -> list:
    if not waits:
        raise ValueError(f"{kind}() needs at least one wait")
    for wait in waits:
        if not isinstance(wait, _Condition):
            raise TypeError(f"{kind}() combines channel(), timer() and signal() waits, not {wait!r}")
    return [wait._condition() for wait in waits]


@dataclass(frozen=True)
class AnyOf(Wait):
    """Ends at the first of its waits that holds."""

    waits: tuple

    def _request(self) -> dict:
        return {"kind": "any_of", "any_of": {"conditions": _conditions("any_of", self.waits)}}


@dataclass(frozen=True)
class AllOf(Wait):
    """Ends once all of its waits hold; takes their values at once."""

    waits: tuple

    def _request(self) -> dict:
        return {"kind": "all_of", "all_of": {"conditions": _conditions("all_of", self.waits)}}


def channel(name: str, min: int = 1, max: int = 0) -> Channel:  # noqa: A002 - the documented names
    """A wait for `min` values on the channel `name` (up to `max` when not 0)."""
    return Channel(name, min, max)


def timer(seconds: float) -> Timer:
    """A wait of `seconds`."""
    return Timer(seconds)


def signal(name: str) -> Signal:
    """A wait for one value of the signal `name` sent to the waiting node's
    run; one sent before the wait is kept for it. The node resumes with
    ``Resumed(arg, {"condition": "signal", "name": name, "value": value})``
    (in an any_of() or all_of() event's list: ``{"signal": name, "value":
    value}``)."""
    if not isinstance(name, str):
        raise TypeError(f"the name of a signal must be a str, not {type(name).__name__}")
    return Signal(name)


def any_of(*waits: Union[Channel, Timer, Signal]) -> AnyOf:
    """A wait that ends at the first of `waits` that holds."""
    _conditions("any_of", waits)
    return AnyOf(tuple(waits))


def all_of(*waits: Union[Channel, Timer, Signal]) -> AllOf:
    """A wait that ends once all of `waits` hold."""
    _conditions("all_of", waits)
    return AllOf(tuple(waits))


class Suspend:
    """What suspend() returns: the callback's answer that suspends its node."""

    __slots__ = ("wait",)

    def __init__(self, wait: dict) -> None:
        self.wait = wait

    def __repr__(self) -> str:
        return f"flowloom.suspend({self.wait!r})"


def suspend(wait: Wait) -> Suspend:
    """Suspends the node until `wait` ends; it then runs again with a Resumed argument.

    The node holds no thread while it waits.
    """
    if not isinstance(wait, Wait):
        raise TypeError(f"suspend() needs a wait (channel(), timer(), signal(), any_of() or all_of()), not {wait!r}")
    return Suspend(wait._request())
