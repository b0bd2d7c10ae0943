"""update(), the map constructors and the routine behind them: the four kinds
of source, keyword pairs, pre-sizing, the mutation counter, and what stays
stored when a source fails half-way."""

import collections

import pytest

import korvane

from support import CHANGED, CountingHash, KeysAndGetitem, contents, other_engine


class Pair:
    """A custom two-element sequence."""

    def __init__(self, key, value):
        self.items = (key, value)

    def __len__(self):
        return 2

    def __getitem__(self, index):
        return self.items[index]


# ---- Sources ------------------------------------------------------------------

SOURCES = [
    ("dict", lambda: {"a": 1, 2: "b"}, {"a": 1, 2: "b"}),
    ("ordered dict", lambda: collections.OrderedDict([("a", 1), (2, "b")]), {"a": 1, 2: "b"}),
    ("mapping without __len__", lambda: KeysAndGetitem({"a": 1, 2: "b"}), {"a": 1, 2: "b"}),
    ("list of pairs", lambda: [(1, 2), "ab", [3, 4]], {1: 2, "a": "b", 3: 4}),
    ("custom pairs", lambda: [Pair("k", "v")], {"k": "v"}),
    ("dict as a pair", lambda: [{0: "key", 1: "value"}], {"key": "value"}),
    ("generator of pairs", lambda: ((i, i * i) for i in range(4)), {0: 0, 1: 1, 2: 4, 3: 9}),
    ("items view", lambda: korvane.FunnelHashMap({"x": 1}).items(), {"x": 1}),
    ("same class", None, {"s": 1, 2: "t"}),
    ("other engine", None, {"s": 1, 2: "t"}),
]


def make_source(map_class, name, factory):
    if name == "same class":
        return map_class({"s": 1, 2: "t"})
    if name == "other engine":
        return other_engine(map_class)({"s": 1, 2: "t"})
    return factory()


@pytest.mark.parametrize("name, factory, expected", SOURCES, ids=[s[0] for s in SOURCES])
def test_update_from_every_kind_of_source(map_class, name, factory, expected):
    m = map_class({"old": 0})
    assert m.update(make_source(map_class, name, factory)) is None
    assert contents(m) == {"old": 0, **expected}


@pytest.mark.parametrize("name, factory, expected", SOURCES, ids=[s[0] for s in SOURCES])
def test_constructor_loads_every_kind_of_source(map_class, name, factory, expected):
    m = map_class(make_source(map_class, name, factory))
    assert contents(m) == expected


def test_dict_subclass_is_read_from_its_storage():
    class Sneaky(dict):
        def keys(self):
            raise AssertionError("keys() must not be called")

        def __iter__(self):
            raise AssertionError("__iter__ must not be called")

        def __getitem__(self, key):
            raise AssertionError("__getitem__ must not be called")

    for map_class in (korvane.ElasticHashMap, korvane.FunnelHashMap):
        assert contents(map_class(Sneaky(a=1, b=2))) == {"a": 1, "b": 2}


def test_same_class_source_reuses_stored_hashes_other_engine_does_not(map_class):
    keys = [CountingHash(i) for i in range(30)]
    source = map_class()
    foreign = other_engine(map_class)()
    for k in keys:
        source[k] = foreign[k] = k.n

    before = CountingHash.calls
    target = map_class()
    target.update(source)
    assert CountingHash.calls == before
    assert contents(target) == contents(source)

    target = map_class()
    target.update(foreign)  # the mapping branch: keys(), then hash and subscript
    assert CountingHash.calls >= before + len(keys)
    assert contents(target) == contents(source)


def test_existing_keys_take_the_new_value_and_keep_their_object(map_class):
    first, second = (1, "".join("k")), (1, "".join("k"))
    m = map_class({first: "old", "x": 1})
    m.update({second: "new"})
    assert m[first] == "new" and len(m) == 2
    assert [k for k in m if k == first][0] is first


# ---- Keyword pairs ------------------------------------------------------------

@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((), {"a": 1}, {"a": 1}),
        (({"a": 1},), {"a": 2}, {"a": 2}),
        (([("a", 1)],), {"b": 2}, {"a": 1, "b": 2}),
        ((), {"other": {"a": 1}}, {"a": 1}),
        ((), {"a": 1, "other": None}, {"a": 1}),
        ((None,), {}, {}),
        ((), {"capacity": 5}, {"capacity": 5}),
        ((), {"self": 1, "key": 2}, {"self": 1, "key": 2}),
    ],
    ids=["keywords only", "keywords win", "pairs then keywords", "other by keyword",
         "other None by keyword", "None", "capacity is a pair", "any name is a pair"],
)
def test_update_with_keywords(map_class, args, kwargs, expected):
    m = map_class()
    m.update(*args, **kwargs)
    assert contents(m) == expected


def test_update_binding_errors(map_class):
    with pytest.raises(TypeError) as caught:
        map_class().update({}, other={})
    assert str(caught.value) == f"{map_class.__name__}.update() got multiple values for argument 'other'"
    with pytest.raises(TypeError, match=r"takes from 0 to 1 positional arguments but 2 were given"):
        map_class().update({}, {})


