"""pickle, copy.copy and copy.deepcopy of the four collections: a pickle of
every class and protocol loads in another process, keeps the class and
reserve exponent, is sized for its contents, and holds nothing but the class
and plain objects; pickles of the first format still load; copies share or
copy contents as each module promises, a collection that contains itself
included; views and iterators refuse with TypeError."""

import copy
import pickle
import pathlib
import pickletools
import subprocess
import sys

import pytest

import korvane
from conftest import ALL_CLASSES, MAP_CLASSES, SET_CLASSES

PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)

# Keys of several kinds, including the two that a map stores by value rather
# than by identity alone (large ints, strings) and a tuple.
KEYS = [0, -1, 2**70, "a", "", (1, "b"), None, 3.5, frozenset({1})]


def contents(cls):
    """A collection of `cls` built with a non-default reserve and capacity,
    and the dict or set it must equal."""
    collection = cls.with_options(300, 5)
    expected = {k: [k] for k in KEYS} if cls in MAP_CLASSES else set(KEYS)
    collection.update(expected)
    return collection, expected


# The loading side: another interpreter, so nothing of this process (table
# seeds, the hashing key, slot positions) can leak into the result.
LOADER = """
import pickle, sys
cases = pickle.load(sys.stdin.buffer)
for name, protocol, data, expected, exponent, capacity in cases:
    loaded = pickle.loads(data)
    assert type(loaded).__name__ == name and type(loaded).__module__ == "korvane", (name, protocol)
    plain = dict(loaded) if isinstance(expected, dict) else set(loaded)
    assert plain == expected, (name, protocol, plain)
    assert loaded.reserve_exponent == exponent, (name, protocol)
    assert loaded.capacity == capacity, (name, protocol)
print(len(cases))
"""


def test_every_class_and_protocol_loads_in_another_process():
    cases = []
    for cls in ALL_CLASSES:
        collection, expected = contents(cls)
        for protocol in PROTOCOLS:
            data = pickle.dumps(collection, protocol)
            # Sized for its contents, not for the 300 entries the original
            # was made for.
            capacity = cls.with_options(len(expected), 5).capacity
            cases.append((cls.__name__, protocol, data, expected, 5, capacity))
    result = subprocess.run(
        [sys.executable, "-c", LOADER], input=pickle.dumps(cases), capture_output=True, check=True
    )
    assert result.stdout.decode().strip() == str(len(ALL_CLASSES) * len(PROTOCOLS))


def _globals(data):
    """The (module, name) pairs a pickle looks up, for every opcode form."""
    found, strings = [], []
    for opcode, arg, _ in pickletools.genops(data):
        if opcode.name == "GLOBAL":
            found.append(tuple(arg.split(" ")))
        elif opcode.name == "STACK_GLOBAL":
            found.append((strings[-2], strings[-1]))
        elif isinstance(arg, str):
            strings.append(arg)
    return set(found)


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_a_pickle_names_only_the_class_and_plain_objects(collection_class, protocol):
    # Contents that pickle without a global of their own (a frozenset would
    # name builtins.frozenset).
    collection = collection_class.with_options(100, 4)
    collection.__setstate__([(i, str(i)) for i in range(20)] if collection_class in MAP_CLASSES else range(20))
    names = _globals(pickle.dumps(collection, protocol))
    getattr_module = "__builtin__" if protocol < 3 else "builtins"
    assert names == {(getattr_module, "getattr"), ("korvane", collection_class.__name__)}


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_a_map_that_contains_itself_round_trips(map_class, protocol):
    m = map_class({1: "one"})
    m["self"] = m
    m["nested"] = [m, {"m": m}]
    loaded = pickle.loads(pickle.dumps(m, protocol))
    assert loaded["self"] is loaded
    assert loaded["nested"][0] is loaded and loaded["nested"][1]["m"] is loaded
    assert loaded[1] == "one" and len(loaded) == 3


