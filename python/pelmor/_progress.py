"""The progress line on standard error: the time so far, the parts done out of those known, and
the files and bytes found so far. On a terminal one line is rewritten in place from half a second
on; elsewhere a line is written at most once a second."""

from __future__ import annotations

import os
import sys
import threading
import time
from typing import TextIO, Tuple

from .report import human

ERASE = "\x1b[K"  # erases a terminal line from the cursor on (also an echoed ^C)
LIVE_AFTER = 0.5  # seconds before a terminal shows the line
EVERY = 1.0  # seconds between lines elsewhere


class Progress:
    """Called as parts finish; a thread of its own writes the line, so that the time goes on
    while a long part is scanned."""

    def __init__(self, stream: TextIO = sys.stderr):
        self.stream = stream
        try:
            self.live = stream.isatty()
        except (OSError, ValueError):
            self.live = False
        self.started = self.last = time.monotonic()
        self.state: Tuple[int, int, int, int] = (0, 1, 0, 0)
        self.shown = False
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)  # never holds the exit
        self.thread.start()

    def __call__(self, done: int, parts: int, files: int, volume: int) -> None:
        self.state = (done, parts, files, volume)

    def line(self) -> str:
        done, parts, files, volume = self.state
        elapsed = time.monotonic() - self.started
        return f"{elapsed:.1f} s  parts {done:,}/{parts:,}  files {files:,}  {human(volume)}"

    def _run(self) -> None:
        while not self.stop.wait(0.1):
            now = time.monotonic()
            try:
                if self.live and now - self.started >= LIVE_AFTER:
                    self.stream.write(f"\r{self.line()[: self.width() - 1]}{ERASE}")  # a
                    # wrapped line would stay
                elif not self.live and now - self.last >= EVERY:
                    self.stream.write(self.line() + "\n")
                    self.last = now
                else:
                    continue
                self.shown = True
                self.stream.flush()
            except (OSError, ValueError):  # standard error went away: the survey goes on
                return

    def width(self) -> int:
        try:
            return os.get_terminal_size(self.stream.fileno()).columns or 80
        except OSError:
            return 80

    def close(self) -> None:
        """Stop the line, and clear it on a terminal."""
        self.stop.set()
        self.thread.join()
        if self.live and self.shown:
            try:
                self.stream.write(f"\r{ERASE}")
                self.stream.flush()
            except (OSError, ValueError):
                pass
