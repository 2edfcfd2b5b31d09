"""The commands of ``python -m flowloom``: each calls the engine and says
what it did, as JSON and as lines for people. A refusal is the engine's own
exception, left to the caller."""

from __future__ import annotations

import argparse
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Optional

from ._cli_format import history_dict, record_dict
from ._cli_views import channels_lines, history_lines, runs_lines, show_lines

__all__ = ["Outcome", "COMMANDS"]


@dataclass
class Outcome:
    """What a command did: its JSON document (``"ok": true`` and what it
    found), its lines for people, and notes for stderr."""

    document: Dict[str, Any]
    lines: List[str]
    notes: List[str] = field(default_factory=list)


def _runs(engine: Any, args: argparse.Namespace, width: Optional[int]) -> Outcome:
    status = tuple(args.status) if args.status else None
    records = [record_dict(r) for r in engine.runs(status=status, since=args.since, until=args.until,
                                                   version=args.version, limit=args.limit, after=args.after)]
    next_after = records[-1]["id"] if len(records) >= args.limit else None
    notes = [] if next_after is None else [f"more runs may follow: add --after {next_after} for the next page"]
    return Outcome({"ok": True, "runs": records, "next_after": next_after}, runs_lines(records, width), notes)


def _show(engine: Any, args: argparse.Namespace, width: Optional[int]) -> Outcome:
    record = record_dict(engine.run_record(args.id))
    return Outcome({"ok": True, "run": record}, show_lines(record))


def _history(engine: Any, args: argparse.Namespace, width: Optional[int]) -> Outcome:
    entries = [history_dict(e) for e in engine.history(args.id)]
    return Outcome({"ok": True, "id": args.id, "history": entries}, history_lines(entries, width))


def _cancel(engine: Any, args: argparse.Namespace, width: Optional[int]) -> Outcome:
    status = engine.cancel(args.id)
    said = (f"cancelled run {args.id}" if status == "cancelled" else
            f"run {args.id} is being cancelled: the engine that drives it stops it within a second")
    return Outcome({"ok": True, "id": args.id, "action": "cancel", "status": status}, [said])


def _retry(engine: Any, args: argparse.Namespace, width: Optional[int]) -> Outcome:
    engine.retry(args.id)
    return Outcome({"ok": True, "id": args.id, "action": "retry"},
                   [f"run {args.id} goes on from its last committed state, for a worker to claim or a resume"])


def _purge(engine: Any, args: argparse.Namespace, width: Optional[int]) -> Outcome:
    options: Dict[str, Any] = {"ended_before": args.ended_before}
    if args.status:
        options["status"] = tuple(args.status)
    removed = engine.purge(**options)
    noun = "run" if removed == 1 else "runs"
    return Outcome({"ok": True, "removed": removed}, [f"removed {removed} {noun}"])


def _channels(engine: Any, args: argparse.Namespace, width: Optional[int]) -> Outcome:
    channels = [dict(c) for c in engine.channels()]
    return Outcome({"ok": True, "channels": channels}, channels_lines(channels, width))


Command = Callable[[Any, argparse.Namespace, Optional[int]], Outcome]

COMMANDS: Dict[str, Command] = {"runs": _runs, "show": _show, "history": _history, "cancel": _cancel,
                                "retry": _retry, "purge": _purge, "channels": _channels}
"""Each command's function by name: (engine, parsed arguments, terminal
width or None) -> Outcome."""
