"""The cluster engine: the parts run on the workers of a distributed.Client, each worker
process scanning one at a time on the CPUs it may use.

The first task lists the root only and hands back each subdirectory as a part (runs of them
where the root has many). A part scans for BUDGET seconds and hands back what it has not
reached; those are submitted at once, so the parts find their sizes as the survey goes, and
no plan is made that grows with the cluster.
"""

from __future__ import annotations

import os
from typing import Callable, Dict, List, Optional, Tuple

from ._part import Outcome, Part, label, run_part
from ._summary import Summary, failed

RESOURCE = "pelmor"  # the worker resource that holds one part at a time
BUDGET = 0.1  # seconds a part scans before it hands back the rest
ROOT_RUNS = 4  # the root's subdirectories are handed back in up to this many runs per worker
FAN = 2  # runs a part hands back at most


def workers(client) -> Dict[str, Dict[str, float]]:
    """Each worker's address and declared resources."""
    try:
        info = client.scheduler_info(n_workers=-1)  # newer releases list only a few by default
    except TypeError:
        info = client.scheduler_info()
    return {address: w.get("resources") or {} for address, w in info["workers"].items()}


def run(client, root: bytes, top: int, progress: Optional[Callable[[int, int, int, int], None]]
        ) -> List[Tuple[Part, Summary]]:
    """Each part with its summary, in the order they finished. A part whose worker processes
    died while scanning it as often as the scheduler allows (each time on another process) is
    reported with -4; any other exception in a task is raised here, after the remaining tasks
    are cancelled."""
    from distributed import as_completed

    known = workers(client)
    resources = {RESOURCE: 1} if any(RESOURCE in r for r in known.values()) else None
    runs = ROOT_RUNS * max(len(known), 1)

    def submit(parts: List[Part], budget: float, fan: int) -> list:
        # One message to the scheduler for all of them: the client sends at most one every
        # 10 ms, so parts submitted one by one reached the workers up to 10 ms apart.
        return client.map(run_part, [root] * len(parts), parts, top=top, budget=budget, fan=fan,
                          expand=True, pure=False, resources=resources,
                          key=[f"pelmor-part-{os.urandom(8).hex()}" for _ in parts])

    first = Part(b"", ())
    pending = dict(zip(submit([first], 0.0, runs), [first]))
    # Each result is fetched by the client's event loop as soon as its part ends: a fetch asked
    # for from here once the part is reported done took one more round trip (8 to 10 ms a part),
    # while the workers waited for the parts it hands back.
    finished = as_completed(list(pending), with_results=True, raise_errors=False)
    done: List[Tuple[Part, Summary]] = []
    files = volume = 0
    try:
        for future, result in finished:
            part = pending.pop(future)
            outcome = _outcome(future, result, part)
            if outcome.more:
                for submitted, more in zip(submit(outcome.more, BUDGET, FAN), outcome.more):
                    pending[submitted] = more
                    finished.add(submitted)
            done.append((part, outcome.summary))
            files += outcome.summary.file_count
            volume += outcome.summary.total_bytes
            if progress is not None:
                progress(len(done), len(done) + len(pending), files, volume)
    except BaseException:
        client.cancel(list(pending))
        raise
    return done


def _outcome(future, result, part: Part) -> Outcome:
    """What a finished task gives: the part's outcome, or -4 when the worker processes that
    scanned it died as often as the scheduler allows; any other exception is raised."""
    from distributed import KilledWorker

    if future.status == "finished":
        return result
    if future.status == "error":
        _, error, traceback = result
        if isinstance(error, KilledWorker):
            return Outcome(failed(label(part), -4), [])
        raise error.with_traceback(traceback)
    raise result  # cancelled: the CancelledError
