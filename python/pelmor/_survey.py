"""The survey of one tree, by one walk in this process or by parts on a cluster, and the Survey
it returns."""

from __future__ import annotations

import errno as _errno
import os
import threading
import time
from typing import (Any, Callable, Dict, Iterable, Iterator, List, Mapping, NamedTuple, Optional,
                    Tuple, TypeVar, Union)

from ._status import Status, cause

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


class ClusterError(RuntimeError):
    """The cluster cannot run the survey: no worker joined its scheduler, or a worker cannot
    import pelmor or runs another version of it. Its message is one line."""


class Failure(NamedTuple):
    """What could not be read: a directory, or an entry that could not be measured (a part whose
    scan did not return 0, on a cluster). Its path below the root ("." for the root), its status,
    and what the report says of it."""

    path: str
    status: Union[Status, int]
    cause: str


class Directory(NamedTuple):
    """A directory down to the survey's depth: its path below the root ("." for the root), its
    level (0 for the root), and the files and bytes in it and below it."""

    path: str
    level: int
    files: int
    bytes: int


class Bin(NamedTuple):
    """One size class of the histogram: the sizes from `low` to below `below`."""

    low: int
    below: int
    files: int
    bytes: int


class Survey(NamedTuple):
    """The survey of a tree. Names are relative to the root, "/"-separated, in the form
    os.fsdecode gives (a name that is not UTF-8 keeps its bytes as surrogate escapes). What
    counts follows the options, as du counts: regular files, each once by device and inode;
    with follow_links, a link to a file counts under its target's name."""

    root: str  # the root as it was given
    options: Mapping[str, Any]  # the survey's options (survey()'s arguments), and "cluster":
    # the scheduler's address, or None
    started: float  # when the survey began, in seconds since the epoch
    seconds: float  # how long it took
    file_count: int
    total_bytes: int
    max_size: int  # -1 when there are no files
    largest: Tuple[Tuple[str, int], ...]  # the `top` largest records, largest first
    by_top: Mapping[str, Tuple[int, int]]  # top-level directory -> (files, bytes) in it and
    # below, "" the root's own files; a followed link counts where it is, as du -L counts it. A
    # survey on a cluster groups by each name's first component, ".." for files outside the root
    # reached through links
    failures: Tuple[Failure, ...]  # what could not be read, in walk order
    largest_names: Tuple[Tuple[str, int, int], ...]  # (name, size, records): the `top` largest
    # names, each once, with how many records it has (a file and the links to it; where its size
    # ties with other names' at the end of a part's list, that part's records may be missed)
    histogram: Mapping[int, Tuple[int, int]]  # size class k -> (files, bytes); k = 0 for empty
    # files, else 4**(k-1) <= size < 4**k
    parts: Tuple[str, ...]  # every part's path, in walk order
    directories: Tuple[Directory, ...] = ()  # the root and the directories down to the depth,
    # in walk order

    @property
    def bins(self) -> Tuple[Bin, ...]:
        """The histogram by byte bounds, from the smallest class that has files to the largest,
        the empty classes between included."""
        if not self.histogram:
            return ()
        from ._summary import class_floor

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
           client=None, progress: Optional[Progress] = None,
           follow_links: Optional[bool] = None, count_links: Optional[bool] = None,
           disk_usage: bool = False, one_file_system: bool = False,
           exclude: Iterable[Union[str, bytes]] = (), depth: int = 1) -> Survey:
    """Survey the tree at root (a relative root is taken against the working directory).

    Without a client the tree is one walk in this process, on every CPU; with a
    distributed.Client it is taken in parts on its workers, which must see the tree at the same
    path. `top` is the number of largest files kept, `depth` how many levels of directories are
    totalled.

    In this process, what counts is what du counts: links are not followed (follow_links: a
    link to a file counts under its target's name), each file counts once by device and inode
    (count_links: each name), by its length (disk_usage: its allocated blocks), on every file
    system below the root (one_file_system: the root's only). An entry whose name, or whose path
    below the root, matches a glob of `exclude` is left out. On a cluster, the parts count as
    populate_data does: follow_links and count_links are True unless given, and nothing else
    may be asked.

    progress(parts done, parts known, files, bytes) is called as each part finishes; in this
    process, also from another thread while the walk goes on, with 0 parts done of 1. A root
    that does not exist gives an empty survey with the failure (".", -1); a root that is a file
    is a survey of that file."""
    if isinstance(top, bool) or not isinstance(top, int):
        raise TypeError(f"top must be an int, not {type(top).__name__}")
    if top < 1:
        raise ValueError("top must be at least 1")
    if isinstance(depth, bool) or not isinstance(depth, int):
        raise TypeError(f"depth must be an int, not {type(depth).__name__}")
    if depth < 1:
        raise ValueError("depth must be at least 1")
    if isinstance(exclude, (str, bytes)):
        raise TypeError("exclude must be a sequence of patterns, not one pattern")
    patterns = tuple(os.fsdecode(p) for p in exclude)
    given = os.fspath(root)
    on_cluster = client is not None
    follow_links = on_cluster if follow_links is None else bool(follow_links)
    count_links = on_cluster if count_links is None else bool(count_links)
    options = {"top": top, "depth": depth, "follow_links": follow_links,
               "count_links": count_links, "disk_usage": bool(disk_usage),
               "one_file_system": bool(one_file_system), "exclude": patterns,
               "cluster": None if client is None else _address(client)}
    started, clock = time.time(), time.monotonic()
    path = _absolute(os.fsencode(given))
    if client is None:
        found = _walked(path, options, progress)
        return found._replace(root=os.fsdecode(given), options=Frozen(options), started=started,
                              seconds=time.monotonic() - clock)
    if not (follow_links and count_links) or disk_usage or one_file_system or patterns or depth > 1:
        raise ValueError("a survey on a cluster counts as populate_data does: links followed "
                         "and each hard link counted, with no depth, disk usage, one file "
                         "system or excludes")
    from ._part import label
    from ._summary import EMPTY, merge

    done = []
    failures: List[Tuple[str, int]] = []
    if not path:
        failures.append((".", -1))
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


