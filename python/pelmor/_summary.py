"""A summary of records: counts, totals, the largest names, the files and bytes per top-level
directory and per size class. Made from the store after a scan, with a few calls per size class
and per group instead of one per record, or from a listing's records; summaries add up.

Names are full names below the survey's root, in the form os.fsdecode gives (a name that is not
UTF-8 keeps its bytes as surrogate escapes). The module's get_file_name decodes strictly and
raises UnicodeDecodeError for such a name; the error carries the whole name's bytes as its
`object`, and those bytes are the name.
"""

from __future__ import annotations

import bisect
import os
import posixpath
from typing import Callable, Dict, Iterable, List, NamedTuple, Tuple

import libpelmor

OUTSIDE = b"../"  # how a name relative to a scanned directory starts when a link leads out of it
PAST_OUTSIDE = b"..0"  # the first name past every name that starts with OUTSIDE ("0" follows "/")


class Summary(NamedTuple):
    """What a part of the tree holds."""

    file_count: int
    total_bytes: int
    max_size: int  # -1 when there are no files
    largest: List[Tuple[str, int, int]]  # (name, size, records) of the `top` largest names
    by_top: Dict[str, Tuple[int, int]]  # top-level name -> (files, bytes): "" for the root's own
    # files, ".." for files outside the root reached through links
    histogram: Dict[int, Tuple[int, int]]  # size class -> (files, bytes)
    failures: List[Tuple[str, int]]  # (directory below the root, "." for the root; status)


EMPTY = Summary(0, 0, -1, [], {}, {}, [])


def failed(path: str, status: int) -> Summary:
    return EMPTY._replace(failures=[(path, status)])


def size_class(size: int) -> int:
    """0 for empty files, k for 4**(k-1) <= size < 4**k."""
    return (size.bit_length() + 1) // 2


def class_floor(k: int) -> int:
    """The smallest size of class k."""
    return 0 if k == 0 else 4 ** (k - 1)


def top_level(name: bytes) -> str:
    """The group of a full name: its first component, "" in the root, ".." outside it."""
    if name.startswith(OUTSIDE):
        return ".."
    head, slash, _ = name.partition(b"/")
    return os.fsdecode(head) if slash else ""


def raw_name(index: int) -> bytes:
    """The bytes of the name at index, whether or not they are UTF-8."""
    try:
        return os.fsencode(libpelmor.get_file_name(index))
    except UnicodeDecodeError as error:
        if not isinstance(error.object, bytes):
            raise RuntimeError(f"BUG: record {index}'s name was not given with its error") from error
        return error.object


class _Keys:
    """A sorted store seen as a sequence of one key, for bisect."""

    def __init__(self, count: int, key: Callable[[int], object]):
        self.count, self.key = count, key

    def __len__(self) -> int:
        return self.count

    def __getitem__(self, index: int):
        return self.key(index)


def _bytes_of(start: int, end: int) -> int:
    return sum(map(libpelmor.get_file_size, range(start, end)))


def of_store(rel: bytes, top: int) -> Summary:
    """The summary of the store after populate_data of the directory rel below the root
    (b"" for the root itself); the store is left sorted by size."""
    count = libpelmor.get_file_count()
    if count == 0:
        return EMPTY
    total = libpelmor.get_total_bytes()
    prefix = rel + b"/" if rel else b""

    def full(raw: bytes) -> bytes:
        # A name through a link out of the scanned directory, resolved against its path; the
        # path is made of real directories, so the result is what a scan from the root gives.
        return posixpath.normpath(prefix + raw) if rel and raw.startswith(OUTSIDE) else prefix + raw

    libpelmor.sort_file_on_name()
    names = _Keys(count, raw_name)
    groups: List[Tuple[str, int, int]] = []  # (group, first index, end) in name order
    singles: Dict[str, List[int]] = {}  # groups read record by record
    if rel:
        lo = bisect.bisect_left(names, OUTSIDE)
        hi = bisect.bisect_left(names, PAST_OUTSIDE, lo)
        for index in range(lo, hi):
            _add(singles, top_level(full(raw_name(index))), libpelmor.get_file_size(index))
        # Every other name lies in the scanned directory's top-level directory.
        outside = sum(b for _, b in singles.values())
        if count > hi - lo:
            _add(singles, os.fsdecode(rel.partition(b"/")[0]), total - outside, count - (hi - lo))
    else:  # the whole tree: each top-level directory is a range of the name order
        index = 0
        while index < count:
            raw = raw_name(index)
            if raw.startswith(OUTSIDE):
                end = bisect.bisect_left(names, PAST_OUTSIDE, index)
                groups.append(("..", index, end))
            elif b"/" in raw:
                head = raw.partition(b"/")[0]
                end = bisect.bisect_left(names, head + b"0", index)
                groups.append((os.fsdecode(head), index, end))
            else:
                end = index + 1
                _add(singles, "", libpelmor.get_file_size(index))
            index = end
    groups = [g for g in groups if g[1] < g[2]]
    by_top = {key: list(value) for key, value in singles.items()}
    if groups:  # the largest range by count takes the bytes no other group has
        widest = max(range(len(groups)), key=lambda i: groups[i][2] - groups[i][1])
        rest = total - sum(b for _, b in by_top.values())
        for i, (key, start, end) in enumerate(groups):
            volume = 0 if i == widest else _bytes_of(start, end)
            rest -= volume
            _add(by_top, key, volume, end - start)
        _add(by_top, groups[widest][0], rest, 0)

    libpelmor.sort_file_on_byte()
    biggest = libpelmor.max_file()
    sizes = _Keys(count, libpelmor.get_file_size)
    edges = [bisect.bisect_left(sizes, class_floor(k)) for k in range(size_class(biggest) + 1)]
    edges.append(count)
    ranges = {k: (edges[k], edges[k + 1]) for k in range(len(edges) - 1) if edges[k] < edges[k + 1]}
    widest_class = max(ranges, key=lambda k: ranges[k][1] - ranges[k][0])
    histogram = {k: (end - start, _bytes_of(start, end))
                 for k, (start, end) in ranges.items() if k != widest_class}
    start, end = ranges[widest_class]
    histogram[widest_class] = (end - start, total - sum(b for _, b in histogram.values()))

    largest = _largest(count, top, lambda index: os.fsdecode(full(raw_name(index))))
    return Summary(count, total, biggest, largest, {k: (n, b) for k, (n, b) in by_top.items()},
                   dict(sorted(histogram.items())), [])


