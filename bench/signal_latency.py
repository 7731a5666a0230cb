"""Signal latency under load: how late a raising SIGALRM handler is honoured in the long calls.

    python bench/signal_latency.py [--call populate_data|sort_file_on_byte|sort_file_on_name
                                           |line_count|python-loop ...] [--tries 20]
                                   [--load 2] [--busy N] [--cpus N] [--files 1000000]
                                   [--dirs 20000] [--mib 2048] [--cache-dir /tmp/pelmor-bench]
                                   [--target-ms 100] [--seed 1] [--verbose]

It starts --load times the CPU count of busy processes (`python -c 'while 1: pass'`; --busy sets
the number itself), so that every CPU has two runnable threads competing with the module's, and
kills them when it ends, however it ends. Under that load, in this process, each call runs
--tries times, in rounds of one try of every call (the order rotating round by round, so that the
calls and the reference loop meet the same load; populate_data goes last, and the store is
filled again before the next round's sorts). Each try arms `signal.setitimer(ITIMER_REAL, d)` at a random moment d of the call
(5 % to 75 % of the shortest of three uninterrupted runs under the same load), and the SIGALRM
handler raises. The latency is the time from the timer's expiry to the exception reaching the
caller; it is split into the time until the handler ran (the calling thread's poll) and the
time from there until the call returned (stopping the workers).

The calls:
  populate_data      of the 1,000,000-file tree of bench/scan.py (--files/--dirs), cached under
                     --cache-dir and built on first use before the load starts;
  sort_file_on_byte  of the store of that tree, from name order (an uninterrupted
                     sort_file_on_name before each try);
  sort_file_on_name  of the same store, from size order (an uninterrupted sort_file_on_byte
                     before each try);
  line_count         of the 2 GiB text file of bench/lines.py (--mib), held in the page cache:
                     a log or data file that was just written, whose count is all CPU work;
  python-loop        a pure Python loop, `for _ in range(10_000_000): pass`, as the reference:
                     what the interpreter itself does under the same load.

A try whose call ended before its timer expired is drawn again (and counted). The call's end is
seen by a profile hook (sys.setprofile, c_return or c_exception of the module's function), so a
handler that ran only after the call had returned is told apart from one that stopped it.

Per call it prints the call's median duration under the load, then the median and the worst
latency, the same for the two parts, and whether the worst is within --target-ms. --cpus N
runs this process on the first N allowed CPUs only (the busy processes keep every CPU), for
example to compare with one CPU. Run it with the interpreter that has the module installed:
`.venv/bin/python bench/signal_latency.py`.
"""

import argparse
import contextlib
import os
import random
import signal
import statistics
import subprocess
import sys
import time
import types

from common import allowed_cpus, print_machine, section
from lines import build_file
from scan import build_tree, tree_root

CALLS = ["populate_data", "sort_file_on_byte", "sort_file_on_name", "line_count", "python-loop"]
BUSY = "while 1: pass"
SPIN = 10_000_000  # iterations of the reference loop: about 0.3 s on an idle CPU


class Alarm(Exception):
    """Raised by the SIGALRM handler."""


@contextlib.contextmanager
def busy_load(count):
    """`count` busy processes running for the duration of the block, killed on every way out
    (SIGTERM and SIGHUP to this process included)."""
    previous = {s: signal.signal(s, _exit_on_signal) for s in (signal.SIGTERM, signal.SIGHUP)}
    procs = []
    try:
        for _ in range(count):
            procs.append(subprocess.Popen([sys.executable, "-S", "-c", BUSY],
                                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL))
        time.sleep(1.0)  # let them all reach their loops
        dead = [p.pid for p in procs if p.poll() is not None]
        if dead:
            raise SystemExit(f"busy processes {dead} ended at once")
        yield procs
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
        for p in procs:
            p.wait()
        for s, handler in previous.items():
            signal.signal(s, handler)


def _exit_on_signal(signum, frame):
    raise SystemExit(f"ended by signal {signum}")


