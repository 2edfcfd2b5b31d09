"""What a store holds of its runs, as Python values: records and history."""

from __future__ import annotations

import dataclasses
import json
from typing import Any, Dict, List, Optional

__all__ = ["RunRecord", "HistoryEntry", "record_of", "history_of"]


@dataclasses.dataclass(frozen=True)
class RunRecord:
    """A durable run as its store holds it, from ``Engine.run_record()`` or
    a page of ``Engine.runs()``.

    ``status`` is "running", "waiting" (every node it has left waits),
    "finished", "failed" or "cancelled"; ``steps`` counts its callback calls
    so far. ``state`` holds its fields: while it goes on, and the last
    committed ones of a failed or cancelled run (empty once it finished; None
    in a page of ``runs()``, which reads no state). Once it has ended,
    ``result`` is its final state (as ``Run.result()`` gives it) or ``error``
    its error message; both are None before. A failed or cancelled run tells
    ``error_code``, and ``failed_node`` and ``traceback`` (the callback's
    exception, formatted) when a node failed. ``created``, ``updated`` (when
    its last node ended) and ``ended`` are seconds since the Unix epoch
    (``ended`` None while it goes on). ``version`` is the one it was started
    with ("" for none). While an engine drives it, ``owner`` names that engine
    ("pid <pid> on <host>"), ``lease_left`` is how many seconds its lease
    holds from now and ``lease_until`` when it runs out. ``waiting_on`` lists
    its waiting nodes, each ``{"node", "channels", "signals", "due"}``
    (``signals``: the names of the run's signals it waits for; ``due``: when
    its timer fires, None without one).
    """

    id: str
    status: str
    steps: int
    state: Optional[Dict[str, Any]]
    result: Optional[Dict[str, Any]] = None
    error: Optional[str] = None
    owner: Optional[str] = None
    lease_left: Optional[float] = None
    created: Optional[float] = None
    updated: Optional[float] = None
    ended: Optional[float] = None
    version: str = ""
    lease_until: Optional[float] = None
    waiting_on: List[Dict[str, Any]] = dataclasses.field(default_factory=list)
    failed_node: Optional[str] = None
    error_code: Optional[str] = None
    traceback: Optional[str] = None


@dataclasses.dataclass(frozen=True)
class HistoryEntry:
    """One entry of ``Engine.history(id)``: what a node execution did, or
    what was done to its run (``node`` "" then: a cancel, a retry by id, a
    deadline).

    ``execution`` identifies the node execution within the run (its retries
    keep it; ``attempt`` counts them); ``started`` and ``ended`` are seconds
    since the Unix epoch; ``outcome`` is "completed", "suspended", "resumed",
    "retried" (it failed and runs again), "failed" or "cancelled"; ``fields``
    names the fields it changed; ``error_code`` and ``error`` tell a failure;
    ``engine`` names the engine that ran it ("pid <pid> on <host>").
    """

    seq: int
    node: str
    execution: int
    attempt: int
    started: float
    ended: float
    outcome: str
    fields: List[str]
    error_code: Optional[str]
    error: Optional[str]
    engine: str


def record_of(value: Dict[str, Any]) -> RunRecord:
    """The RunRecord of a record as the engine answers it (JSON value)."""
    result = error = None
    if "outcome" in value:
        outcome = value["outcome"]
        if isinstance(outcome, str):
            error = outcome
        else:
            result = {name: json.loads(text) for name, text in outcome.items()}
    state = value.get("state")
    failure = value.get("failure") or {}
    return RunRecord(id=value["id"], status=value["status"], steps=value["steps"], state=state, result=result,
                     error=error, owner=value.get("owner"), lease_left=value.get("lease_left"),
                     created=value["created"], updated=value["updated"], ended=value["ended"],
                     version=value["version"], lease_until=value.get("lease_until"),
                     waiting_on=value.get("waiting_on", []), failed_node=failure.get("node"),
                     error_code=failure.get("code"), traceback=failure.get("traceback"))


def history_of(entries: List[Dict[str, Any]]) -> List[HistoryEntry]:
    """The HistoryEntry values of a history as the engine answers it."""
    return [HistoryEntry(**entry) for entry in entries]
