"""The survey of one tree, by either engine, and the Survey it returns."""

from __future__ import annotations

import os
import time
from typing import (Any, Callable, Dict, Iterator, List, Mapping, NamedTuple, Optional, Tuple,
                    TypeVar, Union)

from . import _local
from ._part import Part, label
from ._status import Status, cause
from ._summary import EMPTY, Summary, class_floor, merge

K = TypeVar("K")
V = TypeVar("V")


class Frozen(Mapping[K, V]):
    """A read-only mapping that hashes, so that a Survey does."""

    __slots__ = ("_items",)
    _items: Dict[K, V]

    def __init__(self, items: Mapping[K, V]):
        object.__setattr__(self, "_items", dict(items))

    def __getitem__(self, key: K) -> V:
        return self._items[key]

    def __iter__(self) -> Iterator[K]:
        return iter(self._items)

    def __len__(self) -> int:
        return len(self._items)

    def __hash__(self) -> int:
        return hash(frozenset(self._items.items()))

    def __setattr__(self, name: str, value: Any) -> None:
        raise AttributeError("a Frozen mapping cannot be changed")

    def __repr__(self) -> str:
        return f"Frozen({self._items!r})"

    def __reduce__(self):
        return Frozen, (self._items,)


class Failure(NamedTuple):
    """A directory whose scan did not return 0: its path below the root ("." for the root), its
    status, and what the report says of it."""

    path: str
    status: Union[Status, int]
    cause: str


class Bin(NamedTuple):
    """One size class of the histogram: the sizes from `low` to below `below`."""

    low: int
    below: int
    files: int
    bytes: int


class Survey(NamedTuple):
    """The survey of a tree. Names are relative to the root, "/"-separated, in the form
    os.fsdecode gives (a name that is not UTF-8 keeps its bytes as surrogate escapes); a link
    to a file is a record under its target's name, as populate_data makes it."""

    root: str  # the root as it was given
    options: Mapping[str, Any]  # "top", and "cluster": the scheduler's address, or None
    started: float  # when the survey began, in seconds since the epoch
    seconds: float  # how long it took
    file_count: int
    total_bytes: int
    max_size: int  # -1 when there are no files
    largest: Tuple[Tuple[str, int], ...]  # the `top` largest records, largest first
    by_top: Mapping[str, Tuple[int, int]]  # first name component -> (files, bytes); "" is the
    # root's own files, ".." the files outside the root reached through links
    failures: Tuple[Failure, ...]  # each scan that did not return 0, in walk order
    largest_names: Tuple[Tuple[str, int, int], ...]  # (name, size, records): the `top` largest
    # names, each once, with how many records it has (a file and the links to it; where its size
    # ties with other names' at the end of a part's list, that part's records may be missed)
    histogram: Mapping[int, Tuple[int, int]]  # size class k -> (files, bytes); k = 0 for empty
    # files, else 4**(k-1) <= size < 4**k
    parts: Tuple[str, ...]  # every part's path, in walk order

    @property
    def bins(self) -> Tuple[Bin, ...]:
        """The histogram by byte bounds, from the smallest class that has files to the largest,
        the empty classes between included."""
        if not self.histogram:
            return ()
        low, high = min(self.histogram), max(self.histogram)
        return tuple(Bin(class_floor(k), class_floor(k + 1) if k else 1,
                         *self.histogram.get(k, (0, 0))) for k in range(low, high + 1))

    def to_json(self) -> str:
        """The survey as one JSON document (docs/json.md), names exact."""
        from ._json import document

        return document(self)

    def __repr__(self) -> str:
        return (f"Survey(root={self.root!r}, file_count={self.file_count:,}, "
                f"total_bytes={self.total_bytes:,}, failures={len(self.failures)}, "
                f"parts={len(self.parts)}, seconds={self.seconds:.3f})")


Progress = Callable[[int, int, int, int], None]


def survey(root: Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"], *, top: int = 10,
           client=None, progress: Optional[Progress] = None) -> Survey:
    """Survey the tree at root (a relative root is taken against the working directory).

    Without a client the parts are scanned in this process, one after another; with a
    distributed.Client they run on its workers, which must see the tree at the same path.
    `top` is the number of largest files kept. progress(parts done, parts known, files,
    bytes) is called as each part finishes. A root that does not exist or is not a directory
    gives an empty survey with the failure (".", -1) or (".", -2)."""
    if isinstance(top, bool) or not isinstance(top, int):
        raise TypeError(f"top must be an int, not {type(top).__name__}")
    if top < 1:
        raise ValueError("top must be at least 1")
    given = os.fspath(root)
    options = {"top": top, "cluster": None if client is None else _address(client)}
    started, clock = time.time(), time.monotonic()
    path = _absolute(os.fsencode(given))
    done: List[Tuple[Part, Summary]] = []
    failures: List[Tuple[str, int]] = []
    if not path:
        failures.append((".", -1))
    elif client is None:
        done = _local.run(path, top, progress)
    else:
        from . import _cluster  # imports distributed

        done = _cluster.run(client, path, top, progress)
    done.sort(key=lambda item: item[0].order)
    total = merge([summary for _, summary in done] + [EMPTY._replace(failures=failures)], top)
    return Survey(
        root=os.fsdecode(given),
        options=Frozen(options),
        started=started,
        seconds=time.monotonic() - clock,
        file_count=total.file_count,
        total_bytes=total.total_bytes,
        max_size=total.max_size,
        largest=tuple((n, s) for n, s, r in total.largest for _ in range(r))[:top],
        by_top=Frozen(total.by_top),
        failures=tuple(_failure(path, status) for path, status in total.failures),
        largest_names=tuple(total.largest),
        histogram=Frozen(total.histogram),
        parts=tuple(label(part) for part, _ in done),
    )


def _absolute(path: bytes) -> bytes:
    """The root against the working directory; b"" for no root: an empty one (as populate_data
    takes it), or a relative one where the working directory was removed."""
    if not path or os.path.isabs(path):
        return path
    try:
        return os.path.join(os.getcwdb(), path)
    except FileNotFoundError:
        return b""


def _failure(path: str, status: int) -> Failure:
    try:
        status = Status(status)
    except ValueError:
        pass
    return Failure(path, status, cause(status))


def _address(client) -> Optional[str]:
    """The scheduler's address that a client talks to."""
    try:
        return str(client.scheduler.address)
    except AttributeError:
        return None