def _add(table: Dict[str, List[int]], key: str, volume: int, files: int = 1) -> None:
    entry = table.setdefault(key, [0, 0])
    entry[0] += files
    entry[1] += volume


def _largest(count: int, top: int, name_of: Callable[[int], str]) -> List[Tuple[str, int, int]]:
    """The `top` largest names with their sizes and numbers of records, from the largest, in a
    store sorted by size. The records of one name (a file and links to it) have one size, so
    they are counted from the records of that size."""
    found: Dict[str, List[int]] = {}
    smallest = -1
    index = count - 1
    while index >= 0:
        size = libpelmor.get_file_size(index)
        if len(found) >= top and size < smallest:
            break
        name = name_of(index)
        if name in found:
            found[name][1] += 1
        elif len(found) < top:
            found[name] = [size, 1]
            smallest = size
        index -= 1
    return [(name, size, records) for name, (size, records) in found.items()]


class _Sum:
    """Counts, totals, names, groups and size classes being added up, a record or a summary
    at a time."""

    def __init__(self) -> None:
        self.count = self.total = 0
        self.biggest = -1
        self.names: Dict[str, List[int]] = {}  # name -> [size, records]
        self.by_top: Dict[str, List[int]] = {}
        self.histogram: Dict[int, List[int]] = {}
        self.failures: List[Tuple[str, int]] = []

    def add(self, count: int, total: int, biggest: int) -> None:
        self.count += count
        self.total += total
        self.biggest = max(self.biggest, biggest)

    def add_class(self, k: int, files: int, volume: int) -> None:
        entry = self.histogram.setdefault(k, [0, 0])
        entry[0] += files
        entry[1] += volume

    def add_name(self, name: str, size: int, records: int) -> None:
        self.names.setdefault(name, [size, 0])[1] += records

    def summary(self, top: int) -> Summary:
        """What was added up, with the `top` largest names; names of equal size keep the order
        they came in."""
        largest = sorted(self.names.items(), key=lambda item: -item[1][0])[:top]
        return Summary(self.count, self.total, self.biggest,
                       [(n, s, r) for n, (s, r) in largest],
                       {k: (n, b) for k, (n, b) in self.by_top.items()},
                       {k: (n, b) for k, (n, b) in sorted(self.histogram.items())},
                       self.failures)


def of_records(records: Iterable[Tuple[bytes, int]], top: int) -> Summary:
    """The summary of (full name, size) records."""
    acc = _Sum()
    for name, size in records:
        acc.add(1, size, size)
        _add(acc.by_top, top_level(name), size)
        acc.add_class(size_class(size), 1, size)
        acc.add_name(os.fsdecode(name), size, 1)
    return acc.summary(top)


def merge(summaries: Iterable[Summary], top: int) -> Summary:
    """The sum of summaries given in walk order: names of equal size keep that order."""
    acc = _Sum()
    for s in summaries:
        acc.add(s.file_count, s.total_bytes, s.max_size)
        acc.failures += s.failures
        for group, (n, b) in s.by_top.items():
            _add(acc.by_top, group, b, n)
        for k, (n, b) in s.histogram.items():
            acc.add_class(k, n, b)
        for name, size, records in s.largest:
            acc.add_name(name, size, records)
    return acc.summary(top)
