"""Reference counts: every stored key and value is held exactly once by its
table and released exactly once, on every path."""

import weakref

import pytest

from support import Obj, refcounts


def test_insert_replace_delete_and_drop_balance(map_class):
    keys = [Obj(i) for i in range(40)]
    values = [Obj(-i) for i in range(40)]
    others = [Obj(100 + i) for i in range(40)]
    duplicate_keys = [Obj(i) for i in range(40)]  # equal to `keys`, distinct objects
    watched = keys + values + others + duplicate_keys
    before = refcounts(watched)

    def exercise():  # its locals go away when it returns
        m = map_class()
        for k, v in zip(keys, values):
            m[k] = v
        for k, v in zip(duplicate_keys, others):
            m[k] = v  # replaces the value, keeps the first key object
        assert all(m[k] is v for k, v in zip(keys, others))
        for k in duplicate_keys[::2]:
            del m[k]  # deleting by an equal key releases the stored one
        for k in keys[::2]:
            with pytest.raises(KeyError):
                del m[k]
        list(iter(m))
        it = iter(m)
        next(it)
        return m

    m = exercise()
    assert refcounts(watched) != before  # the map holds what is left
    del m
    assert refcounts(watched) == before


def test_clearing_releases_everything(map_class):
    keys = [Obj(i) for i in range(100)]
    values = [Obj(-i) for i in range(100)]
    before = refcounts(keys + values)
    m = map_class()
    for i in range(100):
        m[keys[i]] = values[i]
    m.clear()
    assert refcounts(keys + values) == before
    assert len(m) == 0


def test_clearing_a_set_releases_everything(set_class):
    elements = [Obj(i) for i in range(100)]
    before = refcounts(elements)
    s = set_class()
    for i in range(100):
        s.add(elements[i])
    s.clear()
    assert refcounts(elements) == before


def test_values_die_with_their_collection(map_class):
    m = map_class()
    value = Obj(1)
    alive = weakref.ref(value)
    m["k"] = value
    del value
    assert alive() is not None
    del m
    assert alive() is None


def test_replaced_and_deleted_values_are_released_at_once(map_class):
    m = map_class()
    first, second = Obj(1), Obj(2)
    first_alive, second_alive = weakref.ref(first), weakref.ref(second)
    m["k"] = first
    m["k"] = second
    del first, second
    assert first_alive() is None and second_alive() is not None
    del m["k"]
    assert second_alive() is None


def test_failed_operations_take_no_reference(map_class):
    class Unhashable(Obj):
        __hash__ = None

    key, value = Obj(1), Obj(2)
    before = refcounts([key, value])
    m = map_class()
    with pytest.raises(TypeError):
        m[Unhashable(1)] = value
    try:
        m[key]
    except KeyError:
        pass
    assert refcounts([key, value]) == before
    assert len(m) == 0


def test_finalizer_of_a_released_value_may_use_the_map(map_class):
    m = map_class()
    seen = []

    class Finalized:
        def __del__(self):
            seen.append(len(m))
            m["from finalizer"] = 1

    m["k"] = Finalized()
    m["k"] = "replacement"
    assert seen == [1]
    assert m["from finalizer"] == 1
