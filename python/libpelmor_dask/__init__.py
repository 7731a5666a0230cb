"""A survey of one directory tree spread over the worker processes of a Dask cluster.

    import distributed, libpelmor_dask
    with distributed.Client("tcp://scheduler:8786") as client:
        found = libpelmor_dask.survey(client, "/shared/projects")
    found.file_count, found.total_bytes, found.largest[:3], found.failures

The tree is split into parts in walk order: the root's own files, and its subdirectories, a
subdirectory much larger than the rest split one level deeper. A worker process scans one part
at a time with libpelmor.populate_data (the store is one per process) and sends back a summary;
the summaries are added up here. When every part returns 0, the count, the total and the largest
size equal those of one populate_data of the whole tree, and the largest files have the same
sizes. A part that fails is reported with its status, and what it found is summed with the rest.

The workers must see the tree at the same path as the client, and have libpelmor installed
(`pip install "libpelmor[dask]"`). A worker that declares the resource "libpelmor" (`dask worker
--resources libpelmor=1`) is given one subtree at a time by the scheduler; on other workers the
parts wait for each other in the process.
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Callable, Dict, List, Optional, Tuple

from ._part import Summary, scan_part
from ._plan import FILES, TREE, plan

__all__ = ["RESOURCE", "Survey", "survey"]

RESOURCE = "libpelmor"  # the worker resource that holds one subtree's scan at a time


@dataclass(frozen=True)
class Survey:
    """The combined survey. Names are relative to the root, "/"-separated, in the form
    os.fsdecode gives (so a name that is not UTF-8 keeps its bytes as surrogate escapes); a link
    to a file is a record under its target's name, as populate_data makes it."""

    file_count: int
    total_bytes: int
    max_size: int  # -1 when there are no files
    largest: List[Tuple[str, int]]  # the `top` largest records, largest first
    by_top: Dict[str, Tuple[int, int]]  # first name component -> (files, bytes); "" is the
    # root's own files, ".." the files outside the root reached through links
    failures: List[Tuple[str, int]]  # (part path, status) of each part that did not return 0
    largest_names: List[Tuple[str, int, int]]  # (name, size, records): the `top` largest names,
    # each once, with how many records it has (a file and the links to it; where its size ties
    # with other names' at the end of a part's list, that part's records may be missed)
    histogram: Dict[int, Tuple[int, int]]  # size class k -> (files, bytes); k = 0 for empty
    # files, else 4**(k-1) <= size < 4**k
    parts: List[str]  # every part's path, in walk order


def part_path(rel: bytes) -> str:
    """The path a part is reported under: its directory below the root, "." for the root. The
    part of a split directory's own files goes by that directory's path."""
    return os.fsdecode(rel) if rel else "."


def survey(client, root, top: int = 10, *,
           progress: Optional[Callable[[int, int, int, int], None]] = None) -> Survey:
    """Survey the tree at root (str, bytes or os.PathLike; a relative root is taken against the
    client's working directory) on the workers of `client`, a distributed.Client.

    `top` is the number of largest files kept. progress(parts done, parts, files, bytes) is called
    as each part finishes. A root that does not exist or is not a directory gives an empty survey
    with the failure (".", -1) or (".", -2). A part whose worker processes died while scanning it
    as often as the scheduler allows (distributed.scheduler.allowed-failures, each time on
    another process) is reported with -4, the status of exhausted memory; any other exception in
    a task is raised here, after the remaining tasks are cancelled."""
    from distributed import KilledWorker, as_completed

    if top < 1:
        raise ValueError("top must be at least 1")
    path = os.fsencode(os.fspath(root))
    if not os.path.isabs(path):
        path = os.path.join(os.getcwdb(), path)
    workers = _workers(client)
    resources = {RESOURCE: 1} if any(RESOURCE in r for r in workers.values()) else None

    split = client.submit(plan, path, max(len(workers), 1), pure=False).result()
    if split.status != 0:
        return _combine([], [(".", split.status)], [], top)
    futures = {}
    for kind in (TREE, FILES):  # one message a kind: a tree may have thousands of parts
        parts = [part for part in split.parts if part.kind == kind]
        batch = client.map(scan_part, [kind] * len(parts), [path] * len(parts),
                           [part.rel for part in parts], [top] * len(parts), pure=False,
                           key=[f"libpelmor-{kind}-{os.urandom(8).hex()}" for _ in parts],
                           resources=resources if kind == TREE else None)
        futures.update(zip(batch, parts))
    summaries: Dict[object, Summary] = {}
    done = files = volume = 0
    try:
        for future in as_completed(list(futures)):
            try:
                summary = future.result()
            except KilledWorker:
                summary = Summary(-4, 0, 0, -1, [], {}, {})
            summaries[futures[future].rel, futures[future].kind] = summary
            done += 1
            files += summary.file_count
            volume += summary.total_bytes
            if progress is not None:
                progress(done, len(futures), files, volume)
    except BaseException:
        client.cancel(list(futures))
        raise
    ordered = [summaries[part.rel, part.kind] for part in split.parts]
    failures = [(part_path(part.rel), s.status) for part, s in zip(split.parts, ordered)
                if s.status != 0]
    return _combine(ordered, failures, [part_path(part.rel) for part in split.parts], top)


def _workers(client) -> Dict[str, Dict[str, float]]:
    """Each worker's address and declared resources."""
    try:
        info = client.scheduler_info(n_workers=-1)  # newer releases list only a few by default
    except TypeError:
        info = client.scheduler_info()
    return {address: w.get("resources") or {} for address, w in info["workers"].items()}


def _combine(summaries: List[Summary], failures, parts, top: int) -> Survey:
    by_top: Dict[str, List[int]] = {}
    histogram: Dict[int, List[int]] = {}
    names: Dict[str, List[int]] = {}  # in walk order, so that equal sizes keep it
    for s in summaries:
        for table, rows in ((by_top, s.by_top), (histogram, s.histogram)):
            for key, (n, b) in rows.items():
                entry = table.setdefault(key, [0, 0])
                entry[0] += n
                entry[1] += b
        for name, size, records in s.largest:
            names.setdefault(name, [size, 0])[1] += records
    largest_names = sorted(((n, s, r) for n, (s, r) in names.items()), key=lambda x: -x[1])[:top]
    largest = [(n, s) for n, s, r in largest_names for _ in range(r)][:top]
    return Survey(
        file_count=sum(s.file_count for s in summaries),
        total_bytes=sum(s.total_bytes for s in summaries),
        max_size=max((s.max_size for s in summaries), default=-1),
        largest=largest,
        by_top={k: (n, b) for k, (n, b) in by_top.items()},
        failures=failures,
        largest_names=largest_names,
        histogram={k: (n, b) for k, (n, b) in sorted(histogram.items())},
        parts=parts,
    )
