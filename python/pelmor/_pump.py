"""The loop that a worker process of the cluster runs for a survey: it takes parts from the
survey's inbox, one at a time, and scans each; it puts what a part hands back in the inbox,
where any worker's loop takes it next, and the part's outcome in the outbox, for the client.

The queues live on the scheduler, so a part handed back reaches an idle worker in one message
from the scheduler, and no part waits on a busy worker while another is idle. Each message is
pickled by the sender: a queue carries bytes.

Inbox items: (ident, part, budget, fan), or None to stop. Outbox items, each with the loop's
(task key, run), where the run is new each time the task runs (the scheduler runs it again after
its worker process died):
- ("start", "", loop) as the loop starts;
- ("take", ident, loop) as a part is taken, so the client knows where it ran when that loop's
  process dies;
- ("alive", ident, loop) each ALIVE seconds while the part runs, so the client knows when that
  loop has stalled;
- ("done", ident, summary, [(ident, part) handed back, ...]);
- ("error", ident, exception, its traceback as text) when scanning the part raised.
"""

from __future__ import annotations

import asyncio
import os
import pickle
import threading
import time
import traceback
from typing import Callable, List, Tuple

from ._part import run_part

ALIVE = 0.5  # seconds between the signs of life a loop sends while a part runs
IDLE = 5.0  # seconds a loop waits for a part before it ends; the client starts another when
# there is work again (and a client that went away holds no worker longer than this)


def ident() -> str:
    """A part's name in the queues, new for each copy of a part."""
    return os.urandom(8).hex()


def pump(root: bytes, top: int, inbox_name: str, outbox_name: str, budget: float,
         fan: int) -> None:
    """Take parts until a None, IDLE seconds without one, the queues are gone or the task is
    let go (the survey ended); the parts handed back are given `budget` and `fan`."""
    from distributed import Queue, get_client, get_worker

    client = get_client()
    worker = get_worker()
    key = worker.get_current_task()
    loop = (str(key), (time.time(), ident()))
    try:
        inbox = Queue(inbox_name, client=client)
        outbox = Queue(outbox_name, client=client)
        outbox.put(pickle.dumps(("start", "", loop)))
    except Exception:  # noqa: BLE001 - the survey ended before this loop started
        return
    abandoned = False
    try:
        abandoned = _take_parts(client, loop, lambda: _wanted(worker, key), root, top, inbox,
                                outbox, budget, fan)
    finally:
        inbox.close()
        outbox.close()
        if abandoned:
            # The scheduler let go of this loop's task with parts still coming: its client went
            # away without closing its own references to the queues, which the scheduler
            # would keep for good. They are closed for it; once every loop is gone, so are the
            # queues.
            for queue in (inbox, outbox):
                try:
                    queue.close()
                except Exception:  # noqa: BLE001 - the survey's end, as it can be
                    pass


def _wanted(worker, key) -> bool:
    """Whether the scheduler still wants this loop's task: it lets go of the tasks of a client
    that went away, and the loop stops instead of scanning the rest of the tree for nobody."""
    tasks = getattr(getattr(worker, "state", worker), "tasks", None)
    if tasks is None:  # a release that keeps them elsewhere: the loop stops at its None
        return True
    task = tasks.get(key)
    return task is not None and task.state == "executing"


def _signs_of_life(client, outbox, name: str, loop, ended: threading.Event) -> None:
    """Sends ("alive", name, loop) each ALIVE seconds until `ended`: the client gives a part
    whose loop falls silent to another loop as well."""
    async def quietly(put) -> None:
        try:
            await put
        except Exception:  # noqa: BLE001 - the survey ended: nobody reads it
            pass

    message = pickle.dumps(("alive", name, loop))
    while not ended.wait(ALIVE):
        client.loop.add_callback(quietly, outbox.put(message, asynchronous=True))


def _take_parts(client, loop: Tuple[str, Tuple[float, str]], wanted: Callable[[], bool],
                root: bytes, top: int, inbox, outbox, budget: float, fan: int) -> bool:
    """Runs parts until the survey ends for this loop; returns whether it ended because the
    scheduler let go of the loop's task while parts still came (its client went away)."""
    async def put_all_and_take(puts: List[tuple]):
        # The next part is asked for while this one's outcome goes out.
        *_, item = await asyncio.gather(
            *(queue.put(value, asynchronous=True) for queue, value in puts),
            inbox.get(timeout=IDLE, asynchronous=True))
        return item

    async def quietly(put) -> None:
        try:
            await put
        except Exception:  # noqa: BLE001 - the survey ended: nobody reads it
            pass

    try:
        item = inbox.get(timeout=IDLE)
    except Exception:  # noqa: BLE001 - a timeout, or the survey ended
        return False
    while item is not None and wanted():
        name, part, part_budget, part_fan = pickle.loads(item)
        # Sent while the part runs: the client needs it only if this process dies.
        client.loop.add_callback(
            quietly, outbox.put(pickle.dumps(("take", name, loop)), asynchronous=True))
        alive = threading.Event()  # set once the part ends: the signs of life stop
        beat = threading.Thread(target=_signs_of_life, args=(client, outbox, name, loop, alive),
                                daemon=True)
        beat.start()
        try:
            outcome = run_part(root, part, top, part_budget, part_fan, True)
        except Exception as error:  # noqa: BLE001 - the client raises it
            text = traceback.format_exc()
            try:
                message = pickle.dumps(("error", name, error, text))
            except Exception:  # noqa: BLE001 - an exception that does not pickle
                message = pickle.dumps(("error", name, RuntimeError(repr(error)), text))
            try:
                outbox.put(message)
            except Exception:  # noqa: BLE001 - the survey ended
                pass
            return False
        finally:
            alive.set()
            beat.join()
        more = [(ident(), handed) for handed in outcome.more]
        puts = [(inbox, pickle.dumps((n, handed, budget, fan))) for n, handed in more]
        puts.append((outbox, pickle.dumps(("done", name, outcome.summary, more))))
        try:
            item = client.sync(put_all_and_take, puts)
        except Exception:  # noqa: BLE001 - a timeout, or the survey ended
            return False
    return item is not None
