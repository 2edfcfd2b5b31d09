"""Text building blocks of the command line's output: times, durations,
aligned tables, and records as JSON-ready dicts."""

from __future__ import annotations

import time
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Sequence

__all__ = ["MISSING", "Column", "table", "local_time", "duration", "one_line", "cut", "record_dict", "history_dict",
           "RECORD_FIELDS", "HISTORY_FIELDS"]

MISSING = "-"
"""What a table shows for a value that is absent."""

RECORD_FIELDS = ("id", "status", "version", "created", "updated", "ended", "steps", "owner", "lease_until",
                 "lease_left", "waiting_on", "error_code", "error", "failed_node", "traceback", "state", "result")
HISTORY_FIELDS = ("seq", "node", "execution", "attempt", "started", "ended", "outcome", "fields", "error_code",
                  "error", "engine")

# A column that may be cut keeps at least this many characters.
_MIN_CUT_WIDTH = 10
_GAP = "  "


def local_time(seconds: Optional[float]) -> str:
    """`seconds` since the epoch as local "YYYY-MM-DD HH:MM:SS", or "-"."""
    if seconds is None:
        return MISSING
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(seconds))


def duration(seconds: Optional[float]) -> str:
    """A span for people: "12 ms", "1.4 s", "2.5 min", "3.0 h", "2.0 d", or "-"."""
    if seconds is None:
        return MISSING
    seconds = max(seconds, 0.0)
    if seconds < 1:
        return f"{seconds * 1000:.0f} ms"
    for limit, unit, size in ((60, "s", 1), (3600, "min", 60), (86400, "h", 3600)):
        if seconds < limit:
            return f"{seconds / size:.1f} {unit}"
    return f"{seconds / 86400:.1f} d"


def one_line(value: Any) -> str:
    """`value` as text on one line (runs of whitespace, newlines too, become
    one space); None is "-"."""
    if value is None:
        return MISSING
    return " ".join(str(value).split())


def cut(text: str, width: int) -> str:
    """`text` shortened to `width` characters, its end replaced by "…"."""
    if len(text) <= width:
        return text
    return text[: max(width - 1, 0)] + "…"


@dataclass(frozen=True)
class Column:
    """A table column: its header, whether its values are numbers (aligned
    right), and whether they may be cut to fit the terminal."""

    header: str
    right: bool = False
    cuttable: bool = False


def _fit(columns: Sequence[Column], widths: List[int], width: int) -> List[int]:
    """Column widths narrowed until a row fits in `width` characters: the
    rightmost cuttable column gives way first, each down to its header's
    width or 10 characters, whichever is more."""
    widths = list(widths)
    excess = sum(widths) + len(_GAP) * (len(widths) - 1) - width
    for i in reversed(range(len(columns))):
        if excess <= 0:
            break
        if columns[i].cuttable:
            floor = max(len(columns[i].header), _MIN_CUT_WIDTH)
            narrower = max(widths[i] - excess, min(floor, widths[i]))
            excess -= widths[i] - narrower
            widths[i] = narrower
    return widths


def table(columns: Sequence[Column], rows: Sequence[Sequence[Any]], width: Optional[int] = None) -> List[str]:
    """The lines of an aligned table: a header line, then one line per row.

    Each value is put on one line. With a `width` (a terminal's), cuttable
    columns are cut with "…" so that rows fit in it; without, nothing is cut.
    """
    cells = [[one_line(value) for value in row] for row in rows]
    widths = [max([len(column.header)] + [len(row[i]) for row in cells]) for i, column in enumerate(columns)]
    if width is not None:
        widths = _fit(columns, widths, width)
    lines = []
    for row in [[column.header for column in columns]] + cells:
        pieces = []
        for i, (column, value) in enumerate(zip(columns, row)):
            value = cut(value, widths[i])
            pieces.append(value.rjust(widths[i]) if column.right else value.ljust(widths[i]))
        lines.append(_GAP.join(pieces).rstrip())
    return lines


def _attributes(item: Any, names: Sequence[str]) -> Dict[str, Any]:
    # Attributes only, so that the engine's dataclasses and any object with
    # the same attributes give the same dict; one an older engine lacks is None.
    return {name: getattr(item, name, None) for name in names}


def record_dict(record: Any) -> Dict[str, Any]:
    """A RunRecord as a dict of JSON values (times as epoch seconds)."""
    data = _attributes(record, RECORD_FIELDS)
    data["waiting_on"] = [dict(wait) for wait in data["waiting_on"] or ()]
    return data


def history_dict(entry: Any) -> Dict[str, Any]:
    """A HistoryEntry as a dict of JSON values (times as epoch seconds)."""
    data = _attributes(entry, HISTORY_FIELDS)
    data["fields"] = list(data["fields"] or ())
    return data
