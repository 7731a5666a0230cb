"""The walk over a file system whose every call waits, as a network file system's do: the crew
grows past one thread a CPU to keep calls in flight, and what it finds is still exactly the
serial walk's, whatever the CPUs and limits on threads."""

import os
import resource

import pytest

import libpelmor as lp
import pelmor
from conftest import run_unprivileged


def records():
    names = lp.get_files()
    return names, [lp.get_file_size(i) for i in range(len(names))]


@pytest.mark.parametrize("cpus", [1, "all"], indirect=True)
def test_slow_walk_is_the_direct_walk_record_by_record(latency_tree, cpus):
    source, mount = latency_tree
    assert lp.populate_data(source) == 0
    direct = records()
    assert lp.populate_data(mount) == 0
    assert records() == direct
    assert lp.get_file_count() == 4500

    def summary(s):
        return (s.file_count, s.total_bytes, s.largest, dict(s.by_top), s.histogram,
                [d[1:] for d in s.directories], s.failures)

    assert summary(pelmor.survey(mount, depth=3)) == summary(pelmor.survey(source, depth=3))


def test_slow_walk_under_a_thread_limit_goes_on_with_fewer(latency_tree):
    """The system refuses threads past a few (RLIMIT_NPROC, which binds an unprivileged user):
    the walk goes on with those it has, and misses nothing."""
    source, mount = latency_tree
    assert lp.populate_data(source) == 0
    direct = records()

    def walk():
        resource.setrlimit(resource.RLIMIT_NPROC, (4, 4))
        status = lp.populate_data(mount)
        return status, records() == direct

    assert run_unprivileged(walk) == [0, True]
