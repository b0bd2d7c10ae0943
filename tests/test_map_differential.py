"""Differential test: long random sequences of map operations on both map
classes, beside a built-in dict, checking after every step that contents,
length and membership agree."""

import hypothesis.strategies as st
from hypothesis import settings
from hypothesis.stateful import RuleBasedStateMachine, invariant, rule

import korvane

from support import Colliding, KeysAndGetitem, other_engine


keys = st.one_of(
    st.integers(min_value=-40, max_value=40),
    st.integers(min_value=2**62, max_value=2**62 + 5),
    st.text(alphabet="abc", max_size=3),
    st.builds(Colliding, st.integers(min_value=0, max_value=30)),
)
values = st.integers(min_value=0, max_value=5)
pairs = st.lists(st.tuples(keys, values), max_size=12)
identifiers = st.text(alphabet="xyz", min_size=1, max_size=2)
NO_DEFAULT = object()  # pop called with the key alone


def update_source(kind, items, map_class):
    """The same pairs as a dict, a list of pairs, a map of either engine, or a
    plain mapping."""
    if kind == "dict":
        return dict(items)
    if kind == "pairs":
        return list(items)
    if kind == "same class":
        return map_class(items)
    if kind == "other engine":
        return other_engine(map_class)(items)
    return KeysAndGetitem(dict(items))


class MapAgainstDict(RuleBasedStateMachine):
    map_class = None

    def __init__(self):
        super().__init__()
        self.map = self.map_class()
        self.model = {}
        self.probes = set()

    def remember(self, key):
        self.probes.add(key)

    @rule(key=keys, value=values)
    def assign(self, key, value):
        self.remember(key)
        self.map[key] = value
        self.model[key] = value

    @rule(key=keys)
    def delete(self, key):
        self.remember(key)
        if key in self.model:
            del self.map[key]
            del self.model[key]
        else:
            try:
                del self.map[key]
            except KeyError:
                pass
            else:
                raise AssertionError(f"deleted absent key {key!r}")

    @rule(key=keys, default=st.one_of(st.just(NO_DEFAULT), st.none(), values))
    def pop(self, key, default):
        self.remember(key)
        args = (key,) if default is NO_DEFAULT else (key, default)
        try:
            expected = self.model.pop(*args)
        except KeyError:
            try:
                self.map.pop(*args)
            except KeyError:
                return
            raise AssertionError(f"popped absent key {key!r}")
        assert self.map.pop(*args) == expected

    @rule()
    def popitem(self):
        if not self.model:
            try:
                self.map.popitem()
            except KeyError:
                return
            raise AssertionError("popitem on an empty map")
        expected_first = next(iter(self.map))
        key, value = self.map.popitem()
        assert key == expected_first
        assert self.model.pop(key) == value

    @rule(key=keys, default=st.one_of(st.none(), values))
    def setdefault(self, key, default):
        self.remember(key)
        assert self.map.setdefault(key, default) == self.model.setdefault(key, default)

    @rule(kind=st.sampled_from(["dict", "pairs", "same class", "other engine", "mapping"]),
          items=pairs, keywords=st.dictionaries(identifiers, values, max_size=3))
    def update(self, kind, items, keywords):
        for key, _ in items:
            self.remember(key)
        self.probes.update(keywords)
        self.map.update(update_source(kind, items, self.map_class), **keywords)
        self.model.update(dict(items), **keywords)

    @rule(kind=st.sampled_from(["dict", "pairs", "same class", "other engine"]), items=pairs)
    def inplace_or(self, kind, items):
        for key, _ in items:
            self.remember(key)
        before = self.map
        self.map |= update_source(kind, items, self.map_class)
        assert self.map is before
        self.model |= dict(items)

    @rule(kind=st.sampled_from(["dict", "same class", "other engine"]), items=pairs, reflected=st.booleans())
    def union(self, kind, items, reflected):
        for key, _ in items:
            self.remember(key)
        other = update_source(kind, items, self.map_class)
        if reflected and kind != "other engine":
            result = other | self.map
            expected = dict(items) | self.model
        else:
            result = self.map | other
            expected = self.model | dict(items)
        assert type(result) is self.map_class
        assert dict(result.items()) == expected

    @rule()
    def clear(self):
        capacity = self.map.capacity
        self.map.clear()
        self.model.clear()
        assert self.map.capacity == capacity

    @rule(keep_copy=st.booleans())
    def copy(self, keep_copy):
        duplicate = self.map.copy()
        assert duplicate == self.map
        if keep_copy:
            self.map = duplicate

    # No precondition on the model's length: which keys popitem takes
    # depends on the table's seed, so the length later steps leave can differ
    # between runs of the same example, and Hypothesis would call a rule
    # whose enabling depends on it flaky. Draining an empty map does nothing.
    @rule()
    def drain_by_popitem(self):
        while self.model:
            key, value = self.map.popitem()
            assert self.model.pop(key) == value

    @invariant()
    def table_is_consistent(self):
        # Only a checked build has the check; the release build skips it.
        check = getattr(self.map, "_check_consistency", None)
        if check is not None:
            check()

    @invariant()
    def agrees_with_the_dict(self):
        assert len(self.map) == len(self.model)
        assert dict(self.map.items()) == self.model
        assert self.map == self.model
        for key in self.probes:
            assert (key in self.map) == (key in self.model)
            assert self.map.get(key) == self.model.get(key)


DIFFERENTIAL_SETTINGS = settings(max_examples=100, stateful_step_count=80, deadline=None)


class ElasticMapAgainstDict(MapAgainstDict):
    map_class = korvane.ElasticHashMap


class FunnelMapAgainstDict(MapAgainstDict):
    map_class = korvane.FunnelHashMap


TestElasticMapAgainstDict = ElasticMapAgainstDict.TestCase
TestElasticMapAgainstDict.settings = DIFFERENTIAL_SETTINGS
TestFunnelMapAgainstDict = FunnelMapAgainstDict.TestCase
TestFunnelMapAgainstDict.settings = DIFFERENTIAL_SETTINGS
