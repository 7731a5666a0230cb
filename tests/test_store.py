"""The store's queries, lookups and sorts over a scanned tree."""

from decimal import Decimal
from fractions import Fraction

import pytest

import libpelmor as lp
from conftest import run_python


def test_fresh_store_is_empty():
    out = run_python(
        """
import libpelmor as lp
lp.sort_file_on_byte(); lp.sort_file_on_name()
print(lp.get_file_count(), lp.get_total_bytes(), lp.max_file(), lp.get_files(),
      lp.search_file("a"), lp.search_file(""), lp.search_file(None))
try:
    lp.get_file_name(0)
except IndexError:
    print("IndexError")
"""
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["0", "0", "-1", "[]", "-3", "-3", "-3", "IndexError"]


def test_all_empty_files_have_largest_zero(tree):
    assert lp.populate_data(tree({"a": b"", "b/c": b""})) == 0
    assert (lp.get_file_count(), lp.get_total_bytes(), lp.max_file()) == (2, 0, 0)


@pytest.mark.parametrize(
    "order",
    [
        ["B", "a-", "a/b", "a0"],  # upper case first; "/" before digits, after "-"
        ["Z", "z", "é", "€"],  # bytes are unsigned: UTF-8 lead bytes sort after ASCII
        ["ab", "ab.c", "abc"],  # a prefix sorts first
    ],
)
def test_name_sort_is_unsigned_byte_order(tree, order):
    assert lp.populate_data(tree({n: b"x" for n in reversed(order)})) == 0
    lp.sort_file_on_name()
    assert lp.get_files() == order
    assert lp.get_file_name(0) == order[0]


def test_size_sort_keeps_every_record(tree):
    sizes = {"a": 5, "b": 0, "c": 5, "d": 9, "e/f": 1, "e/g": 5}
    assert lp.populate_data(tree({n: b"x" * s for n, s in sizes.items()})) == 0
    lp.sort_file_on_byte()
    got = [(lp.get_file_name(i), lp.get_file_size(i)) for i in range(lp.get_file_count())]
    assert [s for _, s in got] == sorted(sizes.values())
    assert sorted(got) == sorted(sizes.items())
    assert lp.max_file() == lp.get_file_size(lp.get_file_count() - 1) == 9
    assert lp.get_total_bytes() == sum(sizes.values())


def test_lookup_is_exact_and_survives_sorts(tree):
    assert lp.populate_data(tree({"docs/a.txt": b"abc", "a.txt": b"a", "B.txt": b"bb"})) == 0
    queries = ["docs/a.txt", "a.txt", "A.txt", "b.txt", "B.txt", "docs", "docs/", "/a.txt", "", None]
    before = [lp.search_file(q) for q in queries]
    assert before == [3, 1, -3, -3, 2, -3, -3, -3, -3, -3]
    for sort in (lp.sort_file_on_name, lp.sort_file_on_byte):
        sort()
        assert [lp.search_file(q) for q in queries] == before
    assert lp.search_file(b"docs/a.txt") == lp.search_file(bytearray(b"docs/a.txt")) == 3
    assert lp.search_file("a.txt\0") == lp.search_file(b"docs/a.txt\0junk") == -3


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        if isinstance(self.value, Exception):
            raise self.value
        return self.value


class OnlyInt:
    """Converts with int() but is not an index."""

    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


@pytest.mark.parametrize(
    "index, outcome",
    [
        (0, "ok"),
        (2, "ok"),
        (True, "ok"),
        (Index(1), "ok"),
        (3, IndexError),
        (-1, IndexError),
        (2**31 - 1, IndexError),
        (-(2**31), IndexError),
        (2**31, TypeError),
        (-(2**31) - 1, TypeError),
        (1.0, TypeError),
        ("1", TypeError),
        (None, TypeError),
        # Loose conversions that sequence indexing refuses: they used to give index 1.
        (Decimal("1.9"), TypeError),
        (Fraction(5, 3), TypeError),
        (OnlyInt(1), TypeError),
        # What __index__ raises passes through, as for list[...]; it used to become TypeError.
        (Index(KeyError("k")), KeyError),
    ],
)
def test_index_bounds(tree, index, outcome):
    assert lp.populate_data(tree({"a": b"1", "b": b"22", "c": b"333"})) == 0
    names = lp.get_files()
    for fn in (lp.get_file_name, lp.get_file_size):
        if outcome == "ok":
            fn(index)
        else:
            with pytest.raises(outcome):
                fn(index)
    assert lp.get_files() == names  # an out-of-range read changes nothing


def test_get_files_is_a_snapshot(tree):
    assert lp.populate_data(tree({"b": b"1", "a": b"22"})) == 0
    lp.sort_file_on_byte()
    snapshot = lp.get_files()
    lp.sort_file_on_name()
    assert snapshot == ["b", "a"]
    assert lp.get_files() == ["a", "b"]


def test_exit_after_arena_destroyed_regression(tree):
    """The store's names used to be released into an arena already destroyed at exit."""
    root = tree({"long-name-that-is-not-inline-" * 3 + str(i): b"x" for i in range(50)})
    out = run_python(f"import libpelmor; print(libpelmor.populate_data({root!r}))")
    assert (out.returncode, out.stdout, out.stderr) == (0, "0\n", "")
