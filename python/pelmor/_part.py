"""One part of a survey: a directory, or a run of sibling subtrees, scanned in one process until
a time budget is spent; what it has not reached it hands back as new parts.

A directory part lists the directory, records its own files from the listing, then scans its
subdirectories one after another, each by one populate_data; a run part scans the subtrees it
names, the first one whatever the budget. Once the budget is spent, the subtrees not reached are
handed back as up to `fan` runs; with `expand`, a run of one subtree becomes a directory part,
so that a subtree too large for one part is split at its own level. So the parts find their own
sizes as they go: nothing is planned ahead.

Under a budget, the first subtree is not scanned whole: it is gone through as a directory (its
own files, then its subdirectories, each scanned whole while the budget lasts, the rest handed
back). A part takes its first subtree before it looks at the clock, so a large one scanned whole
would hold the part, and the survey's end, for as long as it takes, however many workers wait
(a subtree of a fifth of the tree took 1.3 s on one CPU, where eight workers would have finished
the whole tree in 0.8 s). Where the first subdirectory of the subtree gone through, taken
whole, shows that all of them would fit well within the budget left, that subtree is scanned
whole instead, and what was taken of it is dropped. A run handed back by a part that took some
of its siblings whole carries the longest time one of them took: where that is within the
budget, the run's first subtree is scanned whole too, and a run of one subtree stays a run. A
scan costs less a file the more files it holds, and going through such subtrees as directories
cut a fifth of the skewed tree into scans of a few hundred files. Without a budget (this
process's survey) every subdirectory is scanned whole, which is what populate_data on every
CPU does best.

A subtree whose scan fails is narrowed: its own files and its subdirectories are taken one by
one, and the failure is reported at the deepest directory that fails, with all the rest counted.

The store is one per process, so every scan and the reading of its store hold STORE_LOCK,
whatever number of threads run parts; the store is emptied after each scan, which gives its
memory back.
"""

from __future__ import annotations

import math
import os
import threading
import time
from typing import List, NamedTuple, Optional, Tuple

import libpelmor

from . import _listing, _summary
from ._summary import Summary

STORE_LOCK = threading.Lock()
SPINE = 1  # levels below a part's directory that its first subtree is gone through, not scanned
FLAT_LIMIT = 4096  # a directory with more entries of its own than this is scanned whole:
# populate_data measures a long listing on every CPU, a listing here on one
PROBE = 2.0  # a subtree gone through is scanned whole where its subdirectories, each taking as
# long as its first, would take no more than 1 / PROBE of the budget left


class Part(NamedTuple):
    rel: bytes  # the directory below the root, b"" for the root
    order: Tuple[int, ...]  # the part's place in walk order: the listing positions down to it
    names: Optional[Tuple[bytes, ...]] = None  # None: the directory rel itself; else a run of
    # its subdirectories, from the one at `order` on
    sibling_seconds: float = math.inf  # the longest time a sibling of the run took, where the
    # part that handed it back took some whole


class Outcome(NamedTuple):
    summary: Summary
    more: List[Part]  # the parts handed back, in walk order


def path_of(rel: bytes) -> str:
    """The path a part or a failure is reported under: "." for the root."""
    return os.fsdecode(rel) if rel else "."


def label(part: Part) -> str:
    """A part's name: its directory, or the first subtree of its run."""
    return path_of(part.rel if part.names is None else _listing.join(part.rel, part.names[0]))


def held(part: Part) -> List[str]:
    """The paths of what a part holds, as a failure names them: its directory, or each subtree
    of its run."""
    if part.names is None:
        return [path_of(part.rel)]
    return [path_of(_listing.join(part.rel, name)) for name in part.names]


def run_part(root: bytes, part: Part, top: int, budget: float = math.inf, fan: int = 2,
             expand: bool = True, wide: float = math.inf) -> Outcome:
    """Survey one part of the tree at root (an absolute path, as bytes). A directory part
    whose directory has more than `wide` subdirectories takes its subtree whole."""
    walk = _Walk(root, top, budget, fan, expand)
    if part.names is None:
        if not part.rel and (status := _listing.root_status(root)) != 0:
            return Outcome(_summary.failed(".", status), [])
        walk.directory(part.rel, part.order, wide, 0)
    else:
        walk.subtrees(part.rel, part.order[:-1], part.order[-1], list(part.names), True, 0,
                      part.sibling_seconds)
    return Outcome(_summary.merge(walk.pieces, top), walk.more)


