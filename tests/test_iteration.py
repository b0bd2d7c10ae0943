"""Lazy iterators and the mutation counter: an iterator yields what the
collection held when it was made and fails once the collection has changed."""

import collections
import gc
import random
import sys
import weakref

import pytest

from support import CHANGED, Obj, failing_after, filled


def test_iteration_yields_every_key_once(map_class):
    m = filled(map_class, 500)
    assert sorted(m) == list(range(500))


def test_iterator_is_its_own_iterator(collection_class):
    it = iter(collection_class())
    assert iter(it) is it


def test_map_iterator_class_is_the_key_iterator(map_class):
    m = filled(map_class)
    assert type(iter(m)).__name__.endswith("KeyIter")


def test_empty_collections_are_exhausted_at_once(collection_class):
    it = iter(collection_class())
    with pytest.raises(StopIteration):
        next(it)
    with pytest.raises(StopIteration):
        next(it)


def test_iteration_order_is_stable_without_changes(map_class):
    m = filled(map_class, 100)
    assert list(m) == list(m)


def mutate_existing(m):
    m[3] = m[3]


def mutate_new(m):
    m["new"] = 1


def mutate_delete(m):
    del m[3]


def mutate_delete_and_readd(m):
    del m[3]
    m[3] = 30


@pytest.mark.parametrize("mutate", [mutate_existing, mutate_new, mutate_delete, mutate_delete_and_readd])
def test_every_change_invalidates_iterators(map_class, mutate):
    m = filled(map_class)
    it = iter(m)
    next(it)
    mutate(m)
    for _ in range(2):  # and keeps failing
        with pytest.raises(RuntimeError, match=CHANGED):
            next(it)


def noop_failed_delete(m):
    with pytest.raises(KeyError):
        del m["absent"]


def noop_failed_assignment(m):
    with pytest.raises(TypeError):
        m[[]] = 1


def noop_reads(m):
    assert m[3] == 30 and 3 in m and len(m) == 10 and m.capacity >= 10
    list(m)
    m.keys(), m.values(), m.items()


@pytest.mark.parametrize("action", [noop_failed_delete, noop_failed_assignment, noop_reads])
def test_reads_and_failed_changes_keep_iterators_valid(map_class, action):
    m = filled(map_class)
    it = iter(m)
    action(m)
    assert sorted(it) == list(range(10))


def test_exhausted_iterator_fails_after_a_change(map_class):
    m = filled(map_class, 3)
    it = iter(m)
    assert len(list(it)) == 3
    m["x"] = 1
    with pytest.raises(RuntimeError, match=CHANGED):
        next(it)


def test_deleting_the_key_just_yielded_fails_the_next_step(map_class):
    m = filled(map_class)
    it = iter(m)
    k = next(it)
    del m[k]
    with pytest.raises(RuntimeError, match=CHANGED):
        next(it)


def test_an_iterator_holds_no_entry_of_its_own(map_class):
    m = map_class()
    key = Obj(1)
    m[key] = "v"
    it = iter(m)
    alive = weakref.ref(key)
    del m[key], key
    assert alive() is None  # the iterator reads the table; it copied nothing
    with pytest.raises(RuntimeError, match=CHANGED):
        next(it)


def test_yielded_objects_leave_the_snapshot(map_class):
    m = map_class()
    m[Obj(1)] = "v"
    it = iter(m)
    key = next(it)
    alive = weakref.ref(key)
    del m[key], key
    assert alive() is None  # the iterator no longer holds what it yielded
    with pytest.raises(RuntimeError):
        next(it)


def test_pairs_the_caller_keeps_are_never_refilled(map_class):
    m = map_class((i, str(i)) for i in range(50))
    kept = []
    for n, pair in enumerate(m.items()):
        assert pair == (pair[0], str(pair[0]))
        if n % 2:
            kept.append(pair)  # every other pair stays with the caller; the rest are let go
    assert len({id(pair) for pair in kept}) == len(kept) == 25
    assert all(pair == (pair[0], str(pair[0])) for pair in kept)
    assert sorted(k for k, v in m.items()) == list(range(50))


def test_iterator_holds_its_collection(collection_class):
    c = collection_class()
    before = sys.getrefcount(c)
    it = iter(c)
    assert sys.getrefcount(c) == before + 1
    del it
    assert sys.getrefcount(c) == before


def test_cycles_through_an_iterator_snapshot_are_collected(map_class):
    m = map_class()
    key = Obj(1)
    m[key] = 1
    key.iterator = iter(m)  # key -> iterator -> m -> key
    del m[key]  # the map no longer holds the key: nothing may keep it alive
    alive = weakref.ref(key)
    del key
    gc.collect()
    assert alive() is None
    assert len(m) == 0


# ---- Large collections: a lazy walk over many groups of slots -------------------

LARGE = 30_000