class Node:
    """Hashable by identity and pointing back at the set that holds it."""

    def __init__(self, label):
        self.label = label
        self.owner = None


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_a_set_whose_element_refers_to_it_round_trips(set_class, protocol):
    s = set_class()
    node = Node("n")
    node.owner = s
    s.add(node)
    loaded = pickle.loads(pickle.dumps(s, protocol))
    (element,) = list(loaded)
    assert element.label == "n" and element.owner is loaded


def _shrunk(cls, held):
    """A collection of `cls` that once held `held` entries and now holds one."""
    collection = cls()
    for i in range(held):
        if cls in MAP_CLASSES:
            collection[i] = i
        else:
            collection.add(i)
    for i in range(1, held):
        if cls in MAP_CLASSES:
            del collection[i]
        else:
            collection.remove(i)
    return collection


@pytest.mark.parametrize("make", [
    pytest.param(lambda cls: cls.with_options(10**6), id="made for 10^6"),
    pytest.param(lambda cls: _shrunk(cls, 20_000), id="emptied from 20000"),
])
def test_a_pickle_is_sized_for_its_contents_not_its_capacity(collection_class, make):
    collection = make(collection_class)
    if collection_class in MAP_CLASSES:
        collection["last"] = None
    else:
        collection.add("last")
    loaded = pickle.loads(pickle.dumps(collection))
    small = collection_class.with_options(len(collection))
    small.update(collection)
    assert loaded == collection
    assert loaded.capacity == small.capacity < collection.capacity
    # The exact figure depends on where the seed puts the two entries.
    assert sys.getsizeof(loaded) < 2 * sys.getsizeof(small) < sys.getsizeof(collection) / 10


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_a_map_pickles_its_pairs_in_batches(map_class, protocol):
    # As a dict does: SETITEMS (SETITEM at protocol 0) straight into the new
    # map, with no tuple per pair and no list to hold them.
    def opcodes(n):
        m = map_class((i, -i) for i in range(n))
        return [op.name for op, _, _ in pickletools.genops(pickle.dumps(m, protocol))]

    few, many = opcodes(3), opcodes(2500)
    if protocol == 0:
        assert many.count("SETITEM") == 2500
    else:
        assert many.count("SETITEMS") == 3  # batches of 1000
    def tuples(ops):
        return sum(name.startswith("TUPLE") for name in ops)
    assert tuples(many) == tuples(few)
    assert not {"APPEND", "APPENDS", "BUILD"} & set(many)


class Grower:
    """A value whose pickling adds a key to the map that holds it."""

    def __init__(self, owner):
        self.owner = owner

    def __reduce__(self):
        self.owner[object()] = None
        return (int, ())


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_a_map_changed_while_pickled_fails_as_dict_does(map_class, protocol):
    for plain in (dict, map_class):
        m = plain({i: i for i in range(10)})
        m["grower"] = Grower(m)
        with pytest.raises(RuntimeError, match="changed size during iteration"):
            pickle.dumps(m, protocol)


def test_an_empty_collection_without_storage_round_trips(collection_class):
    empty = collection_class()
    loaded = pickle.loads(pickle.dumps(empty))
    assert len(loaded) == 0 and loaded.capacity == 0 and loaded.reserve_exponent == 3


# Pickles written by the format the collections used first, (with_options,
# (capacity, exponent), state list), kept as bytes: each class at protocols
# 0, 2 and 5, built as with_options(300, 5) holding KEYS (a map maps each key
# to [key] and holds itself under "self"). They must load for as long as
# the classes exist.
FIXTURES = pathlib.Path(__file__).parent / "fixtures"


