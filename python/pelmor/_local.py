"""The local engine: the parts are scanned in this process one after another, each scan on every
CPU the process may use."""

from __future__ import annotations

import collections
from typing import Callable, List, Optional, Tuple

from ._part import Part, run_part
from ._summary import Summary

ROOT_PARTS = 64  # a root with more subdirectories than this is scanned whole: a scan for each
# of thousands of small subtrees would cost more than one scan of them all


def run(root: bytes, top: int, progress: Optional[Callable[[int, int, int, int], None]]
        ) -> List[Tuple[Part, Summary]]:
    """Each part with its summary: the root's own files, then each of its subdirectories."""
    done: List[Tuple[Part, Summary]] = []
    queue = collections.deque([Part(b"", ())])
    files = volume = 0
    while queue:
        part = queue.popleft()
        if part.rel or part.names is not None:
            outcome = run_part(root, part, top)
        else:  # the root: its listing, then every subdirectory a part of its own
            outcome = run_part(root, part, top, budget=0.0, fan=ROOT_PARTS, expand=False,
                               wide=ROOT_PARTS)
        done.append((part, outcome.summary))
        queue.extend(outcome.more)
        files += outcome.summary.file_count
        volume += outcome.summary.total_bytes
        if progress is not None:
            progress(len(done), len(done) + len(queue), files, volume)
    return done