def large(collection_class):
    """A collection of LARGE random ints with some removals behind it, so
    that deleted slots lie between the live ones."""
    keys = random.Random(7).sample(range(1 << 60), LARGE + LARGE // 4)
    c = collection_class()
    if hasattr(c, "values"):
        for k in keys:
            c[k] = k
        for k in keys[LARGE:]:
            del c[k]
    else:
        c.update(keys)
        c.difference_update(keys[LARGE:])
    return c, keys[:LARGE]


def test_a_large_collection_yields_every_entry_once(collection_class):
    c, keys = large(collection_class)
    seen = list(c)
    assert len(seen) == LARGE
    assert collections.Counter(seen) == collections.Counter(keys)


def test_map_views_walk_a_large_map_in_one_order(map_class):
    m, _ = large(map_class)
    assert list(m.items()) == list(zip(m.keys(), m.values()))
    assert all(k == v for k, v in m.items())


MAP_CHANGES = {
    "assign new": lambda m, k: m.__setitem__(-1, 0),
    "assign existing": lambda m, k: m.__setitem__(k, "other"),
    "delete": lambda m, k: m.__delitem__(k),
    "pop": lambda m, k: m.pop(k),
    "popitem": lambda m, k: m.popitem(),
    "setdefault new": lambda m, k: m.setdefault(-1),
    "update": lambda m, k: m.update({k: "other"}),
    "in-place or": lambda m, k: m.__ior__([(-1, 0)]),
    "clear": lambda m, k: m.clear(),
}

SET_CHANGES = {
    "add": lambda s, k: s.add(-1),
    "discard": lambda s, k: s.discard(k),
    "remove": lambda s, k: s.remove(k),
    "pop": lambda s, k: s.pop(),
    "update": lambda s, k: s.update([-1]),
    "difference_update": lambda s, k: s.difference_update([k]),
    "intersection_update": lambda s, k: s.intersection_update([k]),
    "symmetric_difference_update": lambda s, k: s.symmetric_difference_update([k]),
    "clear": lambda s, k: s.clear(),
}


@pytest.mark.parametrize("change", MAP_CHANGES.values(), ids=MAP_CHANGES.keys())
def test_a_large_map_iterator_fails_after_each_change(map_class, change):
    m, keys = large(map_class)
    it = iter(m)
    for _ in range(LARGE // 2):
        next(it)
    change(m, keys[0])
    for _ in range(2):
        with pytest.raises(RuntimeError, match=CHANGED):
            next(it)


@pytest.mark.parametrize("change", SET_CHANGES.values(), ids=SET_CHANGES.keys())
def test_a_large_set_iterator_fails_after_each_change(set_class, change):
    s, keys = large(set_class)
    it = iter(s)
    for _ in range(LARGE // 2):
        next(it)
    change(s, keys[0])
    with pytest.raises(RuntimeError, match=CHANGED):
        next(it)


def exact_length_failing_at_once(length):
    """A list, whose length is exact, so that the receiver grows ahead of the
    load; its first item (a pair whose key is a list, or a list as an element)
    is unhashable, so the load fails before storing anything."""
    return [[[], 1]] * length


@pytest.mark.parametrize(
    "update",
    [lambda c, source: c.update(source), lambda c, source: c.__ior__(source)],
    ids=["update", "in-place or"],
)
def test_a_failed_update_that_grew_the_table_fails_live_iterators(collection_class, update):
    c, _ = large(collection_class)
    capacity = c.capacity
    it = iter(c)
    next(it)
    with pytest.raises(TypeError, match="unhashable"):
        update(c, exact_length_failing_at_once(100_000))
    assert c.capacity > capacity  # the slots were laid out anew
    with pytest.raises(RuntimeError, match=CHANGED):
        next(it)


def test_a_failed_update_that_stored_pairs_fails_live_iterators(map_class):
    m, keys = large(map_class)
    it = iter(m.items())
    next(it)
    with pytest.raises(ValueError, match="iteration failed"):
        m.update(failing_after([(keys[0], "replaced")]))  # replaces a value only
    assert m[keys[0]] == "replaced" and len(m) == LARGE
    with pytest.raises(RuntimeError, match=CHANGED):
        next(it)


def test_iterator_creation_and_steps_do_not_copy_the_collection(collection_class):
    c, _ = large(collection_class)
    iterators = [iter(c) for _ in range(1000)]
    firsts = {next(it) for it in iterators}
    assert len(firsts) == 1  # every one starts at the same first slot
    assert sys.getsizeof(iterators[0]) < 256


# ---- Draining from the front ------------------------------------------------------


def take_first(c):
    return c.popitem() if hasattr(c, "values") else c.pop()


def first_of_fresh_iteration(c):
    return next(iter(c.items())) if hasattr(c, "values") else next(iter(c))


def test_draining_takes_what_a_fresh_iterator_yields_first(collection_class):
    c, keys = large(collection_class)
    insert = c.__setitem__ if hasattr(c, "values") else lambda k, v: c.add(k)
    calls = 0
    while len(c):
        expected = first_of_fresh_iteration(c)
        assert take_first(c) == expected
        calls += 1
        if calls % 7 == 0 and calls < LARGE:  # insertions may land in front of the cursor
            insert(-calls, 0)
    with pytest.raises(KeyError):
        take_first(c)
