"""The cluster engine's ledger: every part counts once, whatever order its workers' messages come
in, whatever copies of it ran, and whichever workers died."""

import pytest

from pelmor._cluster import Ledger
from pelmor._part import Part
from pelmor._summary import EMPTY

ROOT, A, B = Part(b"", ()), Part(b"a", (0,)), Part(b"b", (1,))


def summary(files):
    return EMPTY._replace(file_count=files)


def done(name, files, *more):
    return ("done", name, summary(files), list(more))


@pytest.mark.parametrize("messages, counted", [
    ([done("r", 1, ("a", A), ("b", B)), done("a", 2), done("b", 3)], [1, 2, 3]),
    # a part handed back may end before the outcome that handed it back is in
    ([done("b", 3), done("a", 2), done("r", 1, ("a", A), ("b", B))], [1, 2, 3]),
    # the takings of parts are only for the dead: they count nothing
    ([("take", "a", "w1"), done("r", 1, ("a", A)), ("take", "r", "w2"), done("a", 2)], [1, 2]),
], ids=["in-order", "children-first", "takes"])
def test_each_part_counts_once(messages, counted):
    ledger = Ledger(3)
    ledger.add("r", ROOT)
    for message in messages:
        assert ledger.handle(message) is None
    assert [s.file_count for _, s in ledger.done] == counted and not ledger.open


def test_the_first_copy_to_end_counts_and_the_others_are_dropped_with_what_they_hand_back():
    ledger = Ledger(3)
    ledger.add("r", ROOT)
    ledger.handle(("take", "r", "w1"))
    [(copy, part)] = ledger.lost({"w1"})
    assert part == ROOT and copy != "r"
    ledger.handle(done(copy, 1, ("a2", A)))  # the copy ends first
    ledger.handle(done("r", 1, ("a1", A)))  # the first was still running after all
    ledger.handle(done("a1", 5))  # handed back by the dropped one: never counted
    assert ledger.open == {"a2": A}
    ledger.handle(done("a2", 2))
    assert [s.file_count for _, s in ledger.done] == [1, 2] and not ledger.open


def test_parts_on_dead_workers_go_back_until_they_have_killed_too_many():
    ledger = Ledger(1)
    ledger.add("r", ROOT)
    ledger.handle(done("r", 1, ("a", A), ("b", B)))
    ledger.handle(("take", "a", "w1"))
    ledger.handle(("take", "b", "w2"))
    [(copy, part)] = ledger.lost({"w1"})
    assert part == A
    ledger.handle(("take", copy, "w3"))
    assert ledger.lost({"w3"}) == []  # its second death: given up
    assert ledger.done[-1] == (A, EMPTY._replace(failures=[("a", -4)]))
    assert ledger.open == {"b": B} and ledger.unheld() == []  # b is still held by w2
    ledger.handle(done("b", 3))
    assert not ledger.open


def test_parts_nobody_holds_are_copied_and_errors_are_handed_up():
    ledger = Ledger(3)
    ledger.add("r", ROOT)
    ledger.handle(done("r", 1, ("a", A)))
    [(copy, part)] = ledger.unheld()
    assert part == A
    error = ValueError("bad")
    assert ledger.handle(("error", copy, error)) is error