def test_constructor_keywords_and_capacity(map_class):
    m = map_class({"a": 1}, capacity=100, a=2, b=3)
    assert contents(m) == {"a": 2, "b": 3}
    assert m.capacity == map_class(capacity=100).capacity
    assert contents(map_class(other=[(1, 2)])) == {1: 2}
    assert contents(map_class(None, x=1)) == {"x": 1}


# ---- The mutation counter -----------------------------------------------------

UNCHANGING = [
    ("no arguments", (), {}),
    ("None", (None,), {}),
    ("empty dict", ({},), {}),
    ("empty list", ([],), {}),
    ("empty mapping", (KeysAndGetitem({}),), {}),
]


@pytest.mark.parametrize("name, args, kwargs", UNCHANGING, ids=[u[0] for u in UNCHANGING])
def test_update_that_stores_nothing_keeps_iterators_valid(map_class, name, args, kwargs):
    m = map_class({1: 1, 2: 2})
    it = iter(m)
    m.update(*args, **kwargs)
    assert sorted(it) == [1, 2]


def test_empty_same_class_source_keeps_iterators_valid(map_class):
    m = map_class({1: 1})
    it = iter(m)
    m.update(map_class())
    assert list(it) == [1]


@pytest.mark.parametrize(
    "args, kwargs",
    [(({1: 1},), {}), (([(1, 1)],), {}), ((), {"k": "v"})],
    ids=["replacing a value", "pair with an existing key", "keyword"],
)
def test_update_that_stores_anything_invalidates_iterators(map_class, args, kwargs):
    m = map_class({1: 1, "k": "v"})
    it = iter(m)
    m.update(*args, **kwargs)
    with pytest.raises(RuntimeError, match=CHANGED):
        next(it)


# ---- Failures -----------------------------------------------------------------

class RaisingLen:
    def __len__(self):
        raise ZeroDivisionError

    def __iter__(self):
        return iter([(1, 2)])


class BrokenSizeElement:
    def __len__(self):
        raise ZeroDivisionError


class UnhashableKeys:
    def keys(self):
        return [[1]]

    def __getitem__(self, key):
        return "value"


def raising_keys():
    class Source:
        def keys(self):
            raise LookupError("keys failed")

    return Source()


def raising_getitem():
    class Source(KeysAndGetitem):
        def __getitem__(self, key):
            raise KeyError(key)

    return Source({1: 1})


def raising_iterator():
    def pairs():
        yield (1, 2)
        raise LookupError("source failed")

    return pairs()


def raising_attribute_lookup():
    class Source:
        def __getattr__(self, name):
            raise LookupError(name)

    return Source()


FAILING_SOURCES = [
    ("3-tuple", lambda: [(1, 2, 3)], ValueError, "update sequence elements must be 2-tuples"),
    ("int element", lambda: [1], ValueError, "update sequence elements must be 2-tuples"),
    ("one-character string", lambda: ["a"], ValueError, "update sequence elements must be 2-tuples"),
    ("element whose len raises", lambda: [BrokenSizeElement()], ValueError,
     "update sequence elements must be 2-tuples"),
    ("int", lambda: 5, TypeError, "'int' object is not iterable"),
    ("unhashable key in pairs", lambda: [([], 1)], TypeError, "unhashable"),
    ("unhashable key in a mapping", lambda: UnhashableKeys(), TypeError, "unhashable"),
    ("keys() raises", raising_keys, LookupError, "keys failed"),
    ("subscript raises", raising_getitem, KeyError, "1"),
    ("iterator raises", raising_iterator, LookupError, "source failed"),
    ("attribute lookup raises", raising_attribute_lookup, LookupError, "keys"),
]


# Sources that store a pair before they fail; the others fail first.
STORES_BEFORE_FAILING = {"iterator raises"}


@pytest.mark.parametrize("name, factory, error, message", FAILING_SOURCES, ids=[f[0] for f in FAILING_SOURCES])
def test_failing_source_bumps_only_after_storing(map_class, name, factory, error, message):
    m = map_class({"k": "v"})
    it = iter(m)
    with pytest.raises(error, match=message):
        m.update(factory())
    assert m["k"] == "v"
    if name in STORES_BEFORE_FAILING:
        assert len(m) == 2
        with pytest.raises(RuntimeError, match=CHANGED):
            next(it)
    else:
        assert len(m) == 1
        assert list(it) == ["k"]


@pytest.mark.parametrize("name, factory, error, message", FAILING_SOURCES, ids=[f[0] for f in FAILING_SOURCES])
def test_failing_source_fails_the_constructor(map_class, name, factory, error, message):
    with pytest.raises(error, match=message):
        map_class(factory())


def test_pairs_before_a_failure_stay_stored(map_class):
    m = map_class()
    it = iter(m)
    with pytest.raises(ValueError, match="update sequence elements must be 2-tuples"):
        m.update([(1, 2), (3,)])
    assert contents(m) == {1: 2}
    with pytest.raises(RuntimeError, match=CHANGED):  # what it stored is a change
        next(it)


