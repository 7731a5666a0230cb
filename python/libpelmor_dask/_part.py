"""One part's survey, in a worker process: its scan and the summary sent back to the client.

The store is one per process, so a process scans one part at a time: every scan and the reading
of its store hold STORE_LOCK, whatever number of threads the worker runs tasks on. The store is
emptied after each part, which gives its memory back before the next.

Names are reported as os.fsdecode gives them. The module's get_file_name decodes a name strictly
and raises UnicodeDecodeError for one that is not UTF-8; that error carries the whole name's bytes
as its `object`, and those bytes are the name.
"""

from __future__ import annotations

import bisect
import collections
import os
import posixpath
import stat
import threading
from typing import Dict, Iterable, List, NamedTuple, Tuple

import libpelmor

from ._plan import ABSENT, FILES

STORE_LOCK = threading.Lock()
OUTSIDE = b"../"  # how a name relative to a part starts when a link leads out of the part
PAST_OUTSIDE = b"..0"  # the first name past every name that starts with OUTSIDE


class Summary(NamedTuple):
    """What a part sends back. Names are full names below the survey's root."""

    status: int
    file_count: int
    total_bytes: int
    max_size: int  # -1 when the part has no files
    largest: List[Tuple[str, int, int]]  # (name, size, records) of the `top` largest names
    by_top: Dict[str, Tuple[int, int]]  # top-level name ("" for the root's files) -> (files, bytes)
    histogram: Dict[int, Tuple[int, int]]  # size class -> (files, bytes)


def size_class(size: int) -> int:
    """0 for empty files, k for 4**(k-1) <= size < 4**k."""
    return (size.bit_length() + 1) // 2


def class_floor(k: int) -> int:
    """The smallest size of class k."""
    return 0 if k == 0 else 4 ** (k - 1)


def top_level(name: str) -> str:
    """The first component of a full name: "" for a file in the root, ".." for one outside it."""
    head, slash, _ = name.partition("/")
    return head if slash else ""


def scan_part(kind: str, root: bytes, rel: bytes, top: int) -> Summary:
    """The summary of one part of the tree at root: the subtree rel, or the files of rel."""
    if kind == FILES:
        return own_files(root, rel, top)
    with STORE_LOCK:
        status = libpelmor.populate_data(os.path.join(root, rel))
        try:
            return _summary_of_store(status, rel, top)
        finally:
            libpelmor.populate_data(None)  # empties the store and gives its memory back


# --- a subtree, from the store ----------------------------------------------------------------


def _raw_name(index: int) -> bytes:
    try:
        return os.fsencode(libpelmor.get_file_name(index))
    except UnicodeDecodeError as error:
        if not isinstance(error.object, bytes) or libpelmor.search_file(error.object) < 0:
            raise RuntimeError(f"BUG: record {index}'s name was not given with its error") from error
        return error.object


class _Store:
    """The store after a scan of the subtree `rel`, read as full names."""

    def __init__(self, rel: bytes):
        self.prefix = rel + b"/"

    def name(self, index: int) -> str:
        """The full name of a record: the part's path, then the name, with a leading "../" (a link
        to outside the part) resolved against the part's path, as a scan from the root gives."""
        raw = _raw_name(index)
        full = self.prefix + raw
        return os.fsdecode(posixpath.normpath(full) if raw.startswith(OUTSIDE) else full)


def _first(count: int, at_least, key) -> int:
    """The first index whose key is at least `at_least`, in a store sorted on that key."""
    return bisect.bisect_left(_Keys(count, key), at_least)


class _Keys:
    """A sorted store seen as a sequence of one key, for bisect."""

    def __init__(self, count, key):
        self.count, self.key = count, key

    def __len__(self):
        return self.count

    def __getitem__(self, index):
        return self.key(index)


