"""What each command prints for people: the lines of its tables and views."""

from __future__ import annotations

import json
from typing import Any, Dict, List, Optional, Sequence

from ._cli_format import MISSING, Column, duration, local_time, table

__all__ = ["runs_lines", "show_lines", "history_lines", "channels_lines", "error_text"]

_INDENT = "  "


def error_text(code: Optional[str], message: Optional[str]) -> Optional[str]:
    """The text "code: message", or whichever of the two there is, or None."""
    pieces = [piece for piece in (code, message) if piece]
    return ": ".join(pieces) if pieces else None


def _span(start: Optional[float], end: Optional[float]) -> Optional[float]:
    return None if start is None or end is None else end - start


def runs_lines(records: Sequence[Dict[str, Any]], width: Optional[int]) -> List[str]:
    """A table of runs (as ``record_dict`` gives them), one line each, or a
    line saying there are none."""
    if not records:
        return ["no runs match"]
    columns = [Column("ID"), Column("STATUS"), Column("VERSION", cuttable=True), Column("CREATED"),
               Column("TOOK", right=True), Column("STEPS", right=True), Column("ERROR", cuttable=True)]
    rows = [[r["id"], r["status"], r["version"] or MISSING, local_time(r["created"]),
             duration(_span(r["created"], r["ended"])), r["steps"], error_text(r["error_code"], r["error"])]
            for r in records]
    return table(columns, rows, width)


def history_lines(entries: Sequence[Dict[str, Any]], width: Optional[int]) -> List[str]:
    """A table of history entries (as ``history_dict`` gives them) in the
    order given, or a line saying there are none."""
    if not entries:
        return ["no history yet"]
    columns = [Column("SEQ", right=True), Column("STARTED"), Column("NODE", cuttable=True),
               Column("EXEC", right=True), Column("ATTEMPT", right=True), Column("OUTCOME"),
               Column("TOOK", right=True), Column("ENGINE", cuttable=True), Column("FIELDS", cuttable=True),
               Column("ERROR", cuttable=True)]
    rows = [[e["seq"], local_time(e["started"]), e["node"], e["execution"], e["attempt"], e["outcome"],
             duration(_span(e["started"], e["ended"])), e["engine"] or MISSING,
             ", ".join(e["fields"]) or MISSING, error_text(e["error_code"], e["error"])] for e in entries]
    return table(columns, rows, width)


def channels_lines(channels: Sequence[Dict[str, Any]], width: Optional[int]) -> List[str]:
    """A table of channels with their queued values and waiting runs."""
    if not channels:
        return ["no channels"]
    columns = [Column("CHANNEL", cuttable=True), Column("QUEUED", right=True), Column("WAITING RUNS", right=True)]
    rows = [[c.get("name"), c.get("queued"), c.get("waiting_runs")] for c in channels]
    return table(columns, rows, width)


def _indented(text: str) -> List[str]:
    return [_INDENT + line for line in text.splitlines()]


def _when(seconds: Optional[float]) -> Optional[str]:
    return None if seconds is None else local_time(seconds)


def _owner(record: Dict[str, Any]) -> Optional[str]:
    if record["owner"] is None:
        return None
    until, left = record["lease_until"], record["lease_left"]
    lease = "" if until is None else f", lease until {local_time(until)}"
    return record["owner"] + lease + ("" if left is None else f" ({duration(left)} left)")


def _waits(record: Dict[str, Any]) -> List[str]:
    if not record["waiting_on"]:
        return []
    rows = [[w.get("node"), ", ".join(w.get("channels") or ()) or MISSING, ", ".join(w.get("signals") or ()) or MISSING,
             local_time(w.get("due"))] for w in record["waiting_on"]]
    columns = [Column("NODE"), Column("CHANNELS"), Column("SIGNALS"), Column("DUE")]
    return ["waiting on:"] + [_INDENT + line for line in table(columns, rows)]


def show_lines(record: Dict[str, Any]) -> List[str]:
    """One run's record (as ``record_dict`` gives it) for people: its fields
    one per line (those it has), then what it waits on, its traceback, state
    and result, indented."""
    took = _span(record["created"], record["ended"])
    ended = _when(record["ended"])
    pairs = [
        ("id", record["id"]),
        ("status", record["status"]),
        ("version", record["version"] or None),
        ("created", _when(record["created"])),
        ("updated", _when(record["updated"])),
        ("ended", ended if took is None or ended is None else f"{ended} (took {duration(took)})"),
        ("steps", record["steps"]),
        ("owner", _owner(record)),
        ("error", error_text(record["error_code"], record["error"])),
        ("failed node", record["failed_node"]),
    ]
    pairs = [(label, value) for label, value in pairs if value is not None]
    label_width = max(len(label) for label, _ in pairs)
    lines = [f"{label.ljust(label_width)}  {value}" for label, value in pairs]
    lines += _waits(record)
    if record["traceback"]:
        lines += ["traceback:"] + _indented(record["traceback"].rstrip("\n"))
    if record["state"]:
        lines += ["state:"] + _indented(_pretty(record["state"]))
    if record["result"] is not None:
        lines += ["result:"] + _indented(_pretty(record["result"]))
    return lines


def _pretty(value: Any) -> str:
    return json.dumps(value, indent=2, sort_keys=True, ensure_ascii=False, default=str)
