"""The cluster engine: the parts run on the workers of a distributed.Client, each worker
process scanning one at a time on the CPUs it may use.

Each worker process runs one loop (`_pump.pump`) for the survey, which takes parts from a queue
on the scheduler. The first part lists the root only and hands back its subdirectories (runs of
them where the root has many); a part scans for BUDGET seconds and hands back what it has not
reached. What a part hands back goes straight into the queue, where the next idle worker takes
it, so the parts find their sizes as the survey goes, and no plan is made that grows with the
cluster.

The client keeps the ledger: a part counts once its outcome is in and the part that handed it
back counts. When a worker process dies, the parts it had taken go back in the queue under new
names; a part whose processes died more often than the scheduler allows a task's is reported
with -4. A part's copies may both end (a copy put back while the first still ran); the first
outcome counts and the other, with all it handed back, is dropped.
"""

from __future__ import annotations

import asyncio
import os
import pickle
from typing import Any, Callable, Dict, List, Optional, Set, Tuple

from ._part import Part, label
from ._pump import ident, pump
from ._summary import Summary, failed

RESOURCE = "pelmor"  # the worker resource that holds one part at a time
BUDGET = 0.1  # seconds a part scans before it hands back the rest
ROOT_RUNS = 4  # the root's subdirectories are handed back in up to this many runs per worker
FAN = 2  # runs a part hands back at most
QUIET = 0.25  # seconds without a message after which the client looks for dead workers


def workers(client) -> Dict[str, Dict[str, float]]:
    """Each worker's address and declared resources."""
    try:
        info = client.scheduler_info(n_workers=-1)  # newer releases list only a few by default
    except TypeError:
        info = client.scheduler_info()
    return {address: w.get("resources") or {} for address, w in info["workers"].items()}


class Ledger:
    """The parts of a survey still open and those done. A part is open under one name or more
    (its copies); the first outcome under any of them closes it."""

    def __init__(self, allowed_failures: int):
        self.allowed_failures = allowed_failures
        self.part_of: Dict[str, str] = {}  # name -> the name of the part's first copy
        self.open: Dict[str, Part] = {}  # first copy's name -> part, while it is open
        self.holder: Dict[str, str] = {}  # name -> the worker that took it
        self.deaths: Dict[str, int] = {}  # first copy's name -> worker processes that died in it
        self.early: Dict[str, tuple] = {}  # name -> message, for a name not known yet
        self.done: List[Tuple[Part, Summary]] = []

    def add(self, name: str, part: Part) -> None:
        self.part_of[name] = name
        self.open[name] = part
        message = self.early.pop(name, None)
        if message is not None:
            self.handle(message)

    def handle(self, message: tuple) -> Optional[Exception]:
        """Take in a message from a worker's loop; returns the exception that a part raised."""
        kind, name = message[0], message[1]
        if name not in self.part_of:  # handed back by a part whose outcome is not in yet
            if kind != "take" or name not in self.early:
                self.early[name] = message
            return None
        first = self.part_of[name]
        if kind == "take":
            if first in self.open:
                self.holder[name] = message[2]
            return None
        self.holder.pop(name, None)
        if first not in self.open:  # another copy ended first
            return None
        if kind == "error":
            return message[2]
        self.done.append((self.open.pop(first), message[2]))
        for more_name, more in message[3]:
            self.add(more_name, more)
        return None

    def lost(self, gone: Set[str]) -> List[Tuple[str, Part]]:
        """The open parts that workers now gone had taken, as new copies to queue; those whose
        processes died too often are done with -4."""
        again = []
        for name, address in list(self.holder.items()):
            if address not in gone:
                continue
            del self.holder[name]
            first = self.part_of[name]
            if first not in self.open:
                continue
            self.deaths[first] = self.deaths.get(first, 0) + 1
            if self.deaths[first] > self.allowed_failures:
                part = self.open.pop(first)
                self.done.append((part, failed(label(part), -4)))
            else:
                again.append(self.copy(first))
        return again

    def unheld(self) -> List[Tuple[str, Part]]:
        """New copies of the open parts that no worker is known to hold: their taking was lost
        with a worker that died as it took them."""
        held = {self.part_of[name] for name in self.holder}
        return [self.copy(first) for first in list(self.open) if first not in held]

    def copy(self, first: str) -> Tuple[str, Part]:
        name = ident()
        self.part_of[name] = first
        return name, self.open[first]


