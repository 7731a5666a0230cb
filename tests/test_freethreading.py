"""Under a free-threaded CPython: importing the module keeps the GIL off, and threads calling it
all at once, truly in parallel, get whole answers."""

import os
import subprocess
import sys
import sysconfig
import time

import pytest

import libpelmor as lp
from conftest import run_threads
from builders import make_known

pytestmark = pytest.mark.skipif(not sysconfig.get_config_var("Py_GIL_DISABLED"),
                                reason="needs a free-threaded CPython (3.13t or later)")


def test_import_keeps_the_gil_off():
    env = {k: v for k, v in os.environ.items() if k != "PYTHON_GIL"}
    code = "import sys; before = sys._is_gil_enabled(); import libpelmor; print(before, sys._is_gil_enabled())"
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    # A module that does not declare it runs without the GIL turns it on, with a RuntimeWarning.
    assert (out.stdout, out.stderr) == ("False False\n", "")


@pytest.fixture(scope="module")
def trees(tmp_path_factory):
    """Two trees whose sizes all differ, so that each of their three orders (the walk's, by
    name, by size) is one list."""
    base = tmp_path_factory.mktemp("ft")
    small = {f"d{d:02d}/f{i:02d}": d * 40 + i for d in range(15) for i in range(40)}
    small["common"] = 5000
    large = {f"flat/x{i:04d}": 10000 + i for i in range(1000)}
    large.update({f"g{d}/é{i:03d}": 20000 + d * 100 + i for d in range(5) for i in range(100)})
    large["common"] = 6000
    made = []
    for name, sizes in (("small", small), ("large", large)):
        tree = make_known(base / name, sizes)
        assert lp.populate_data(tree.root) == 0
        tree.walk = lp.get_files()
        assert sorted(tree.walk) == sorted(sizes)
        made.append(tree)
    return made


@pytest.fixture(scope="module")
def line_files(tmp_path_factory):
    """{path: lines}: small files and one counted through a mapping."""
    base = tmp_path_factory.mktemp("ft-lines")
    contents = {"empty": b"", "one": b"x", "three": b"a\nb\nc", "crlf": b"a\r\nb\r\n",
                "big": b"0123456789abcde\n" * (1 << 18) + b"tail"}
    made = {}
    for name, data in contents.items():
        path = str(base / name)
        with open(path, "wb") as f:
            f.write(data)
        made[path] = data.count(b"\n") + (1 if data and not data.endswith(b"\n") else 0)
    return made


def test_threads_calling_at_once_get_whole_answers(trees, line_files):
    """Eight threads scan two trees, sort, query and count lines at once for a few seconds;
    every answer belongs to one whole store: one tree's names in one of its orders, its count,
    total and largest size."""
    small, large = trees
    by_count = {t.count: t for t in trees}
    orders = {tuple(order) for t in trees for order in (t.walk, t.by_name, t.by_size)}
    names_of_any = set(small.sizes) | set(large.sizes)
    sizes_of_any = set(small.sizes.values()) | set(large.sizes.values())
    only_small = "d07/f13"
    raw_lines = {os.fsencode(p): n for p, n in line_files.items()}
    stop = time.monotonic() + 3.0
    rounds = {}

    def until_done(name, step):
        def loop():
            n = 0
            while time.monotonic() < stop or n < 5:
                step(n)
                n += 1
            rounds[name] = n
        return loop

    def scan(first):
        def step(n):
            tree = trees[(first + n) % 2]
            assert lp.populate_data(tree.root) == 0
        return step

    def sort(first):
        def step(n):
            (lp.sort_file_on_name, lp.sort_file_on_byte)[(first + n) % 2]()
        return step

    def query(seed):
        def step(n):
            names = lp.get_files()
            tree = by_count.get(len(names))
            assert tree is not None, f"get_files gave {len(names)} names, not one tree's"
            assert tuple(names) in orders, "get_files gave names in none of a tree's orders"
            assert lp.get_file_count() in by_count
            assert lp.get_total_bytes() in (small.total, large.total)
            assert lp.max_file() in (small.largest, large.largest)
            assert lp.search_file("common") in (5000, 6000)
            assert lp.search_file(only_small) in (small.sizes[only_small], -3)
            assert lp.search_file("absent") == -3
            i = (seed * 7919 + n * 104729) % small.count  # valid in both trees
            assert lp.get_file_name(i) in names_of_any
            assert lp.get_file_size(i) in sizes_of_any
            j = small.count + (seed * 31 + n * 977) % (large.count - small.count)
            try:
                assert lp.get_file_name(j) in large.sizes
            except IndexError:
                pass  # the small tree is in
            try:
                assert lp.get_file_size(j) in large.sizes.values()
            except IndexError:
                pass
        return step

    def count_lines(n):
        for path, lines in line_files.items():
            assert lp.line_count(path) == lines, path
        for path, lines in raw_lines.items():
            assert lp.line_count(path) == lines, path

    workers = {"scan-0": scan(0), "scan-1": scan(1), "sort-0": sort(0), "sort-1": sort(1),
               "query-0": query(0), "query-1": query(1), "query-2": query(2), "lines": count_lines}
    assert lp.populate_data(small.root) == 0
    run_threads([until_done(name, step) for name, step in workers.items()])
    assert sorted(rounds) == sorted(workers)
    names = lp.get_files()
    assert tuple(names) in orders and lp.get_file_count() == len(names)
