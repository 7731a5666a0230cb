"""The split of a tree into parts, in walk order.

A part is either a whole subtree, which one populate_data scans, or the regular files directly in
one directory (the root, or a directory that was split further), which are read here from the
directory's listing: populate_data of that directory would walk everything below it too.
"""

from __future__ import annotations

import errno
import os
import random
import stat
from concurrent.futures import ThreadPoolExecutor
from typing import List, NamedTuple, Tuple

TREE, FILES = "tree", "files"
ABSENT = (errno.ENOENT, errno.ENOTDIR)  # what a path that does not exist gives
PARTS_PER_WORKER = 4  # a subtree larger than the tree over this many parts a worker is split
MAX_DEPTH = 4  # subtrees are never taken deeper than this below the root
FLAT_LIMIT = 4096  # a directory with more files of its own than this is never split
PROBE_BUDGET = 128  # probes a level of splitting may make, over all its subtrees
MAX_PROBES = 4  # probes of one subtree's size
PROBE_DEPTH = 64  # directories one probe goes down at most
LISTERS = 4  # threads that list directories at once while the parts are planned


class Part(NamedTuple):
    kind: str  # TREE or FILES
    rel: bytes  # the directory below the root, b"" for the root itself


class Plan(NamedTuple):
    status: int  # 0, or populate_data's status for the root (-1, -2, -3)
    parts: List[Part]


def root_status(root: bytes) -> int:
    """What populate_data(root) would return before walking: 0 for a directory, -1 for a path
    that does not exist, -2 for one that is not a directory, -3 for any other error."""
    try:
        st = os.stat(root)
    except OSError as error:
        return -1 if error.errno in ABSENT else -3
    return 0 if stat.S_ISDIR(st.st_mode) else -2


def _join(rel: bytes, name: bytes) -> bytes:
    return rel + b"/" + name if rel else name


def _subdirectories(path: bytes) -> Tuple[List[bytes], int]:
    """The names of the real directories in path's listing (links to directories are not
    walked), in listing order, and the listing's length. A directory that cannot be read gives
    none: its scan reports it."""
    names, length = [], 0
    try:
        with os.scandir(path) as entries:
            for entry in entries:
                length += 1
                try:
                    if entry.is_dir(follow_symlinks=False):
                        names.append(entry.name)
                except OSError:
                    pass
    except OSError:
        pass
    return names, length


def plan(root: bytes, workers: int) -> Plan:
    """The parts of the tree at root (an absolute path), in walk order.

    The root's own files come first, then its subdirectories in listing order. A subtree
    estimated at more than its share of the tree, the estimated total over PARTS_PER_WORKER
    parts per worker, is split one level deeper into its own files and its subdirectories,
    down to MAX_DEPTH levels below the root. Only a directory with subdirectories and at most
    FLAT_LIMIT files of its own is split, as populate_data reads a large listing faster than a
    listing here does."""
    status = root_status(root)
    if status != 0:
        return Plan(status, [])
    rng = random.Random(root)  # the same tree gives the same parts
    with ThreadPoolExecutor(LISTERS) as pool:
        # Walk order: a split directory's own files, then its subtrees in listing order.
        order: List[object] = [Part(FILES, b""), *_estimated(pool, rng, root, b"")]
        for _ in range(MAX_DEPTH - 1):
            trees = [item for item in order if isinstance(item, _Tree)]
            share = sum(t.size for t in trees) / (PARTS_PER_WORKER * max(workers, 1))
            split = {t.rel for t in trees
                     if t.size > share and t.subdirectories and t.files <= FLAT_LIMIT}
            if not split:
                break
            nxt: List[object] = []
            for item in order:
                if isinstance(item, _Tree) and item.rel in split:
                    nxt.append(Part(FILES, item.rel))
                    nxt.extend(_estimated(pool, rng, root, item.rel))
                else:
                    nxt.append(item)
            order = nxt
    return Plan(0, [item if isinstance(item, Part) else Part(TREE, item.rel) for item in order])


class _Tree(NamedTuple):
    """A subtree not yet known to be whole."""

    rel: bytes
    size: float  # the estimated number of entries in the subtree
    subdirectories: int  # directories in its own listing
    files: int  # other entries in its own listing


def _estimated(pool, rng: random.Random, root: bytes, rel: bytes) -> List[_Tree]:
    """The subdirectories of rel as subtrees with their estimated sizes, in listing order.

    Each size is Knuth's estimate of a tree's size, averaged over a few probes: from the
    subtree's top, list a directory, add its entries times the product of the numbers of
    subdirectories met above it, and go on into one of its subdirectories taken at random. The
    estimate is unbiased, and a probe costs one listing a level, not a walk."""
    names, _ = _subdirectories(os.path.join(root, rel) if rel else root)
    rels = [_join(rel, name) for name in names]
    probes = max(1, min(MAX_PROBES, PROBE_BUDGET // max(len(rels), 1)))
    seeds = [rng.random() for _ in rels]

    def estimate(args):
        sub, seed = args
        pick = random.Random(seed)
        top = os.path.join(root, sub)
        subdirs, length = _subdirectories(top)
        total = 0
        for _ in range(probes):
            here, below, entries, weight = top, subdirs, length, 1
            for _ in range(PROBE_DEPTH):
                total += weight * entries
                if not below:
                    break
                weight *= len(below)
                here = os.path.join(here, pick.choice(below))
                below, entries = _subdirectories(here)
        return _Tree(sub, total / probes, len(subdirs), length - len(subdirs))

    return list(pool.map(estimate, zip(rels, seeds)))
