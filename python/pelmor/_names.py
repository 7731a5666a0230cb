"""How a name is shown: escaped for a terminal, where nothing in a name may act on the screen,
and exact in JSON, where a name that is not UTF-8 still round-trips to its bytes.

A name comes as bytes, or as the str that os.fsdecode gives (a byte that is not UTF-8 kept as a
surrogate escape).
"""

from __future__ import annotations

import codecs
import os
import re
from typing import Tuple, Union

Name = Union[str, bytes]

# Characters a terminal obeys or that reorder what it shows: C0, DEL, C1, and the bidi controls
# (the marks, embeddings, overrides and isolates); and the bytes that are not UTF-8. In a name a
# backslash too, so that every escaped name maps back to one name.
UNSAFE = "\x00-\x1f\x7f-\x9f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069\udc80-\udcff"
TERMINAL = re.compile(f"[{UNSAFE}\\\\]")
LINE = re.compile(f"[{UNSAFE}]")
SHORT = {"\a": "\\a", "\b": "\\b", "\t": "\\t", "\n": "\\n", "\v": "\\v", "\f": "\\f",
         "\r": "\\r", "\x1b": "\\e", "\\": "\\\\"}


def _text(name: Name) -> str:
    """The name's bytes as UTF-8, a byte that is not UTF-8 as a surrogate escape, whatever the
    locale: a str is taken back to its bytes as os.fsdecode made it."""
    raw = name if isinstance(name, bytes) else os.fsencode(name)
    return raw.decode("utf-8", "surrogateescape")


def _one(match: "re.Match[str]") -> str:
    ch = match[0]
    code = ord(ch)
    if ch in SHORT:
        return SHORT[ch]
    if code < 0x80:  # C0 and DEL: the byte itself
        return f"\\x{code:02x}"
    if 0xDC80 <= code <= 0xDCFF:  # a byte that is not UTF-8
        return f"\\x{code - 0xDC00:02x}"
    return f"\\u{code:04x}"  # C1 and bidi: the character, as it is not a byte of its own


def escaped(name: Name) -> str:
    """The name as it can be printed on a terminal: `\\e`, `\\n`, `\\x01` for C0 and DEL,
    `\\u009b` for C1, `\\u202e` for bidi controls, `\\xff` for a byte that is not UTF-8, and
    `\\\\` for a backslash; everything else as it is."""
    return TERMINAL.sub(_one, _text(name))


def safe_line(text: str) -> str:
    """A line of the command's own, with what it quotes of the user's made harmless: control and
    bidi characters and bytes that are not UTF-8 escaped as in a name; backslashes, which such a
    line may hold already escaped (argparse's repr of a value), as they are."""
    return LINE.sub(_one, text)


def _unshown(error: UnicodeError) -> Tuple[str, int]:
    """The codec error handler for a terminal whose encoding cannot show a character: `\u00e9`,
    as an escaped name gives C1 and bidi characters, never the `\xe9` of a byte."""
    if not isinstance(error, UnicodeEncodeError):
        raise error
    return "".join(f"\\u{ord(ch):04x}" if ord(ch) <= 0xFFFF else f"\\U{ord(ch):08x}"
                   for ch in error.object[error.start:error.end]), error.end


UNSHOWN = "pelmor.unshown"  # the error handler's name, for TextIOWrapper.reconfigure()
codecs.register_error(UNSHOWN, _unshown)


def name_to_json(name: Name) -> Tuple[str, bool]:
    """(text, escaped): a UTF-8 name as itself and False; any other as True and a text where
    each byte that is not UTF-8 is `\\xHH` and each backslash `\\\\`."""
    text = _text(name)
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return re.sub("[\\\\\udc80-\udcff]", _one, text), True
    return text, False


def name_from_json(text: str, escaped: bool) -> bytes:
    """The bytes of a name that name_to_json gave."""
    if not escaped:
        return text.encode("utf-8")
    return re.sub(rb"\\(\\|x([0-9a-f]{2}))",
                  lambda m: bytes([int(m[2], 16)]) if m[2] else b"\\", text.encode("utf-8"))
