"""``python -m flowloom``: examine and operate the runs of a store.

``main()`` parses the command line, opens the store, runs one command and
returns the exit status: 0 done, 1 refused or failed, 2 a usage error, 3 the
store could not be opened. Every line it writes has the store's password
masked.
"""

from __future__ import annotations

import json
import os
import sys
from typing import Any, Callable, Dict, Mapping, Optional, Sequence, TextIO

from ._cli_args import PROG, HelpShown, UsageError, parse_args
from ._cli_commands import COMMANDS, Outcome
from ._cli_redact import Redactor
from ._errors import RunError

__all__ = ["main", "EXIT_OK", "EXIT_FAILED", "EXIT_USAGE", "EXIT_STORE"]

EXIT_OK = 0
EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_STORE = 3

STORE_VARIABLE = "FLOWLOOM_STORE"

OpenEngine = Callable[[str], Any]


def _open_store(url: str) -> Any:
    from ._engine import Engine

    return Engine(store=url)


class _Output:
    """Where the command writes: JSON or text, every string masked."""

    def __init__(self, out: TextIO, err: TextIO, as_json: bool, redactor: Redactor) -> None:
        self.out, self.err, self.as_json, self.redactor = out, err, as_json, redactor

    @staticmethod
    def _put(stream: TextIO, text: str) -> None:
        stream.write(text)
        stream.flush()

    def _write(self, stream: TextIO, lines: Sequence[str]) -> None:
        if lines:
            self._put(stream, "".join(self.redactor.text(line) + "\n" for line in lines))

    def lines(self, lines: Sequence[str]) -> None:
        self._write(self.out, lines)

    def document(self, document: Dict[str, Any]) -> None:
        # Masked value by value before encoding: masking the encoded text
        # could miss a password JSON escapes, or break the document.
        masked = self.redactor.value(document)
        self._put(self.out, json.dumps(masked, indent=2, ensure_ascii=False, default=str) + "\n")

    def done(self, outcome: Outcome) -> int:
        if self.as_json:
            self.document(outcome.document)
        else:
            self.lines(outcome.lines)
        self._write(self.err, outcome.notes)
        return EXIT_OK

    def fail(self, message: str, code: str, status: int, usage: str = "") -> int:
        if self.as_json:
            self.document({"ok": False, "error": message, "code": code})
        else:
            self._write(self.err, ([usage.rstrip("\n")] if usage else []) + [f"error: {message}"])
        return status


def _terminal_width(out: TextIO, environ: Mapping[str, str]) -> Optional[int]:
    """The width to fit rows in when `out` is a terminal, else None."""
    isatty = getattr(out, "isatty", None)
    if isatty is None or not isatty():
        return None
    try:
        columns = int(environ.get("COLUMNS", ""))
        if columns > 0:
            return columns
    except ValueError:
        pass
    try:
        return os.get_terminal_size(out.fileno()).columns
    except (OSError, ValueError, AttributeError):
        return 80


def main(argv: Optional[Sequence[str]] = None, *, open_engine: OpenEngine = _open_store,
         out: Optional[TextIO] = None, err: Optional[TextIO] = None,
         environ: Optional[Mapping[str, str]] = None) -> int:
    """Runs ``python -m flowloom`` with the arguments `argv` (default:
    ``sys.argv[1:]``) and returns its exit status.

    `open_engine(url)` gives the engine of the store at `url` (default:
    ``flowloom.Engine(store=url)``); whatever it raises means the store
    could not be opened (exit status 3). Output goes to `out` and `err`
    (default: sys.stdout and sys.stderr); the store's URL comes from
    ``--store`` or else from FLOWLOOM_STORE in `environ` (default:
    os.environ).
    """
    argv = list(sys.argv[1:] if argv is None else argv)
    out = sys.stdout if out is None else out
    err = sys.stderr if err is None else err
    environ = os.environ if environ is None else environ
    # The passwords of every URL on the command line are masked, as well as
    # the store's: a misplaced URL that a usage error echoes is masked too.
    output = _Output(out, err, "--json" in argv, Redactor(environ.get(STORE_VARIABLE), *argv))
    try:
        args = parse_args(argv)
    except HelpShown as shown:
        output.lines([shown.text.rstrip("\n")])
        return EXIT_OK
    except UsageError as error:
        return output.fail(str(error), "usage", EXIT_USAGE, error.usage)

    url = args.store or environ.get(STORE_VARIABLE)
    if not url:
        return output.fail(f"no store: give --store URL or set {STORE_VARIABLE}", "usage", EXIT_USAGE,
                           f"usage: {PROG} --store URL COMMAND ...")
    # Whatever an engine raises is reported, masked, rather than left to a
    # traceback that would print its message as it is.
    try:
        engine = open_engine(url)
    except Exception as error:  # noqa: BLE001 - every failure to open is reported alike
        # The engine's ValueError names the store itself; other errors may not.
        detail = error if isinstance(error, ValueError) else f"{url}: {type(error).__name__}: {error}"
        return output.fail(f"cannot open the store: {detail}", "store_unavailable", EXIT_STORE)

    width = _terminal_width(out, environ)
    try:
        outcome = COMMANDS[args.command](engine, args, width)
    except RunError as error:
        return output.fail(str(error), error.code, EXIT_FAILED)
    except ValueError as error:
        return output.fail(str(error), "invalid_request", EXIT_FAILED)
    except Exception as error:  # noqa: BLE001 - reported, masked, as a failure
        return output.fail(f"{type(error).__name__}: {error}", "failed", EXIT_FAILED)
    return output.done(outcome)