@pytest.mark.parametrize("protocol", [0, 2, 5])
def test_a_pickle_of_the_first_format_still_loads(collection_class, protocol):
    data = (FIXTURES / f"{collection_class.__name__}-protocol{protocol}.pickle").read_bytes()
    loaded = pickle.loads(data)
    assert type(loaded) is collection_class and loaded.reserve_exponent == 5
    if collection_class in MAP_CLASSES:
        assert loaded.pop("self") is loaded
        assert dict(loaded) == {k: [k] for k in KEYS}
    else:
        assert set(loaded) == set(KEYS)


# ---- copy and deepcopy ----------------------------------------------------------

def test_copy_is_shallow_and_the_same_as_the_copy_method(collection_class):
    collection, _ = contents(collection_class)
    copied = copy.copy(collection)
    assert type(copied) is collection_class and copied is not collection
    assert copied == collection == collection.copy()
    assert copied.reserve_exponent == collection.copy().reserve_exponent == 3
    assert copied.capacity == collection.copy().capacity
    if collection_class in MAP_CLASSES:
        assert all(copied[k] is collection[k] for k in KEYS)
    # Independent tables: changing the copy leaves the original alone.
    copied.clear()
    assert len(collection) == len(KEYS)


def test_deepcopy_copies_values_through_the_memo(map_class):
    shared = ["shared"]
    m = map_class({"a": shared, "b": shared, "c": [1]})
    deep = copy.deepcopy(m)
    assert deep == m
    assert deep["a"] is not shared and deep["a"] is deep["b"]
    deep["a"].append(2)
    assert shared == ["shared"]


def test_deepcopy_copies_keys(map_class):
    key = Node("key")
    m = map_class({key: 1})
    (copied_key,) = list(copy.deepcopy(m))
    assert copied_key is not key and copied_key.label == "key"


def test_deepcopy_of_a_map_that_contains_itself(map_class):
    m = map_class()
    m[0] = m
    m[1] = [m]
    deep = copy.deepcopy(m)
    assert deep is not m
    assert deep[0] is deep and deep[1][0] is deep


def test_deepcopy_of_a_set_with_a_node_pointing_back(set_class):
    s = set_class()
    node = Node("n")
    node.owner = s
    s.add(node)
    deep = copy.deepcopy(s)
    (element,) = list(deep)
    assert element is not node and element.owner is deep


def test_deepcopy_inside_a_container(collection_class):
    collection, _ = contents(collection_class)
    holder = {"x": collection, "y": collection}
    deep = copy.deepcopy(holder)
    assert deep["x"] is deep["y"] and deep["x"] == collection and deep["x"] is not collection


# ---- What cannot be pickled ----------------------------------------------------

def _views_and_iterators(cls):
    collection, _ = contents(cls)
    if cls in SET_CLASSES:
        return [iter(collection)]
    return [collection.keys(), collection.values(), collection.items(), iter(collection),
            iter(collection.values()), iter(collection.items())]


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_views_and_iterators_refuse_pickling(collection_class, protocol):
    for obj in _views_and_iterators(collection_class):
        with pytest.raises(TypeError, match=f"cannot pickle '{type(obj).__module__}.{type(obj).__name__}' object"):
            pickle.dumps(obj, protocol)


@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy], ids=["copy", "deepcopy"])
def test_views_and_iterators_refuse_copying(collection_class, copier):
    for obj in _views_and_iterators(collection_class):
        with pytest.raises(TypeError, match="cannot pickle"):
            copier(obj)


# ---- __setstate__ -----------------------------------------------------------------

def test_setstate_stores_like_update_and_invalidates_iterators(collection_class):
    collection = collection_class()
    it = iter(collection)
    if collection_class in MAP_CLASSES:
        collection.__setstate__([(1, "x"), (2, "y")])
        assert dict(collection) == {1: "x", 2: "y"}
    else:
        collection.__setstate__([1, 2, 2])
        assert set(collection) == {1, 2}
    with pytest.raises(RuntimeError):
        next(it)


def test_setstate_refuses_a_bad_state(collection_class):
    with pytest.raises(TypeError):
        collection_class().__setstate__(5)
