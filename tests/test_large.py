"""Sizes and counts beyond 32 bits: they must hold on a 32-bit build too."""

import os
import pathlib
import shutil
import tempfile

import pytest

import libpelmor as lp

GIB = 1 << 30


def sparse(path, size, newline_at=None):
    with open(path, "wb") as f:
        f.truncate(size)
        if newline_at is not None:
            f.seek(newline_at)
            f.write(b"\n")
    return path


def test_sizes_past_4_gib(tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    sparse(root / "five", 5 * GIB + 3)
    sparse(root / "three", 3 * GIB)
    sparse(root / "small", 10)
    assert lp.populate_data(str(root)) == 0
    assert lp.search_file("five") == 5 * GIB + 3
    assert lp.get_total_bytes() == 8 * GIB + 13
    assert lp.max_file() == 5 * GIB + 3
    lp.sort_file_on_byte()
    assert [lp.get_file_size(i) for i in range(3)] == [10, 3 * GIB, 5 * GIB + 3]


def test_total_past_64_bits_is_exact(tmp_path):
    """Two files of 2**63 - 1 bytes and one of 10 used to give a total of 8."""
    sizes = [2**63 - 1, 2**63 - 1, 10]
    # ext4 stops at 16 TiB a file; tmpfs takes any size up to 2**63 - 1.
    for base in (tmp_path, pathlib.Path("/dev/shm")):
        if not base.is_dir():
            continue
        root = pathlib.Path(tempfile.mkdtemp(dir=base))
        try:
            for i, size in enumerate(sizes):
                sparse(root / f"f{i}", size)
            break
        except OSError:
            shutil.rmtree(root)
    else:
        pytest.skip("no file system here takes files that large")
    try:
        assert lp.populate_data(str(root)) == 0
        assert lp.get_total_bytes() == 2**64 + 8
        assert lp.max_file() == 2**63 - 1
    finally:
        shutil.rmtree(root)


def test_line_count_past_4_gib(tmp_path):
    path = sparse(tmp_path / "big", 4 * GIB + (1 << 20), newline_at=4 * GIB + 5)
    try:
        assert lp.line_count(str(path)) == 2
    finally:
        os.unlink(path)
