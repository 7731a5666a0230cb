"""The statuses of a scan that did not return 0, and what the report says of each."""

from __future__ import annotations

import enum


class Status(enum.IntEnum):
    """A failed scan's status, as populate_data returns it."""

    MISSING = -1
    NOT_A_DIRECTORY = -2
    READ_ERROR = -3
    OUT_OF_MEMORY = -4

    @property
    def cause(self) -> str:
        return CAUSES[self]


CAUSES = {
    Status.MISSING: "does not exist",
    Status.NOT_A_DIRECTORY: "is not a directory",
    Status.READ_ERROR: "could not be read completely (file-system error)",
    Status.OUT_OF_MEMORY: "could not be read completely (out of memory, or the worker processes "
                          "scanning it died)",
}


def cause(status: int) -> str:
    """What the report says of a status, one that is not a Status included."""
    try:
        return Status(status).cause
    except ValueError:
        return f"failed with status {status}"