class Trier:
    """Runs one call with a timer armed, and measures when the handler ran and when the
    exception reached the caller."""

    def __init__(self):
        self.handled = None
        self.ended = None  # when the target returned or raised, from the profile hook
        self.returned = False  # whether the target returned rather than raised
        self.target = None
        self.active = False  # whether the handler raises; a stray late signal does not
        signal.signal(signal.SIGALRM, self._handler)

    def _handler(self, signum, frame):
        if self.active:
            self.handled = time.perf_counter()
            raise Alarm

    def _profile(self, frame, event, arg):
        if arg is self.target and event in ("c_return", "c_exception") and self.ended is None:
            self.ended = time.perf_counter()
            self.returned = event == "c_return"

    def once(self, target, args, delay):
        """One try. Returns (to handler, handler to caller, total) in seconds and whether the
        call ran to its end before the handler ran, or None when the call ended before the timer
        expired."""
        self.handled = self.ended = caught = armed = None
        self.returned = False
        self.target = target
        python = isinstance(target, types.FunctionType)
        self.active = True
        try:
            try:
                if not python:
                    sys.setprofile(self._profile)
                armed = time.perf_counter()
                signal.setitimer(signal.ITIMER_REAL, delay)
                target(*args)
            finally:
                sys.setprofile(None)
                signal.setitimer(signal.ITIMER_REAL, 0)
        except Alarm:
            caught = time.perf_counter()
        self.active = False
        if caught is None or armed is None:
            return None
        expiry = armed + delay
        end = caught if python or self.ended is None else self.ended
        if end <= expiry:
            return None  # the call had ended before the timer expired
        return self.handled - expiry, caught - self.handled, caught - expiry, self.returned


def spin(n):
    for _ in range(n):
        pass


def ms(x):
    return f"{x * 1000:8.1f}ms"


class Call:
    """One measured call: its target and arguments, what runs (untimed) before each try, and
    whether it needs the full store."""

    def __init__(self, name, target, args=(), prepare=None, store=False):
        self.name, self.target, self.args = name, target, args
        self.prepare = prepare or (lambda: None)
        self.store = store
        self.durations, self.samples, self.loads = [], [], []
        self.early = 0


def measure(calls, tries, rng, trier, full_store, verbose):
    """Three uninterrupted runs of each call for its duration, then `tries` rounds, each with
    one interrupted try of every call, in an order that rotates round by round, so that all the
    calls meet the same load. populate_data goes last in a round (it leaves a partial store),
    and the store is filled again before the next round's sorts."""
    scan = [c for c in calls if c.name == "populate_data"]
    rest = [c for c in calls if c.name != "populate_data"]
    store_full = False
    for c in rest + scan:
        if c.store and not store_full:
            full_store()
            store_full = True
        for _ in range(3):
            c.prepare()
            start = time.perf_counter()
            c.target(*c.args)
            c.durations.append(time.perf_counter() - start)
        store_full = store_full and c not in scan
    for r in range(tries):
        order = (rest[r % len(rest):] + rest[:r % len(rest)] if rest else []) + scan
        for c in order:
            if c.store and not store_full:
                full_store()
                store_full = True
            shortest = min(c.durations)
            for _ in range(3):  # drawn again when the call ended before the timer expired
                c.prepare()
                delay = max(rng.uniform(0.05, 0.75) * shortest, 0.001)
                c.loads.append(os.getloadavg()[0])
                result = trier.once(c.target, c.args, delay)
                if c in scan:
                    store_full = False
                if result is not None:
                    break
                c.early += 1
            if result is None:
                continue
            c.samples.append(result)
            if verbose:
                print(f"  {c.name}: timer at {delay * 1000:7.1f}ms, handler {ms(result[0])}, "
                      f"stop {ms(result[1])}, total {ms(result[2])}", flush=True)


