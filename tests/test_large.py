"""Sizes and counts beyond 32 bits: they must hold on a 32-bit build too."""

import os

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


def test_line_count_past_4_gib(tmp_path):
    path = sparse(tmp_path / "big", 4 * GIB + (1 << 20), newline_at=4 * GIB + 5)
    try:
        assert lp.line_count(str(path)) == 2
    finally:
        os.unlink(path)
