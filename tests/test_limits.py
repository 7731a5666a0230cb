"""The store's limits, reached with few files in a test build that lowers them at compile time:
the most records a store holds, and the names per part of the name sort's first split (one, so
that a sort of 70,000 names splits them into more parts than 16-bit part numbers can tell)."""

import os
import subprocess
import sys

import pytest

from builders import remove_tree_later
from conftest import announce, run_python

MAX_RECORDS = 70_000
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture(scope="module")
def test_build(request, tmp_path_factory):
    """The directory of a build of the module with the limits lowered."""
    base = tmp_path_factory.mktemp("limits-build")
    announce(request, "building the module with its limits lowered (a minute or two) ...")
    target = base / "lib"
    build = subprocess.run(
        [sys.executable, "-m", "pip", "install", "-q", "--no-deps", "--target", str(target),
         f"--config-settings=build-dir={base / 'build'}",
         f"--config-settings=cmake.define.PELMOR_MAX_RECORDS={MAX_RECORDS}",
         "--config-settings=cmake.define.PELMOR_NAMES_PER_PART=1",
         ROOT],
        capture_output=True, text=True, timeout=900)
    assert build.returncode == 0, build.stdout + build.stderr
    yield str(target)
    remove_tree_later(base)


@pytest.fixture(scope="module")
def many_names(tmp_path_factory):
    """MAX_RECORDS empty files in names/, whose names sort unlike their walk order (file i is
    i % 97 bytes long), and 10 more in extra/."""
    base = tmp_path_factory.mktemp("many")
    for d in range(100):
        directory = base / "names" / f"{(d * 37) % 100:02d}"
        directory.mkdir(parents=True)
        fd = os.open(directory, os.O_RDONLY)
        try:
            for i in range(MAX_RECORDS // 100):
                file_fd = os.open(f"{(i * 7919) % 1000:03d}-{i}", os.O_WRONLY | os.O_CREAT, 0o644,
                                  dir_fd=fd)
                os.ftruncate(file_fd, (d + i) % 97)
                os.close(file_fd)
        finally:
            os.close(fd)
    (base / "extra").mkdir()
    for i in range(10):
        (base / "extra" / f"e{i}").write_bytes(b"")
    yield str(base)
    remove_tree_later(base)  # not left for every later session's clean-up to remove


def in_test_build(test_build, code):
    out = run_python(f"import sys; sys.path.insert(0, {test_build!r})\n{code}", timeout=300)
    assert out.returncode == 0, out.stderr
    return out.stdout


def test_walk_past_the_record_limit_keeps_the_first(test_build, many_names):
    out = in_test_build(test_build, f"""
import libpelmor as lp
print(lp.populate_data({many_names!r}), lp.get_file_count(), len(lp.get_files()))
last = lp.get_files()[-1]
print(lp.search_file(last) == lp.get_file_size({MAX_RECORDS - 1}))
try:
    lp.get_file_name({MAX_RECORDS})
except IndexError:
    print("IndexError")
""")
    assert out == f"-4 {MAX_RECORDS} {MAX_RECORDS}\nTrue\nIndexError\n"


def test_name_sort_with_more_parts_than_16_bits_number(test_build, many_names):
    """Part numbers kept in 16 bits wrapped: records were lost and others duplicated."""
    out = in_test_build(test_build, f"""
import os
import libpelmor as lp
assert lp.populate_data(os.path.join({many_names!r}, "names")) == 0
records = sorted((lp.get_file_name(i), lp.get_file_size(i)) for i in range(lp.get_file_count()))
lp.sort_file_on_name()
names = lp.get_files()
print(names == sorted(names, key=os.fsencode))
print(sorted(zip(names, map(lp.get_file_size, range(len(names))))) == records)
lp.sort_file_on_byte()
print([lp.get_file_size(i) for i in range(len(names))] == sorted(size for _, size in records))
""")
    assert out == "True\nTrue\nTrue\n"
