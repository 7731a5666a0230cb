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
import time
from typing import Any, Callable, Dict, List, Optional, Tuple

from ._part import Part, held
from ._pump import ident, pump
from ._summary import EMPTY, Summary
from ._survey import ClusterError

RESOURCE = "pelmor"  # the worker resource that a survey's loop holds
BUDGET = 0.1  # seconds a part scans before it hands back the rest
ROOT_RUNS = 4  # the root's subdirectories are handed back in up to this many runs per worker
FAN = 2  # runs a part hands back at most
QUIET = 0.25  # seconds without a message after which the client looks for dead workers
STOP = 2.0  # seconds the loops' stops have to reach the scheduler as the survey ends
JOIN_WAIT = 10.0  # seconds the survey waits for a worker to join, and for the workers to answer
STALL = 3.0  # seconds without a sign of life from a part's loop (it sends one each ALIVE
# seconds while the part runs) after which the part is given to another loop as well: a worker
# stopped, or hung in a call to a file system that went away


def workers(client) -> Dict[str, Dict[str, float]]:
    """Each worker's address and declared resources."""
    try:
        info = client.scheduler_info(n_workers=-1)  # newer releases list only a few by default
    except TypeError:
        info = client.scheduler_info()
    return {address: w.get("resources") or {} for address, w in info["workers"].items()}


def check_workers(client) -> Dict[str, Dict[str, float]]:
    """The workers, as workers() gives them, once one has joined and each has answered that it
    runs this version of pelmor; ClusterError otherwise, within about twice JOIN_WAIT."""
    from ._version import version

    known = workers(client)
    if not known:
        try:
            client.wait_for_workers(1, timeout=JOIN_WAIT)
        except (TimeoutError, asyncio.TimeoutError):  # which one depends on the release
            raise ClusterError(f"no worker joined the scheduler within {JOIN_WAIT:g} s") from None
        known = workers(client)
    # Asked outside the workers' tasks, so that a worker busy with another survey answers too.
    try:
        answers = client.run(version, on_error="return", callback_timeout=JOIN_WAIT)
    except (TimeoutError, asyncio.TimeoutError):
        raise ClusterError(f"the workers did not say which pelmor they run within "
                           f"{JOIN_WAIT:g} s") from None
    mine = version()
    for address in sorted(answers):
        theirs = answers[address]
        if isinstance(theirs, BaseException):
            cause = " ".join(f"{type(theirs).__name__}: {theirs}".split())
            raise ClusterError(f"the worker at {address} cannot run pelmor ({cause})")
        if theirs != mine:
            raise ClusterError(f"the worker at {address} runs pelmor {theirs}, and this client "
                               f"pelmor {mine}: both need the same version")
    return known


class WorkerTraceback(Exception):
    """Where a part's exception was raised, on its worker: the cause of the one raised here."""

    def __str__(self) -> str:
        return "\n" + str(self.args[0]).rstrip()


Loop = Tuple[str, Tuple[float, str]]  # a worker's loop: its task's key, and the run of that
# task (its start time on the worker's clock, and a name); a task runs on one worker address


