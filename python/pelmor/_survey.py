"""The survey of one tree, by either engine, and the Survey it returns."""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Callable, Dict, List, Optional, Tuple, Union

from . import _local
from ._part import Part, label
from ._summary import EMPTY, Summary, merge


@dataclass(frozen=True)
class Survey:
    """The survey of a tree. Names are relative to the root, "/"-separated, in the form
    os.fsdecode gives (a name that is not UTF-8 keeps its bytes as surrogate escapes); a link
    to a file is a record under its target's name, as populate_data makes it."""

    file_count: int
    total_bytes: int
    max_size: int  # -1 when there are no files
    largest: List[Tuple[str, int]]  # the `top` largest records, largest first
    by_top: Dict[str, Tuple[int, int]]  # first name component -> (files, bytes); "" is the
    # root's own files, ".." the files outside the root reached through links
    failures: List[Tuple[str, int]]  # (directory, status) of each scan that did not return 0
    largest_names: List[Tuple[str, int, int]]  # (name, size, records): the `top` largest names,
    # each once, with how many records it has (a file and the links to it; where its size ties
    # with other names' at the end of a part's list, that part's records may be missed)
    histogram: Dict[int, Tuple[int, int]]  # size class k -> (files, bytes); k = 0 for empty
    # files, else 4**(k-1) <= size < 4**k
    parts: List[str]  # every part's path, in walk order


Progress = Callable[[int, int, int, int], None]


def survey(root: Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"], *, top: int = 10,
           client=None, progress: Optional[Progress] = None) -> Survey:
    """Survey the tree at root (a relative root is taken against the working directory).

    Without a client the parts are scanned in this process, one after another; with a
    distributed.Client they run on its workers, which must see the tree at the same path.
    `top` is the number of largest files kept. progress(parts done, parts known, files,
    bytes) is called as each part finishes. A root that does not exist or is not a directory
    gives an empty survey with the failure (".", -1) or (".", -2)."""
    if top < 1:
        raise ValueError("top must be at least 1")
    path = os.fsencode(os.fspath(root))
    if not path:  # as populate_data takes it: no root
        return _combine([], [(".", -1)], top)
    if not os.path.isabs(path):
        path = os.path.join(os.getcwdb(), path)
    if client is None:
        done = _local.run(path, top, progress)
    else:
        from . import _cluster  # imports distributed

        done = _cluster.run(client, path, top, progress)
    done.sort(key=lambda item: item[0].order)
    return _combine(done, [], top)


def _combine(done: List[Tuple[Part, Summary]], failures: List[Tuple[str, int]], top: int) -> Survey:
    total = merge([summary for _, summary in done] + [EMPTY._replace(failures=failures)], top)
    return Survey(
        file_count=total.file_count,
        total_bytes=total.total_bytes,
        max_size=total.max_size,
        largest=[(n, s) for n, s, r in total.largest for _ in range(r)][:top],
        by_top=total.by_top,
        failures=total.failures,
        largest_names=total.largest,
        histogram=total.histogram,
        parts=[label(part) for part, _ in done],
    )
