"""The cluster engine's ledger: every part counts once, whatever order its workers' messages come
in, whatever copies of it ran, and whichever worker processes died."""

import pytest

from pelmor._cluster import Ledger
from pelmor._part import Part
from pelmor._summary import EMPTY

ROOT, A, B = Part(b"", ()), Part(b"a", (0,)), Part(b"b", (1,))
W1, W2, W3 = (("loop-1", (1.0, "x")), ("loop-2", (1.0, "y")), ("loop-3", (1.0, "z")))
W1_AGAIN = ("loop-1", (2.0, "w"))  # loop-1's task run again, after its process died


def summary(files):
    return EMPTY._replace(file_count=files)


def done(name, files, *more):
    return ("done", name, summary(files), list(more))


def counted(ledger):
    return [s.file_count for _, s in ledger.done]


@pytest.mark.parametrize("messages, files", [
    ([done("r", 1, ("a", A), ("b", B)), done("a", 2), done("b", 3)], [1, 2, 3]),
    # a part handed back may end before the outcome that handed it back is in
    ([done("b", 3), done("a", 2), done("r", 1, ("a", A), ("b", B))], [1, 2, 3]),
    # starts and takings count nothing
    ([("start", "", W1), ("take", "a", W1), done("r", 1, ("a", A)), ("take", "r", W2),
      done("a", 2)], [1, 2]),
], ids=["in-order", "children-first", "takes"])
def test_each_part_counts_once(messages, files):
    ledger = Ledger(3)
    ledger.add("r", ROOT)
    for message in messages:
        assert ledger.handle(message) is None
    assert counted(ledger) == files and not ledger.open and not ledger.again


def test_an_error_that_comes_before_its_parts_outcome_is_raised():
    """A part handed back fails on its worker before the outcome that handed it back is in:
    its exception is kept, and raised once the part is known (it was dropped)."""
    ledger = Ledger(3)
    ledger.add("r", ROOT)
    error = ValueError("b failed")
    assert ledger.handle(("error", "b", error, "its traceback")) is None
    assert ledger.handle(done("r", 1, ("a", A), ("b", B))) is error


def test_the_first_copy_to_end_counts_and_the_others_are_dropped_with_what_they_hand_back():
    ledger = Ledger(3)
    ledger.add("r", ROOT)
    ledger.handle(("take", "r", W1))
    ledger.lost(lambda loop: loop == W1)
    [(copy, part)] = ledger.again
    assert part == ROOT and copy != "r"
    ledger.handle(done(copy, 1, ("a2", A)))  # the copy ends first
    ledger.handle(done("r", 1, ("a1", A)))  # the first was still running after all
    ledger.handle(done("a1", 5))  # handed back by the dropped one: never counted
    assert ledger.open == {"a2": A}
    ledger.handle(done("a2", 2))
    assert counted(ledger) == [1, 2] and not ledger.open


@pytest.mark.parametrize("second_death", ["stopped", "ran-again"])
def test_parts_of_dead_processes_go_back_until_they_have_killed_too_many(second_death):
    """A process is known dead when its loop's task stopped or its worker went, or when the
    task runs again (a worker restarted at the same address)."""
    ledger = Ledger(1)
    ledger.add("r", ROOT)
    ledger.handle(done("r", 1, ("a", A), ("b", B)))
    ledger.handle(("take", "a", W1))
    ledger.handle(("take", "b", W2))
    ledger.lost(lambda loop: loop == W1)
    [(copy, part)] = ledger.again
    assert part == A
    ledger.again.clear()
    if second_death == "stopped":
        ledger.handle(("take", copy, W3))
        ledger.lost(lambda loop: loop == W3)
    else:
        ledger.handle(("take", copy, W1_AGAIN))
        ledger.handle(("start", "", ("loop-1", (3.0, "v"))))
    assert ledger.again == []  # its second death: given up
    assert ledger.done[-1] == (A, EMPTY._replace(failures=[("a", -4)]))
    ledger.unheld()
    assert ledger.open == {"b": B} and ledger.again == []  # b is still held by W2
    ledger.handle(done("b", 3))
    assert not ledger.open


def test_a_run_given_up_names_every_subtree_it_held():
    """A run of subtrees whose processes died too often: each of them is named with -4 (only
    its first was), so that none is missing from the totals unnamed."""
    run = Part(b"d", (0, 2), (b"x", b"y", b"z"))
    ledger = Ledger(0)
    ledger.add("r", ROOT)
    ledger.handle(done("r", 1, ("run", run)))
    ledger.handle(("take", "run", W1))
    ledger.lost(lambda loop: loop == W1)
    assert ledger.again == [] and not ledger.open
    assert ledger.done[-1] == (run, EMPTY._replace(failures=[("d/x", -4), ("d/y", -4),
                                                             ("d/z", -4)]))


def test_a_part_whose_loop_falls_silent_is_copied_once_each_stall():
    ledger = Ledger(3)
    ledger.add("r", ROOT)
    ledger.handle(done("r", 1, ("a", A), ("b", B)), now=0.0)
    ledger.handle(("take", "a", W1), now=0.0)
    ledger.handle(("take", "b", W2), now=0.0)
    for t in (1.0, 2.0, 3.0):
        ledger.handle(("alive", "a", W1), now=t)  # a's loop goes on; b's has stopped
    ledger.stalled(now=3.5, after=3.0)
    [(copy, part)] = ledger.again
    assert part == B
    ledger.stalled(now=4.0, after=3.0)
    assert len(ledger.again) == 1  # not again before another stall
    ledger.handle(done(copy, 3), now=4.5)  # the copy ends first and counts
    ledger.handle(done("b", 9), now=5.0)  # the stalled one ends after all: dropped
    ledger.handle(done("a", 2), now=5.0)
    assert counted(ledger) == [1, 3, 2] and not ledger.open


def test_a_taking_from_a_run_that_died_since_leaves_the_part_to_be_copied():
    ledger = Ledger(3)
    ledger.add("r", ROOT)
    ledger.handle(("start", "", W1_AGAIN))
    ledger.handle(("take", "r", W1))  # sent by the run before, which died
    ledger.unheld()
    [(copy, part)] = ledger.again
    assert part == ROOT
    error = ValueError("bad")
    assert ledger.handle(("error", copy, error, "Traceback: on the worker")) is error
    assert str(error.__cause__).strip() == "Traceback: on the worker"
