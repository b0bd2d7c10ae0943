"""The borrow flag on one thread: Python code that runs inside an operation
(hashing, equality) and comes back to the same collection is refused, and
every operation releases its borrow however it ends."""

import pytest

from support import BORROWED, MUTABLY


class Reentrant:
    """A key whose __hash__ or __eq__ runs `action` on the collection."""

    def __init__(self, action, on="hash"):
        self.action = action
        self.on = on

    def __hash__(self):
        if self.on == "hash":
            self.action()
        return 1

    def __eq__(self, other):
        if self.on == "eq":
            self.action()
        return self is other


def test_hash_reading_the_map_during_assignment(map_class):
    m = map_class()
    with pytest.raises(RuntimeError, match=MUTABLY):
        m[Reentrant(lambda: len(m))] = 1
    assert len(m) == 0


@pytest.mark.parametrize(
    "operation",
    [lambda m, k: m[k], lambda m, k: k in m],
    ids=["getitem", "contains"],
)
def test_hash_writing_the_map_during_a_read(map_class, operation):
    m = map_class()
    key = Reentrant(lambda: m.__setitem__("x", 1))
    with pytest.raises(RuntimeError, match=BORROWED):
        operation(m, key)
    assert "x" not in m


def test_hash_reading_the_map_during_a_read_is_fine(map_class):
    m = map_class()
    m[1] = "one"
    seen = []
    key = Reentrant(lambda: seen.append(len(m)))
    assert key not in m
    assert seen == [1]


def test_hash_iterating_the_map_during_deletion(map_class):
    m = map_class()
    m[1] = 1
    with pytest.raises(RuntimeError, match=MUTABLY):
        del m[Reentrant(lambda: iter(m))]


def test_iterator_step_inside_a_mutation(map_class):
    m = map_class()
    m[1] = 1
    it = iter(m)
    with pytest.raises(RuntimeError, match=MUTABLY):
        m[Reentrant(lambda: next(it))] = 2
    assert next(it) == 1  # the failed step did not advance the iterator


def test_conflicts_inside_equality_propagate(map_class):
    m = map_class()
    first = Reentrant(lambda: m.__setitem__("x", 1), on="eq")
    m[first] = "first"
    # Same hash, different object: equality runs and its RuntimeError ends
    # the assignment, which stores nothing.
    with pytest.raises(RuntimeError, match=BORROWED):
        m[Reentrant(lambda: None, on="eq")] = "second"
    assert list(m.items()) == [(first, "first")]


def test_reads_of_a_set_nest(set_class):
    s = set_class()
    seen = []
    assert Reentrant(lambda: seen.append((len(s), list(iter(s)), s.capacity))) not in s
    assert seen == [(0, [], 0)]


def test_collection_is_usable_after_every_refusal(map_class):
    m = map_class()
    for action in (lambda: len(m), lambda: iter(m), lambda: m.capacity):
        with pytest.raises(RuntimeError):
            m[Reentrant(action)] = 1
    m["ok"] = 1
    assert m["ok"] == 1 and len(m) == 1
