"""The command line's arguments: the parser, and the time and status values
it accepts."""

from __future__ import annotations

import argparse
import re
import time
from datetime import datetime
from typing import Dict, List, NoReturn, Optional, Sequence, Tuple

__all__ = ["PROG", "STATUSES", "ENDED_STATUSES", "UsageError", "HelpShown", "parse_args", "parse_time"]

PROG = "python -m flowloom"
STATUSES = ("running", "waiting", "finished", "failed", "cancelled")
ENDED_STATUSES = ("finished", "failed", "cancelled")

_AGE = re.compile(r"(\d+(?:\.\d+)?)([smhd])")
_UNIT_SECONDS = {"s": 1.0, "m": 60.0, "h": 3600.0, "d": 86400.0}
_TIME_FORMS = "ISO 8601 like 2026-12-14T09:00:00 or 2026-12-14, or an age like 30s, 15m, 2h, 7d"


class UsageError(Exception):
    """The command line is wrong; ``usage`` is the usage text of the command
    it was for."""

    def __init__(self, message: str, usage: str = "") -> None:
        super().__init__(message)
        self.usage = usage


class HelpShown(Exception):
    """Help was asked for; ``text`` is it."""

    def __init__(self, text: str) -> None:
        super().__init__("help")
        self.text = text


class _Parser(argparse.ArgumentParser):
    """An ArgumentParser that raises instead of printing and exiting, so the
    caller decides where text goes (and masks it first)."""

    def error(self, message: str) -> NoReturn:
        raise UsageError(message, self.format_usage())

    def print_help(self, file: object = None) -> NoReturn:  # type: ignore[override]
        raise HelpShown(self.format_help())

    def exit(self, status: int = 0, message: Optional[str] = None) -> NoReturn:  # type: ignore[override]
        raise UsageError(message or f"exit {status}", self.format_usage())


def parse_time(text: str, now: Optional[float] = None) -> float:
    """Seconds since the Unix epoch for `text`: an ISO 8601 date or time
    (without a UTC offset it is local time), or an age ("30s", "15m", "2h",
    "7d") meaning that long before `now` (default: the current time).
    Raises ValueError for anything else."""
    text = text.strip()
    age = _AGE.fullmatch(text)
    if age:
        now = time.time() if now is None else now
        return now - float(age.group(1)) * _UNIT_SECONDS[age.group(2)]
    try:
        return datetime.fromisoformat(text).timestamp()
    except ValueError:
        raise ValueError(f"invalid time {text!r}: use {_TIME_FORMS}") from None


def _time_arg(text: str) -> float:
    try:
        return parse_time(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def _statuses_arg(text: str) -> List[str]:
    names = [name.strip() for name in text.split(",") if name.strip()]
    for name in names:
        if name not in STATUSES:
            raise argparse.ArgumentTypeError(f"unknown status {name!r} (choose from {', '.join(STATUSES)})")
    if not names:
        raise argparse.ArgumentTypeError("no status given")
    return names


def _limit_arg(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"the limit must be a whole number of at least 1, not {text!r}")
    return value


def _common() -> argparse.ArgumentParser:
    # Options every command takes, before or after its name. SUPPRESS keeps a
    # value given before the command from being reset by the command's own
    # default.
    common = _Parser(add_help=False)
    common.add_argument("--store", metavar="URL", default=argparse.SUPPRESS,
                        help="the store (default: $FLOWLOOM_STORE)")
    common.add_argument("--json", action="store_true", default=argparse.SUPPRESS,
                        help="print one JSON document instead of text")
    return common


def _build() -> Tuple[argparse.ArgumentParser, Dict[str, argparse.ArgumentParser]]:
    """The parser, and each command's own parser by name."""
    common = _common()
    parser = _Parser(prog=PROG, parents=[common],
                     description="Examine and operate the runs of a flowloom store.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    runs = commands.add_parser("runs", parents=[common], help="a page of runs, newest first")
    runs.add_argument("--status", action="extend", type=_statuses_arg, metavar="S",
                      help=f"only runs with this status (repeat, or a comma list: {', '.join(STATUSES)})")
    runs.add_argument("--since", type=_time_arg, metavar="T", help="only runs created at or after T")
    runs.add_argument("--until", type=_time_arg, metavar="T", help="only runs created before T")
    runs.add_argument("--version", metavar="V", help="only runs of this graph version")
    runs.add_argument("--limit", type=_limit_arg, default=100, metavar="N", help="at most N runs (default 100)")
    runs.add_argument("--after", metavar="ID", help="the page after the run ID (the last of the page before)")

    for name, summary in (("show", "one run's record"), ("history", "a run's history, in order"),
                          ("cancel", "cancel a run"), ("retry", "retry a run")):
        command = commands.add_parser(name, parents=[common], help=summary)
        command.add_argument("id", metavar="ID", help="the run's id")

    purge = commands.add_parser("purge", parents=[common], help="remove ended runs for good")
    purge.add_argument("--status", action="extend", type=_statuses_arg, metavar="S",
                       help=f"only runs with this status (default: {', '.join(ENDED_STATUSES)})")
    purge.add_argument("--ended-before", type=_time_arg, metavar="T", help="only runs that ended before T")
    purge.add_argument("--all", action="store_true", help="no time bound: every ended run of those statuses")

    commands.add_parser("channels", parents=[common], help="channels, their queued values and waiting runs")
    return parser, dict(commands.choices)


def _check(args: argparse.Namespace, usage: str) -> None:
    """Raises UsageError for combinations the parser cannot refuse alone."""
    if args.command == "runs" and None not in (args.since, args.until) and args.since > args.until:
        raise UsageError("--since is later than --until: no run can match", usage)
    if args.command == "purge":
        if args.ended_before is None and not args.all:
            raise UsageError("purge removes runs for good: give --ended-before T, "
                             "or --all to remove every ended run", usage)
        live = [name for name in args.status or () if name not in ENDED_STATUSES]
        if live:
            raise UsageError(f"purge removes ended runs only, not {', '.join(live)} ones", usage)


def parse_args(argv: Sequence[str]) -> argparse.Namespace:
    """The parsed command line: ``command``, ``store`` (None when not given),
    ``json`` and the command's own options. Raises UsageError or HelpShown."""
    parser, commands = _build()
    args = parser.parse_args(list(argv))
    args.store = getattr(args, "store", None)
    args.json = getattr(args, "json", False)
    _check(args, commands[args.command].format_usage())
    return args
