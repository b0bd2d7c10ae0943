"""sys.getsizeof and __sizeof__: a collection counts its object and the
storage its table owns (not the keys, values or elements), so the size grows
with the table; an iterator counts its snapshot."""

import sys

import pytest

from conftest import MAP_CLASSES

POINTER = 8 if sys.maxsize > 2**32 else 4


def fill(collection, n):
    if isinstance(collection, MAP_CLASSES):
        collection.update((i, i) for i in range(n))
    else:
        collection.update(range(n))


def test_an_empty_collection_is_its_object_alone(collection_class):
    assert collection_class().__sizeof__() == collection_class.__basicsize__


def test_size_grows_with_the_contents(collection_class):
    collection = collection_class()
    sizes = []
    # Each step outgrows the table of the one before, for both engines.
    for n in (0, 1, 200, 2000, 20000):
        fill(collection, n)
        sizes.append(sys.getsizeof(collection))
    assert sizes == sorted(set(sizes)), sizes


@pytest.mark.parametrize("capacity", [100, 5000])
def test_reserved_storage_counts_before_any_insertion(collection_class, capacity):
    # Every entry slot holds at least the key pointer (and the value pointer
    # of a map), whether or not it is occupied yet.
    per_entry = POINTER * (2 if collection_class in MAP_CLASSES else 1)
    collection = collection_class.with_options(capacity)
    assert collection.__sizeof__() >= collection_class.__basicsize__ + capacity * per_entry


def test_clear_keeps_the_storage_and_its_size(collection_class):
    collection = collection_class()
    fill(collection, 500)
    before = sys.getsizeof(collection)
    collection.clear()
    assert sys.getsizeof(collection) == before


def test_an_iterator_copies_nothing_of_its_collection(collection_class):
    collection = collection_class()
    fill(collection, 1000)
    iterator = iter(collection)
    assert iterator.__sizeof__() == type(iterator).__basicsize__
    assert iter(collection_class()).__sizeof__() == iterator.__sizeof__()
