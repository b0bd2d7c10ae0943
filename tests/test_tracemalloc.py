"""tracemalloc sees the collections' table storage, which comes from outside
Python's allocators: the traced size of a collection is what sys.getsizeof
reports, the memory is attributed to the line that grew the table, and it
is untraced again when the table is freed or replaced."""

import gc
import inspect
import sys
import tracemalloc

import pytest

from conftest import MAP_CLASSES

# Made before tracing starts, so that the keys are not among what is traced.
KEYS = list(range(10**5))


@pytest.fixture
def tracing():
    # Garbage left by earlier tests is collected first: its finalisers
    # would otherwise allocate under tracing when a test collects its own.
    gc.collect()
    tracemalloc.start()
    try:
        yield
    finally:
        tracemalloc.stop()


def grow(collection, keys):
    # Grows the table from empty, one key at a time: every block but the
    # last is freed again on the way.
    if type(collection) in MAP_CLASSES:
        for key in keys:
            collection[key] = None
    else:
        for key in keys:
            collection.add(key)


def traced():
    return tracemalloc.get_traced_memory()[0]


def test_the_traced_size_of_a_collection_is_its_getsizeof(collection_class, tracing):
    before = traced()
    collection = collection_class()
    grow(collection, KEYS)
    size = sys.getsizeof(collection)
    assert size > 10**6
    assert abs((traced() - before) - size) <= 0.1 * size


def test_the_memory_is_attributed_to_the_line_that_grew_the_table(collection_class, tracing):
    collection = collection_class()
    grow(collection, KEYS)
    statistics = tracemalloc.take_snapshot().statistics("lineno")
    largest = max(statistics, key=lambda statistic: statistic.size)
    frame = largest.traceback[0]
    assert largest.size >= 0.9 * sys.getsizeof(collection)
    lines, first = inspect.getsourcelines(grow)
    growing = "collection[key] = None" if collection_class in MAP_CLASSES else "collection.add(key)"
    (line,) = [first + i for i, text in enumerate(lines) if growing in text]
    assert (frame.filename, frame.lineno) == (__file__, line)


class Node:
    owner = None


@pytest.mark.parametrize("release", ["deleted", "replaced by an empty copy", "collected in a cycle"])
def test_freed_storage_is_no_longer_traced(collection_class, tracing, release):
    before = traced()
    collection = collection_class()
    grow(collection, KEYS[:20_000])
    assert traced() - before > 10**5
    if release == "deleted":
        del collection
    elif release == "replaced by an empty copy":
        collection.clear()
        collection = collection.copy()
        assert len(collection) == 0
    else:
        if type(collection) in MAP_CLASSES:
            collection["self"] = collection
        else:
            node = Node()
            node.owner = collection
            collection.add(node)
            del node
        del collection
        gc.collect()
    assert traced() - before < 10_000