FAILED = {  # what failed, as a failure of the walk says it
    "open": "cannot read directory",
    "read": "cannot read directory",
    "entry": "cannot access",
}
CHANGED = "changed during the walk"


def _walked(path: bytes, options: Dict[str, Any], progress: Optional[Progress]) -> Survey:
    """The survey of one walk in this process; its root, options and times are the caller's."""
    from . import _engine

    if not path:
        return _empty((_failure(".", Status.MISSING),))
    counted = _engine.Progress() if progress is not None else None
    watcher = _Watcher(counted, progress) if progress is not None else None
    try:
        result = _engine.walk(path, follow_links=options["follow_links"],
                              count_links=options["count_links"],
                              disk_usage=options["disk_usage"],
                              one_file_system=options["one_file_system"],
                              exclude=[os.fsencode(p) for p in options["exclude"]],
                              top=options["top"], depth=options["depth"], progress=counted)
    finally:
        if watcher is not None:
            watcher.close()
    if result["root"] == "missing":
        return _empty((_failure(".", Status.MISSING),))
    failures = [_walk_failure(*f) for f in result["failures"]]
    if result["out_of_memory"]:
        failures.append(_failure(".", Status.OUT_OF_MEMORY))
    names = tuple((os.fsdecode(raw), size, records) for raw, size, records in result["largest"])
    by_top: Dict[str, Tuple[int, int]] = {}
    directories = []
    for raw, level, files, volume, own_files, own_bytes in result["dirs"]:
        name = os.fsdecode(raw) if raw else "."
        directories.append(Directory(name, level, files, volume))
        if level == 0 and own_files:
            by_top[""] = (own_files, own_bytes)
        elif level == 1 and files:
            by_top[name] = (files, volume)
    if progress is not None:
        progress(1, 1, result["files"], result["bytes"])
    return _empty(tuple(failures))._replace(
        file_count=result["files"],
        total_bytes=result["bytes"],
        max_size=result["max_size"],
        largest=tuple((n, s) for n, s, r in names for _ in range(r))[:options["top"]],
        by_top=Frozen(by_top),
        largest_names=names,
        histogram=Frozen({k: (files, volume) for k, files, volume in result["histogram"]}),
        parts=(".",),
        directories=tuple(directories),
    )


class _Watcher:
    """Tells progress what the walk has counted so far, from a thread of its own, every
    WATCH_EVERY seconds while the walk lasts."""

    def __init__(self, counted, progress: Progress):
        self.counted, self.progress = counted, progress
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)  # never holds the exit
        self.thread.start()

    def _run(self) -> None:
        while not self.stop.wait(WATCH_EVERY):
            self.progress(0, 1, self.counted.files, self.counted.bytes)

    def close(self) -> None:
        self.stop.set()
        self.thread.join()


WATCH_EVERY = 0.25


def _walk_failure(raw: bytes, error: int, kind: str) -> Failure:
    path = os.fsdecode(raw) if raw else "."
    if kind == "changed":
        return Failure(path, Status.READ_ERROR, CHANGED)
    status = Status.OUT_OF_MEMORY if error == _errno.ENOMEM else Status.READ_ERROR
    return Failure(path, status, f"{FAILED[kind]}: {os.strerror(error)}")


def _empty(failures: Tuple[Failure, ...]) -> Survey:
    return Survey(root="", options=Frozen({}), started=0.0, seconds=0.0, file_count=0,
                  total_bytes=0, max_size=-1, largest=(), by_top=Frozen({}), failures=failures,
                  largest_names=(), histogram=Frozen({}), parts=(), directories=())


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
    """A failure of a part's scan, told by its status."""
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