def test_unhashable_key_mid_update_keeps_earlier_pairs(map_class):
    m = map_class()
    with pytest.raises(TypeError, match="unhashable"):
        m.update([(1, "a"), ([], "b"), (2, "c")])
    assert contents(m) == {1: "a"}


def test_keywords_are_not_stored_after_a_failed_source(map_class):
    m = map_class()
    with pytest.raises(ValueError):
        m.update([(1, 2), 3], k="v")
    assert contents(m) == {1: 2}


def test_raising_len_only_skips_presizing(map_class):
    m = map_class()
    m.update(RaisingLen())
    assert contents(m) == {1: 2}


def test_dict_changed_while_it_is_read(map_class):
    source = {}

    class Grows:
        def __hash__(self):
            source["added"] = 1
            return 1

    source.update({"a": 1, Grows(): 2, "b": 3})
    del source["added"]
    m = map_class()
    with pytest.raises(RuntimeError, match=CHANGED):
        m.update(source)
    assert 0 < len(m) < 3


def test_dict_keys_replaced_while_it_is_read(map_class):
    source = {}

    class LeavesOnce:
        """When hashed while armed, takes itself out of the dict and puts
        another key in: the size stays, the keys do not."""

        armed = False

        def __hash__(self):
            if self.armed:
                self.armed = False
                del source[self]
                source["new"] = 3
            return 1

    first = LeavesOnce()
    source.update({first: 1, "b": 2})
    first.armed = True
    m = map_class({0: 0})
    it = iter(m)
    with pytest.raises(RuntimeError, match="dictionary keys changed during iteration"):
        m.update(source)
    assert m[first] == 1 and m["b"] == 2  # pairs stored before the failure stay
    with pytest.raises(RuntimeError, match=CHANGED):  # and count as a change
        next(it)


# ---- Borrows ------------------------------------------------------------------

@pytest.mark.parametrize("operation", ["update", "ior"])
def test_update_from_itself_is_refused_and_changes_nothing(map_class, operation):
    m = map_class({1: 1, 2: 2})
    it = iter(m)
    with pytest.raises(RuntimeError, match="Already mutably borrowed"):
        if operation == "update":
            m.update(m)
        else:
            m |= m
    assert contents(m) == {1: 1, 2: 2}
    assert sorted(it) == [1, 2]


def test_source_keys_method_that_writes_the_target_is_refused(map_class):
    m = map_class()

    class Source(KeysAndGetitem):
        def keys(self):
            m["sneaky"] = 1
            return []

    with pytest.raises(RuntimeError, match="Already borrowed"):
        m.update(Source({}))
    assert len(m) == 0


def test_source_that_reads_the_target_is_refused(map_class):
    m = map_class()

    class Source:
        def __iter__(self):
            return iter([(len(m), 1)])

    with pytest.raises(RuntimeError, match="Already mutably borrowed"):
        m.update(Source())


def test_update_of_the_target_view_is_refused(map_class):
    m = map_class({1: 2})
    with pytest.raises(RuntimeError, match="Already mutably borrowed"):
        m.update(m.items())
    assert contents(m) == {1: 2}


# ---- Pre-sizing ---------------------------------------------------------------

def test_presizing_grows_once_to_the_size_of_the_source(map_class):
    m = map_class()
    m.update({i: i for i in range(1000)})
    assert m.capacity == map_class(capacity=1000).capacity
    m = map_class()
    m.update(a=1, b=2, c=3)
    assert m.capacity == map_class(capacity=3).capacity


class LyingLength:
    def __init__(self, length, pairs):
        self.length = length
        self.pairs = pairs

    def __len__(self):
        return self.length

    def __iter__(self):
        return iter(self.pairs)


# Lengths every table refuses by its geometry; lengths in between depend on
# how much memory the system promises, so they are not used here.
@pytest.mark.parametrize("length", [2**62, 2**63 - 1])
def test_a_length_no_table_can_hold_skips_presizing(map_class, length):
    m = map_class({"before": 0})
    it = iter(m)
    m.update(LyingLength(length, [(1, 2), (3, 4)]))
    assert contents(m) == {"before": 0, 1: 2, 3: 4}
    assert m.capacity < 10**6
    with pytest.raises(RuntimeError, match=CHANGED):
        next(it)


def test_a_refused_allocation_only_skips_presizing():
    # 2**31 entries need more slots than an elastic table can address, which
    # it reports as refused memory.
    m = korvane.ElasticHashMap()
    m.update(LyingLength(2**31, [(1, 2)]))
    assert contents(m) == {1: 2}
    assert korvane.ElasticHashMap.fromkeys(LyingLength(2**31, [1])).capacity < 100


def test_a_length_larger_than_delivered_does_not_size_the_table(map_class):
    # Only exact lengths (built-in containers, this module's collections)
    # size a load; a claimed one is not trusted.
    m = map_class()
    m.update(LyingLength(500, [(1, 2)]))
    assert contents(m) == {1: 2}
    assert m.capacity < 500


def test_a_length_smaller_than_delivered_grows_as_needed(map_class):
    m = map_class()
    m.update(LyingLength(1, [(i, i) for i in range(300)]))
    assert contents(m) == {i: i for i in range(300)}