def report(c, target_ms):
    """One row of the table; returns the worst latency, or None without a sample."""
    dur = statistics.median(c.durations)
    load = f"{min(c.loads):5.1f}-{max(c.loads):<5.1f}" if c.loads else "-"
    if not c.samples:
        print(f"{c.name:<18} {ms(dur)}  no try was interrupted ({c.early} ended first)")
        return None
    parts = list(zip(*c.samples))[:3]
    finished = sum(s[3] for s in c.samples)
    med = [statistics.median(p) for p in parts]
    worst = [max(p) for p in parts]
    ok = "yes" if worst[2] * 1000 <= target_ms else "NO"
    print(f"{c.name:<18} {ms(dur)}  {len(c.samples):>5}  {ms(med[2])}  {ms(worst[2])}  "
          f"{ms(med[0])}  {ms(worst[0])}  {ms(med[1])}  {ms(worst[1])}  {finished:>5}  "
          f"{c.early:>5}  {load}  {ok}")
    return worst[2]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog="\n".join(__doc__.splitlines()[1:]))
    ap.add_argument("--call", action="append", choices=CALLS,
                    help="repeat to run several; default: all")
    ap.add_argument("--tries", type=int, default=20)
    ap.add_argument("--load", type=float, default=2.0,
                    help="busy processes per allowed CPU (default 2)")
    ap.add_argument("--busy", type=int, help="the number of busy processes, instead of --load")
    ap.add_argument("--cpus", type=int,
                    help="run the calls on the first N allowed CPUs only (the load keeps all)")
    ap.add_argument("--files", type=int, default=1_000_000)
    ap.add_argument("--dirs", type=int, default=20_000)
    ap.add_argument("--mib", type=int, default=2048, help="size of the line_count file")
    ap.add_argument("--cache-dir", default="/tmp/pelmor-bench")
    ap.add_argument("--target-ms", type=float, default=100.0)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--verbose", action="store_true", help="print every try")
    args = ap.parse_args()
    calls = args.call or CALLS

    os.makedirs(args.cache_dir, exist_ok=True)
    cpus = allowed_cpus()
    busy = args.busy if args.busy is not None else round(args.load * len(cpus))
    print_machine([args.cache_dir])
    import libpelmor
    print(f"module: {libpelmor.__file__}")

    # Everything is built before the load starts.
    root = tree_root(args.cache_dir, args.files, args.dirs)
    record = None
    if {"populate_data", "sort_file_on_byte", "sort_file_on_name"} & set(calls):
        record = build_tree(root, args.files, args.dirs)
        print(f"tree: {root}, {record['count']:,} files in {args.dirs:,} directories")
    text = os.path.join(args.cache_dir, f"lines-{args.mib}m.txt")
    if "line_count" in calls:
        build_file(text, args.mib)
        lines = libpelmor.line_count(text)  # also brings it into the page cache
        print(f"file: {text}, {args.mib} MiB, {lines:,} lines, in the page cache")

    rng = random.Random(args.seed)
    trier = Trier()
    worst = {}
    with busy_load(busy):
        if args.cpus:
            os.sched_setaffinity(0, cpus[:args.cpus])
        where = (f"this process on {args.cpus} of them" if args.cpus else
                 f"this process on all {len(cpus)}")
        section(f"a raising SIGALRM handler, {busy} busy processes on {len(cpus)} CPUs "
                f"({busy / len(cpus):.1f} per CPU), {where}; {args.tries} tries per call, "
                f"the timer at a random moment of each")
        print(f"{'call':<18} {'duration':>10}  {'tries':>5}  {'median':>10}  {'worst':>10}  "
              f"{'to handler':>10}  {'worst':>10}  {'stopping':>10}  {'worst':>10}  "
              f"{'ended':>5}  {'early':>5}  {'load avg':<11}  worst <= {args.target_ms:g}ms")

        def full_store():
            status = libpelmor.populate_data(root)
            if status != 0 or libpelmor.get_file_count() != record["count"]:
                raise SystemExit(f"populate_data({root!r}) gave {status}, "
                                 f"{libpelmor.get_file_count()} files")

        made = {
            "populate_data": lambda: Call("populate_data", libpelmor.populate_data, (root,)),
            "sort_file_on_byte": lambda: Call("sort_file_on_byte", libpelmor.sort_file_on_byte,
                                              prepare=libpelmor.sort_file_on_name, store=True),
            "sort_file_on_name": lambda: Call("sort_file_on_name", libpelmor.sort_file_on_name,
                                              prepare=libpelmor.sort_file_on_byte, store=True),
            "line_count": lambda: Call("line_count", libpelmor.line_count, (text,)),
            "python-loop": lambda: Call("python-loop", spin, (SPIN,)),
        }
        measured = [made[name]() for name in CALLS if name in calls]
        measure(measured, args.tries, rng, trier, full_store, args.verbose)
        for c in measured:
            worst[c.name] = report(c, args.target_ms)
    print("\nduration: the call's median under the load, uninterrupted; median and worst: from "
          "the timer's expiry to the exception in the caller; to handler: until the handler "
          "ran; stopping: from there until the call returned; ended: tries whose call ran to its "
          "end before the handler ran; early: tries drawn again because the call ended before "
          "the timer expired")
    late = [n for n, w in worst.items() if w is not None and w * 1000 > args.target_ms
            and n != "python-loop"]
    print(f"calls whose worst exceeds {args.target_ms:g} ms: {', '.join(late) or 'none'}")


if __name__ == "__main__":
    main()