def _summary_of_store(status: int, rel: bytes, top: int) -> Summary:
    count = libpelmor.get_file_count()
    total = libpelmor.get_total_bytes()
    if count == 0:
        return Summary(status, 0, 0, -1, [], {}, {})
    store = _Store(rel)

    # Names leading out of the part sort together, by bytes: they may belong to other
    # top-level directories, or outside the root.
    libpelmor.sort_file_on_name()
    lo = _first(count, OUTSIDE, _raw_name)
    hi = _first(count, PAST_OUTSIDE, _raw_name)
    by_top: Dict[str, List[int]] = collections.defaultdict(lambda: [0, 0])
    inside_files, inside_bytes = count, total
    for index in range(lo, hi):
        size = libpelmor.get_file_size(index)
        entry = by_top[top_level(store.name(index))]
        entry[0] += 1
        entry[1] += size
        inside_files -= 1
        inside_bytes -= size
    if inside_files:
        entry = by_top[os.fsdecode(rel.split(b"/")[0])]
        entry[0] += inside_files
        entry[1] += inside_bytes

    libpelmor.sort_file_on_byte()
    largest = _largest(count, top, libpelmor.get_file_size, store.name)
    # Size classes are index ranges of the size order. Their bytes are summed record by record,
    # except for the most numerous class: the total less the others.
    edges = [_first(count, class_floor(k), libpelmor.get_file_size)
             for k in range(size_class(libpelmor.max_file()) + 2)]
    edges[-1] = count
    ranges = {k: (edges[k], edges[k + 1]) for k in range(len(edges) - 1) if edges[k] < edges[k + 1]}
    widest = max(ranges, key=lambda k: ranges[k][1] - ranges[k][0])
    histogram = {k: (end - start, sum(map(libpelmor.get_file_size, range(start, end))))
                 for k, (start, end) in ranges.items() if k != widest}
    start, end = ranges[widest]
    histogram[widest] = (end - start, total - sum(b for _, b in histogram.values()))
    return Summary(status, count, total, libpelmor.max_file(), largest,
                   {k: (f, b) for k, (f, b) in by_top.items()}, histogram)


def _largest(count: int, top: int, size_of, name_of) -> List[Tuple[str, int, int]]:
    """The `top` largest names with their sizes and numbers of records, from the largest, in a
    store sorted by size. The records of one name (a file and links to it) have one size, so
    they are counted from the records of that size."""
    found: Dict[str, List[int]] = {}
    index = count - 1
    while index >= 0:
        size = size_of(index)
        if len(found) >= top and size < min(s for s, _ in found.values()):
            break
        name = name_of(index)
        if name in found:
            found[name][1] += 1
        elif len(found) < top:
            found[name] = [size, 1]
        index -= 1
    return [(name, size, records) for name, (size, records) in found.items()]


# --- a directory's own files, from its listing ------------------------------------------------


def own_files(root: bytes, rel: bytes, top: int) -> Summary:
    """The regular files listed in the directory rel, as populate_data records them: a file
    under its path, a link to a file under its target's real path relative to the real root
    (so "../x" for a target outside the root). Dangling links and links to anything else are
    passed over. A directory closed to the caller has no files; an error (a link that loops, a
    file that vanished) ends the part with -3, as it would end the walk."""
    path = os.path.join(root, rel) if rel else root
    real_root = os.path.realpath(root)
    prefix = rel + b"/" if rel else b""
    records: List[Tuple[bytes, int]] = []
    try:
        entries = os.scandir(path)
    except PermissionError:
        return summary_of_records(0, [], top)
    except OSError as error:
        return summary_of_records(-1 if error.errno in ABSENT else -3, [], top)
    status = 0
    try:
        with entries:
            for entry in entries:
                if entry.is_dir(follow_symlinks=False):
                    continue
                st = entry.stat(follow_symlinks=False)
                if stat.S_ISLNK(st.st_mode):
                    try:
                        target = os.stat(entry.path)
                    except OSError as error:
                        if error.errno in ABSENT:
                            continue
                        raise
                    if stat.S_ISREG(target.st_mode):
                        name = os.path.relpath(os.path.realpath(entry.path), real_root)
                        records.append((name, target.st_size))
                elif stat.S_ISREG(st.st_mode):
                    records.append((prefix + entry.name, st.st_size))
    except OSError:
        status = -3
    return summary_of_records(status, ((os.fsdecode(n), s) for n, s in records), top)


def summary_of_records(status: int, records: Iterable[Tuple[str, int]], top: int) -> Summary:
    """The summary of a list of (full name, size) records."""
    names: Dict[str, List[int]] = {}
    by_top: Dict[str, List[int]] = collections.defaultdict(lambda: [0, 0])
    histogram: Dict[int, List[int]] = collections.defaultdict(lambda: [0, 0])
    count = total = 0
    max_size = -1
    for name, size in records:
        count += 1
        total += size
        max_size = max(max_size, size)
        for table, key in ((by_top, top_level(name)), (histogram, size_class(size))):
            table[key][0] += 1
            table[key][1] += size
        entry = names.setdefault(name, [size, 0])
        entry[1] += 1
    largest = sorted(names.items(), key=lambda item: -item[1][0])[:top]
    return Summary(status, count, total, max_size, [(n, s, r) for n, (s, r) in largest],
                   {k: tuple(v) for k, v in by_top.items()},
                   {k: tuple(v) for k, v in histogram.items()})
