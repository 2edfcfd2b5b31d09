"""Keeps store passwords out of everything the command line tool prints."""

from __future__ import annotations

import re
from typing import Any, List
from urllib.parse import unquote

__all__ = ["MASK", "redact_url", "Redactor"]

MASK = "***"
"""What a password is replaced with."""

# The password of a URL's user info: "scheme://user:PASSWORD@host". It runs
# to the last "@" before whitespace, so a password holding an unencoded "@"
# is masked whole (at worst more than the password is masked, never less).
_URL_PASSWORD = re.compile(r"(?P<head>[A-Za-z][A-Za-z0-9+.-]*://[^\s:/@]*:)(?P<secret>\S*)(?=@)")

# A "password=" query parameter or libpq keyword ("sslpassword=" too),
# bare or single-quoted.
_PARAM_PASSWORD = re.compile(r"(?P<head>password\s*=\s*)(?P<secret>'(?:[^'\\]|\\.)*'|[^\s&]+)",
                             re.IGNORECASE)

# A password shorter than this is masked only where it appears as a URL's
# password or a password= value: masking every occurrence of a two-letter
# string would wreck the output.
_MIN_LITERAL = 4


def redact_url(text: str) -> str:
    """`text` with every URL password (``postgresql://user:***@host/db``) and
    every ``password=`` value replaced by ``***``; the rest is kept as is."""
    text = _URL_PASSWORD.sub(lambda m: m.group("head") + MASK, text)
    return _PARAM_PASSWORD.sub(lambda m: m.group("head") + MASK, text)


def _secrets_of(url: str) -> List[str]:
    """The passwords `url` holds, as written and percent-decoded."""
    found = [m.group("secret") for m in _URL_PASSWORD.finditer(url)]
    found += [m.group("secret").strip("'") for m in _PARAM_PASSWORD.finditer(url)]
    return [form for raw in found for form in (raw, unquote(raw)) if len(form) >= _MIN_LITERAL]


class Redactor:
    """Masks passwords in text and JSON values.

    Besides what ``redact_url`` masks, the passwords of the URLs it was
    given are masked wherever they appear on their own (a message may quote
    one separately from its URL), as written and percent-decoded. Texts that
    hold no URL password give none.
    """

    def __init__(self, *urls: str | None) -> None:
        found = {secret for url in urls if url for secret in _secrets_of(url)}
        self._secrets = sorted(found, key=len, reverse=True)

    def text(self, text: str) -> str:
        """`text` with every password masked."""
        text = redact_url(text)
        for secret in self._secrets:
            text = text.replace(secret, MASK)
        return text

    def value(self, value: Any) -> Any:
        """A copy of the JSON value `value` with every string (keys too)
        masked, so that the encoded document stays valid JSON."""
        if isinstance(value, str):
            return self.text(value)
        if isinstance(value, dict):
            return {self.text(str(key)): self.value(item) for key, item in value.items()}
        if isinstance(value, (list, tuple)):
            return [self.value(item) for item in value]
        return value