def run(client, root: bytes, top: int, progress: Optional[Callable[[int, int, int, int], None]]
        ) -> List[Tuple[Part, Summary]]:
    """Each part with its summary, in the order they finished. An exception that scanning a
    part raised is raised here."""
    import dask
    from distributed import KilledWorker, Queue

    known = workers(client)
    resources = {RESOURCE: 1} if any(RESOURCE in r for r in known.values()) else None
    token = ident()
    inbox_name, outbox_name = f"pelmor-parts-{token}", f"pelmor-done-{token}"
    loops: Dict[str, Any] = {}  # worker address -> its running loop's future
    started: List[Any] = []  # every loop's future

    def start(addresses) -> None:
        for address in addresses:
            started.append(client.submit(
                pump, root, top, inbox_name, outbox_name, BUDGET, FAN, workers=[address],
                allow_other_workers=False, pure=False, resources=resources,
                key=f"pelmor-loop-{ident()}"))
            loops[address] = started[-1]

    async def put_all(queue, values: list) -> None:
        await asyncio.gather(*(queue.put(value, asynchronous=True) for value in values))

    def queue(parts: List[Tuple[str, Part]]) -> None:
        client.sync(put_all, inbox, [pickle.dumps((n, p, BUDGET, FAN)) for n, p in parts])

    start(known)  # the loops start while the queues are made
    inbox = Queue(inbox_name, client=client)
    outbox = Queue(outbox_name, client=client)
    ledger = Ledger(int(dask.config.get("distributed.scheduler.allowed-failures", 3)))
    first = ident()
    ledger.add(first, Part(b"", ()))
    client.sync(put_all, inbox,
                [pickle.dumps((first, Part(b"", ()), 0.0, ROOT_RUNS * max(len(known), 1)))])
    files = volume = 0
    try:
        while ledger.open:
            try:
                message = pickle.loads(outbox.get(timeout=QUIET))
            except (TimeoutError, asyncio.TimeoutError):
                queue(_look_around(client, ledger, loops, start, inbox, KilledWorker))
                continue
            count = len(ledger.done)
            error = ledger.handle(message)
            if error is not None:
                raise error
            for _, summary in ledger.done[count:]:
                files += summary.file_count
                volume += summary.total_bytes
            if progress is not None and len(ledger.done) > count:
                progress(len(ledger.done), len(ledger.done) + len(ledger.open), files, volume)
    finally:
        # Every loop stops at its None (one still scanning a dropped copy, when it is done);
        # the loops' tasks go with their futures.
        try:
            client.sync(put_all, inbox, [None] * len(started))
        finally:
            inbox.close()
            outbox.close()
    return ledger.done


def _look_around(client, ledger: Ledger, loops: Dict[str, Any], start, inbox,
                 killed) -> List[Tuple[str, Part]]:
    """After a quiet spell: the parts to queue again because their workers are gone, or were
    lost as they were taken; a loop started on each worker that has none running; a loop's
    own failure raised."""
    present = workers(client)
    gone = {address for address in loops if address not in present}
    again = ledger.lost(gone) if gone else []
    for address, future in list(loops.items()):
        if future.status == "error" and not isinstance(future.exception(), killed):
            raise future.exception()
        if address in gone or future.status != "pending":
            del loops[address]
    start([address for address in present if address not in loops])
    if not again and ledger.open and inbox.qsize() == 0:
        again = ledger.unheld()
    return again
