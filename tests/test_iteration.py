"""Snapshot iterators and the mutation counter: an iterator yields what the
collection held when it was made and fails once the collection has changed."""

import gc
import sys
import weakref

import pytest

from support import CHANGED, Obj, filled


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


def test_snapshot_keeps_its_objects_alive(map_class):
    m = map_class()
    key = Obj(1)
    m[key] = "v"
    it = iter(m)
    alive = weakref.ref(key)
    del m[key], key
    assert alive() is not None  # still held by the iterator's snapshot
    del it
    assert alive() is None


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
    key.iterator = iter(m)  # key -> iterator -> snapshot -> key
    del m[key]  # the map itself is not part of the cycle any more
    alive = weakref.ref(key)
    del key
    gc.collect()
    assert alive() is None
    assert len(m) == 0
