"""bench/latencyfs built and mounted for a benchmark, and unmounted however the run ends.

    binary = build_latencyfs(cache_dir)
    with exit_on_signals(), LatencyMount(binary, source, delay_us, max_calls=32) as point:
        ...

The daemon runs in a session of its own, so a Ctrl-C reaches the benchmark and not the file
system under it; the benchmark unmounts it on the way out (`fusermount3 -u`, lazily if that
fails). exit_on_signals turns SIGTERM and SIGHUP into the same way out as a Ctrl-C.
"""

import contextlib
import hashlib
import os
import signal
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def build_c(folder, name, cache_dir):
    """bench/FOLDER/NAME.c built by bench/FOLDER/build.sh into cache_dir/bin, named after a
    hash of the source and the script (NAME-0123abcd), so that checkouts with other versions of
    it, sharing the cache, never run or overwrite each other's build."""
    sources = [os.path.join(HERE, folder, f"{name}.c"), os.path.join(HERE, folder, "build.sh")]
    digest = hashlib.sha256()
    for path in sources:
        with open(path, "rb") as f:
            digest.update(f.read())
    binary = os.path.join(cache_dir, "bin", f"{name}-{digest.hexdigest()[:12]}")
    if not os.path.exists(binary):
        os.makedirs(os.path.dirname(binary), exist_ok=True)
        partial = f"{binary}.{os.getpid()}"
        subprocess.run(["sh", sources[1], partial], check=True)
        os.replace(partial, binary)
    return binary


def build_latencyfs(cache_dir):
    """bench/latencyfs built into cache_dir/bin, again when its source is newer."""
    return build_c("latencyfs", "latencyfs", cache_dir)


def mounted(path):
    with open("/proc/self/mounts") as f:
        return any(line.split()[1] == path for line in f)


def thread_count(pid):
    """The threads of process pid now, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("Threads:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


@contextlib.contextmanager
def exit_on_signals(signals=(signal.SIGTERM, signal.SIGHUP)):
    """Within the block, each of signals raises KeyboardInterrupt, as SIGINT does, so that the
    `with` blocks and `finally` clauses around the benchmark run (and unmount) on the way out."""
    def interrupt(signum, frame):
        raise KeyboardInterrupt(f"signal {signum}")

    before = {s: signal.signal(s, interrupt) for s in signals}
    try:
        yield
    finally:
        for s, handler in before.items():
            signal.signal(s, handler)


class LatencyMount:
    """source mounted read-only through latencyfs at a new directory (under parent, or the
    temporary folder), for a `with` block. max_calls: the calls it serves at once (None: no
    limit); threads: libfuse's worker threads at most (None: latencyfs's own default);
    everyone: whether every user may read it (as root may mount it), under the source's
    permission bits."""

    def __init__(self, binary, source, delay_us, max_calls=None, threads=None, parent=None,
                 everyone=False):
        self.binary, self.source, self.delay_us = binary, source, delay_us
        self.max_calls, self.threads = max_calls, threads
        self.parent, self.everyone = parent, everyone
        self.point = self.process = self.log = None

    def argv(self):
        argv = [self.binary, self.source, self.point, "-f", f"--delay-us={self.delay_us}"]
        if self.max_calls:
            argv.append(f"--max-calls={self.max_calls}")
        if self.threads:
            argv.append(f"--threads={self.threads}")
        if self.everyone:
            argv += ["-o", "allow_other"]
        return argv

    def daemon_threads(self):
        """The daemon's threads now: libfuse keeps the workers it started, so this is the most
        it has had at once."""
        return thread_count(self.process.pid) if self.process else None

    def __enter__(self):
        self.point = tempfile.mkdtemp(prefix="pelmor-latencyfs-", dir=self.parent)
        if self.everyone:
            os.chmod(self.point, 0o755)
        self.log = tempfile.TemporaryFile()
        try:
            self.process = subprocess.Popen(self.argv(), stdin=subprocess.DEVNULL,
                                            stdout=self.log, stderr=self.log,
                                            start_new_session=True)
            deadline = time.monotonic() + 10
            while not mounted(self.point):
                if self.process.poll() is not None or time.monotonic() > deadline:
                    self.log.seek(0)
                    raise RuntimeError(f"latencyfs did not mount {self.point}: "
                                     f"{self.log.read().decode(errors='replace')}")
                time.sleep(0.05)
        except BaseException:
            self.__exit__()
            raise
        return self.point

    def __exit__(self, *exc):
        # A second Ctrl-C while this runs must not leave the mount behind.
        with contextlib.ExitStack() as stack:
            old = signal.signal(signal.SIGINT, signal.SIG_IGN)
            stack.callback(signal.signal, signal.SIGINT, old)
            if mounted(self.point):
                if subprocess.run(["fusermount3", "-u", self.point],
                                  stderr=subprocess.DEVNULL).returncode != 0:
                    subprocess.run(["fusermount3", "-u", "-z", self.point])
            if self.process:
                try:
                    self.process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    self.process.kill()
                    self.process.wait()
            self.log.close()
            if not mounted(self.point):
                os.rmdir(self.point)