class Ledger:
    """The parts of a survey still open and those done. A part is open under one name or more
    (its copies); the first outcome under any of them closes it. The parts that a loop had
    taken when it stopped without ending them are copied into `again`, to be queued."""

    def __init__(self, allowed_failures: int):
        self.allowed_failures = allowed_failures
        self.part_of: Dict[str, str] = {}  # name -> the name of the part's first copy
        self.open: Dict[str, Part] = {}  # first copy's name -> part, while it is open
        self.holder: Dict[str, Loop] = {}  # name -> the loop that took it
        self.seen: Dict[str, float] = {}  # name -> when its loop last showed it was alive
        self.runs: Dict[str, Tuple[float, str]] = {}  # a loop's task key -> its latest run
        self.deaths: Dict[str, int] = {}  # first copy's name -> processes that died in it
        self.early: Dict[str, tuple] = {}  # name -> message, for a name not known yet
        self.done: List[Tuple[Part, Summary]] = []
        self.again: List[Tuple[str, Part]] = []

    def add(self, name: str, part: Part) -> Optional[Exception]:
        """Opens a part; returns the exception it raised, where that came before it was
        known."""
        self.part_of[name] = name
        self.open[name] = part
        message = self.early.pop(name, None)
        return self.handle(message) if message is not None else None

    def handle(self, message: tuple, now: Optional[float] = None) -> Optional[Exception]:
        """Take in a message from a worker's loop, at `now` (time.monotonic() by default);
        returns the exception that a part raised."""
        kind, name = message[0], message[1]
        now = time.monotonic() if now is None else now
        if kind == "alive":  # a part's loop still runs it
            if name in self.holder:
                self.seen[name] = now
            return None
        if kind in ("start", "take"):
            key, run = message[2]
            latest = self.runs.setdefault(key, run)
            if run > latest:  # the task runs again: the process of its last run died
                self.lost(lambda loop: loop == (key, latest))
                self.runs[key] = run
            elif run < latest:  # from a run that died since: what it took is copied once no
                return None  # loop holds it and the queue is empty
        if kind == "start":
            return None
        if name not in self.part_of:  # handed back by a part whose outcome is not in yet
            if kind != "take" or name not in self.early:
                self.early[name] = message
            return None
        first = self.part_of[name]
        if kind == "take":
            if first in self.open:
                self.holder[name] = message[2]
                self.seen[name] = now
            return None
        self.holder.pop(name, None)
        self.seen.pop(name, None)
        if first not in self.open:  # another copy ended first
            return None
        if kind == "error":
            error = message[2]
            error.__cause__ = WorkerTraceback(message[3])
            return error
        self.done.append((self.open.pop(first), message[2]))
        raised = None
        for more_name, more in message[3]:
            error = self.add(more_name, more)
            if raised is None:
                raised = error
        return raised

    def lost(self, stopped: Callable[[Loop], bool]) -> None:
        """The open parts held by loops that stopped: copied into `again`, or done with -4 once
        their processes died too often."""
        for name, loop in list(self.holder.items()):
            if not stopped(loop):
                continue
            del self.holder[name]
            first = self.part_of[name]
            if first not in self.open:
                continue
            self.deaths[first] = self.deaths.get(first, 0) + 1
            if self.deaths[first] > self.allowed_failures:  # each subtree it held is named
                part = self.open.pop(first)
                self.done.append((part, EMPTY._replace(failures=[(p, -4) for p in held(part)])))
            else:
                self.again.append(self.copy(first))

    def stalled(self, now: float, after: float = STALL) -> None:
        """Copies into `again` of the open parts whose loops have shown no sign of life for
        `after` seconds; the first copy to end counts. Each stall gives one copy."""
        for name in list(self.holder):
            if now - self.seen.get(name, now) <= after:
                continue
            self.seen[name] = now  # another copy only after another stall
            first = self.part_of[name]
            if first in self.open:
                self.again.append(self.copy(first))

    def unheld(self) -> None:
        """Copies into `again` of the open parts that no loop is known to hold: their taking was
        lost with a process that died as it took them."""
        held = {self.part_of[name] for name in self.holder}
        self.again += [self.copy(first) for first in list(self.open) if first not in held]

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

    known = check_workers(client)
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

    async def quietly(put) -> None:
        try:
            await put
        except Exception:  # noqa: BLE001 - the survey was interrupted: nobody waits for it
            pass

    # The outbox's get in flight, kept from one quiet spell to the next: a get with a timeout
    # would have the scheduler log a traceback each time it ran out.
    getting: List[Any] = []

    async def next_message():
        if not getting:
            getting.append(asyncio.ensure_future(outbox.get(asynchronous=True)))
        done, _ = await asyncio.wait(getting, timeout=QUIET)
        return getting.pop().result() if done else None

    def queue(parts: List[Tuple[str, Part]]) -> None:
        client.sync(put_all, inbox, [pickle.dumps((n, p, BUDGET, FAN)) for n, p in parts])

    start(known)  # the loops start while the queues are made
    inbox = Queue(inbox_name, client=client)
    outbox = Queue(outbox_name, client=client)
    ledger = Ledger(int(dask.config.get("distributed.scheduler.allowed-failures", 3)))
    first, whole = ident(), Part(b"", ())
    ledger.add(first, whole)
    files = volume = 0
    interrupted = False
    try:
        client.sync(put_all, inbox,
                    [pickle.dumps((first, whole, 0.0, ROOT_RUNS * max(len(known), 1)))])
        while ledger.open:
            item = client.sync(next_message)
            if item is None:
                _look_around(client, ledger, loops, start, inbox, KilledWorker)
                message = None
            else:
                message = pickle.loads(item)
            count = len(ledger.done)
            error = None if message is None else ledger.handle(message)
            if error is not None:
                raise error
            ledger.stalled(time.monotonic())
            if ledger.again:
                queue(ledger.again)
                ledger.again = []
            for _, summary in ledger.done[count:]:
                files += summary.file_count
                volume += summary.total_bytes
            if progress is not None and len(ledger.done) > count:
                progress(len(ledger.done), len(ledger.done) + len(ledger.open), files, volume)
    except BaseException as error:
        interrupted = not isinstance(error, Exception)  # Ctrl-C: nothing is waited for
        raise
    finally:
        # Every loop stops at its None (one still scanning a dropped copy, when it is done).
        # The Nones have STOP seconds to reach the scheduler, and none on Ctrl-C; a loop whose
        # None did not reach it stops once the scheduler lets go of its task, as it does when
        # this client goes away, or after IDLE seconds without a part. The rest waits for
        # nothing: the queues' closes and the futures' releases are messages sent as they can.
        nones = [None] * len(started)
        try:
            if interrupted:
                client.loop.add_callback(quietly, put_all(inbox, nones))
            else:
                client.sync(put_all, inbox, nones, callback_timeout=STOP)
        except Exception:  # noqa: BLE001 - a scheduler that does not answer, or is gone
            pass
        finally:
            for let_go in (inbox.close, outbox.close, *(f.release for f in started)):
                try:
                    let_go()
                except Exception:  # noqa: BLE001 - a client already closed
                    pass
    return ledger.done


def _look_around(client, ledger: Ledger, loops: Dict[str, Any], start, inbox,
                 killed) -> None:
    """After a quiet spell: the parts of loops that stopped, or whose workers are gone, and
    those lost as they were taken, into the ledger's `again`; a loop started on each worker
    that has none running; a loop's own failure raised."""
    present = workers(client)
    stopped = set()
    for address, future in list(loops.items()):
        if future.status == "error" and not isinstance(future.exception(), killed):
            raise future.exception()
        if address not in present or future.status != "pending":
            stopped.add(future.key)
            del loops[address]
    count = len(ledger.again)
    if stopped:
        ledger.lost(lambda loop: loop[0] in stopped)
    start([address for address in present if address not in loops])
    if len(ledger.again) == count and ledger.open and inbox.qsize() == 0:
        ledger.unheld()
