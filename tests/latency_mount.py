"""A tree seen through bench/latencyfs: a read-only FUSE passthrough that sleeps in each metadata
call, as a network file system's round trips would. Built from its source, mounted in a fresh
directory and unmounted however the block that uses it ends."""

from __future__ import annotations

import os
import shutil
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "..", "bench", "latencyfs", "latencyfs.c")


def unusable():
    """Why no latency mount can be made here, or None."""
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse"
    for tool in ("fusermount3", "pkg-config", os.environ.get("CC", "cc")):
        if shutil.which(tool) is None:
            return f"no {tool}"
    if subprocess.run(["pkg-config", "--exists", "fuse3"]).returncode != 0:
        return "no fuse3 for pkg-config (libfuse3-dev)"
    return None


def build(directory):
    """latencyfs built into `directory`; its path."""
    binary = os.path.join(directory, "latencyfs")
    flags = subprocess.run(["pkg-config", "fuse3", "--cflags", "--libs"], check=True,
                           capture_output=True, text=True).stdout.split()
    subprocess.run([os.environ.get("CC", "cc"), "-std=c11", "-O2", "-o", binary, SOURCE, *flags],
                   check=True, capture_output=True)
    return binary


def mounted(point):
    with open("/proc/self/mounts") as f:
        return any(line.split()[1] == point for line in f)


class latencyMount:
    """`source` mounted read-only through `binary` at a new directory under `parent`, with
    `delay_us` of sleep in each metadata call, for a `with` block that gets the mount point.
    Every user may read it (as root mounts it), under the source's permission bits."""

    def __init__(self, binary, source, parent, delay_us=100):
        self.binary, self.source, self.parent, self.delay_us = binary, source, parent, delay_us
        self.point = None
        self.process = None

    def __enter__(self):
        self.point = tempfile.mkdtemp(prefix="latency-", dir=self.parent)
        os.chmod(self.point, 0o755)
        self.log = tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            [self.binary, self.source, self.point, "-f", f"--delay-us={self.delay_us}",
             *(["-o", "allow_other"] if os.geteuid() == 0 else [])],
            stdout=self.log, stderr=self.log)
        try:
            deadline = time.monotonic() + 30
            while not mounted(self.point):
                if self.process.poll() is not None or time.monotonic() > deadline:
                    self.log.seek(0)
                    raise RuntimeError(f"latencyfs did not mount {self.point}: "
                                       f"{self.log.read().decode(errors='replace')}")
                time.sleep(0.02)
        except BaseException:
            self.__exit__()
            raise
        return self.point

    def __exit__(self, *exc):
        if mounted(self.point):
            if subprocess.run(["fusermount3", "-u", self.point]).returncode != 0:
                subprocess.run(["fusermount3", "-u", "-z", self.point])
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()
        if not mounted(self.point):
            os.rmdir(self.point)