class _Walk:
    """One part's way through its subtrees: the summaries of what it took, in walk order, and
    the parts it hands back, in walk order too (those below its first subtree before the later
    subtrees)."""

    def __init__(self, root: bytes, top: int, budget: float, fan: int, expand: bool):
        self.root, self.top, self.budget, self.fan, self.expand = root, top, budget, fan, expand
        self.deadline = time.monotonic() + budget
        self.pieces: List[Summary] = []
        self.more: List[Part] = []

    def directory(self, rel: bytes, order: Tuple[int, ...], wide: Optional[float],
                  depth: int) -> None:
        """The directory rel at `order`: its own files, then its subdirectories."""
        mark = len(self.pieces)
        whole, names = _directory(self.root, rel, self.top, self.pieces, wide)
        if not whole:
            if self.subtrees(rel, order, 0, names, False, depth):
                # Its first subdirectory showed it small: it is scanned whole instead.
                del self.pieces[mark:]
                _subtree(self.root, rel, self.top, self.pieces)

    def subtrees(self, rel: bytes, base: Tuple[int, ...], first: int, names: List[bytes],
                 at_least_one: bool, depth: int, sibling_seconds: float = math.inf) -> bool:
        """The subdirectories `names` of rel, from its subdirectory number `first` on; the first
        of them whatever the budget when `at_least_one`, and gone through as a directory while
        `depth` is short of SPINE, unless its siblings took no longer than the budget. Gone
        through at SPINE, where the first subdirectory shows that rel is small, it stops there
        and returns True, for rel to be scanned whole."""
        small = sibling_seconds <= self.budget
        longest = -1.0  # the longest time a subtree taken whole here took
        for i, name in enumerate(names):
            start = time.monotonic()
            if not (at_least_one and i == 0) and start >= self.deadline:
                seconds = longest if longest >= 0 else sibling_seconds
                self.more.extend(_runs(rel, base, first + i, names[i:], self.fan,
                                       self.expand and seconds > self.budget, seconds))
                return False
            child = _listing.join(rel, name)
            handed_back = len(self.more)
            if self.budget == math.inf or i > 0 or depth >= SPINE or small:
                _subtree(self.root, child, self.top, self.pieces)
                if i == 0 and depth == SPINE and len(names) > 1:
                    # rel is gone through because its size is not known; its first
                    # subdirectory tells it. Ten scans of 220 files each cost three times what
                    # one of their 2,220 files does.
                    now = time.monotonic()
                    if PROBE * (now - start) * len(names) <= self.deadline - now:
                        return True
            else:
                self.directory(child, base + (first + i,), math.inf, depth + 1)
            if len(self.more) == handed_back:  # the whole subtree was taken here
                longest = max(longest, time.monotonic() - start)
        return False


def _runs(rel: bytes, base: Tuple[int, ...], first: int, names: List[bytes], fan: int,
          expand: bool, sibling_seconds: float) -> List[Part]:
    """The subtrees `names` of rel, from listing position `first` on, as up to `fan` runs."""
    count = max(1, min(fan, len(names)))
    runs = []
    for k in range(count):
        start, end = len(names) * k // count, len(names) * (k + 1) // count
        order = base + (first + start,)
        if expand and end - start == 1:
            runs.append(Part(_listing.join(rel, names[start]), order))
        else:
            runs.append(Part(rel, order, tuple(names[start:end]), sibling_seconds))
    return runs


def _directory(root: bytes, rel: bytes, top: int, pieces: List[Summary],
               wide: Optional[float]) -> Tuple[bool, List[bytes]]:
    """Take the directory rel's own files into pieces, or the whole subtree when it has more
    than FLAT_LIMIT other entries or more than `wide` subdirectories (wide=None: never, as when
    a failure is narrowed). Returns whether the subtree was taken whole, and the subdirectories
    left to scan."""
    status, found = _listing.entries(root, rel)
    subdirectories, others = _listing.split(found)
    if status:
        pieces.append(_summary.failed(path_of(rel), status))
        return True, []
    if wide is not None and (len(others) > FLAT_LIMIT or len(subdirectories) > wide):
        _subtree(root, rel, top, pieces)
        return True, []
    status, records = _listing.records(root, rel, others)
    summary = _summary.of_records(records, top)
    pieces.append(summary._replace(failures=[(path_of(rel), status)]) if status else summary)
    return False, subdirectories


def _subtree(root: bytes, rel: bytes, top: int, pieces: List[Summary]) -> None:
    """Take the subtree rel into pieces: one scan, or, when the scan fails, its narrowing."""
    with STORE_LOCK:
        try:
            status = libpelmor.populate_data(os.path.join(root, rel) if rel else root)
            if status == 0:
                pieces.append(_summary.of_store(rel, top))
                return
        finally:
            libpelmor.populate_data(None)  # empties the store and gives its memory back
    if status in (-1, -2):  # it vanished, or was replaced, since it was listed
        pieces.append(_summary.failed(path_of(rel), status))
        return
    _, subdirectories = _directory(root, rel, top, pieces, None)
    for name in subdirectories:
        _subtree(root, _listing.join(rel, name), top, pieces)
