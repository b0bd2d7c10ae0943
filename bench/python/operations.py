"""The timed operations of the Python benchmark.

Every operation is one plain Python function that every contender runs
unchanged, so a ratio compares the collections and not the loops. A function
returns whatever it built, so that freeing it falls outside the timed region.
"""

import copy as copy_module
import pickle
from dataclasses import dataclass
from typing import Callable, Optional

# Draining with popitem()/pop() is timed over at most this many calls: while
# each call searches from the first slot, a full drain of 10^6 entries takes
# minutes, and the cost per call is what is reported.
DRAIN_CALLS = 100_000


@dataclass(frozen=True)
class Operation:
    name: str
    group: str
    side: str  # "map" or "set"
    run: Callable
    # Builds the object the timed function works on, untimed, when the
    # function changes it; read-only operations share one prebuilt object.
    prepare: Optional[Callable] = None
    # The number of elements (or calls) the time is divided by.
    per: Callable = lambda n: n
    # True when the loop count is chosen per contender so that a sample lasts
    # about a millisecond (one call may take nanoseconds or milliseconds).
    calibrated: bool = False


def lookup_hit(cls, m, data, count):
    for k in data.keys:
        m[k]


def contains_hit(cls, m, data, count):
    for k in data.keys:
        k in m


def contains_miss(cls, m, data, count):
    for k in data.misses:
        k in m


def get_miss(cls, m, data, count):
    for k in data.misses:
        m.get(k)


def build_by_setitem(cls, m, data, count):
    m = cls()
    for k in data.keys:
        m[k] = k
    return m


def build_by_add(cls, s, data, count):
    s = cls()
    for k in data.keys:
        s.add(k)
    return s


def construct_from_pairs(cls, m, data, count):
    return cls(data.pairs)


def construct_from_list(cls, s, data, count):
    return cls(data.keys)


def iterate_keys(cls, m, data, count):
    for k in m:
        pass


def iterate_values(cls, m, data, count):
    for v in m.values():
        pass


def iterate_items(cls, m, data, count):
    for k, v in m.items():
        pass


def delete_all(cls, m, data, count):
    for k in data.keys:
        del m[k]


def copy(cls, m, data, count):
    return m.copy()


def update_from_dict(cls, m, data, count):
    m = cls()
    m.update(data.source_dict)
    return m


def update_from_same_class(cls, m, data, count):
    m = cls()
    m.update(data.built[cls])
    return m


def update_from_pairs(cls, m, data, count):
    m = cls()
    m.update(data.pairs)
    return m


def update_from_list(cls, s, data, count):
    s = cls()
    s.update(data.keys)
    return s


def copy_copy(cls, m, data, count):
    return copy_module.copy(m)


def pickle_round_trip(cls, m, data, count):
    return pickle.loads(pickle.dumps(m, 5))


def union(cls, s, data, count):
    return s | data.other[cls]


def intersection(cls, s, data, count):
    return s & data.other[cls]


def difference(cls, s, data, count):
    return s - data.other[cls]


def symmetric_difference(cls, s, data, count):
    return s ^ data.other[cls]


def first_of_new_iterator(cls, m, data, count):
    for _ in range(count):
        next(iter(m))


def drain_by_popitem(cls, m, data, count):
    for _ in range(count):
        m.popitem()


def drain_by_pop(cls, s, data, count):
    for _ in range(count):
        s.pop()


def fresh_map(cls, data):
    return cls(data.pairs)


def fresh_set(cls, data):
    return cls(data.keys)


def drain_calls(n):
    return min(n, DRAIN_CALLS)


def one(n):
    return 1


OPERATIONS = (
    Operation("m[k] hit", "lookup", "map", lookup_hit),
    Operation("k in m hit", "lookup", "map", contains_hit),
    Operation("k in m miss", "lookup", "map", contains_miss),
    Operation("m.get(k) miss", "lookup", "map", get_miss),
    Operation("k in s hit", "lookup", "set", contains_hit),
    Operation("k in s miss", "lookup", "set", contains_miss),
    Operation("build m[k] = v", "build", "map", build_by_setitem),
    Operation("build s.add(k)", "build", "set", build_by_add),
    Operation("map from list of pairs", "build", "map", construct_from_pairs),
    Operation("set from list", "build", "set", construct_from_list),
    Operation("iterate keys", "iterate", "map", iterate_keys),
    Operation("iterate values", "iterate", "map", iterate_values),
    Operation("iterate items", "iterate", "map", iterate_items),
    Operation("iterate set", "iterate", "set", iterate_keys),
    Operation("del m[k] all", "remove", "map", delete_all, prepare=fresh_map),
    Operation("popitem() drain", "remove", "map", drain_by_popitem, prepare=fresh_map, per=drain_calls),
    Operation("set pop() drain", "remove", "set", drain_by_pop, prepare=fresh_set, per=drain_calls),
    Operation("map copy()", "bulk", "map", copy),
    Operation("m.update(dict)", "bulk", "map", update_from_dict),
    Operation("m.update(same class)", "bulk", "map", update_from_same_class),
    Operation("m.update(list of pairs)", "bulk", "map", update_from_pairs),
    Operation("s.update(list)", "bulk", "set", update_from_list),
    Operation("set copy()", "bulk", "set", copy),
    Operation("map copy.copy()", "bulk", "map", copy_copy),
    Operation("set copy.copy()", "bulk", "set", copy_copy),
    Operation("map pickle round trip", "bulk", "map", pickle_round_trip),
    Operation("set pickle round trip", "bulk", "set", pickle_round_trip),
    Operation("set a | b", "bulk", "set", union),
    Operation("set a & b", "bulk", "set", intersection),
    Operation("set a - b", "bulk", "set", difference),
    Operation("set a ^ b", "bulk", "set", symmetric_difference),
    Operation("next(iter(m))", "first", "map", first_of_new_iterator, per=one, calibrated=True),
    Operation("next(iter(s))", "first", "set", first_of_new_iterator, per=one, calibrated=True),
)

# The bulk-operations table: operations that know all their keys up front,
# with the ratio each should reach at 10^3 / 10^5 / 10^6 entries (None: no
# goal at that size).
BULK_GOALS = {
    "map copy()": (3.0, 1.5, 1.5),
    "set copy()": (3.0, 1.5, 1.5),
    "m.update(dict)": (3.0, 1.5, 1.5),
    "m.update(same class)": (3.0, 1.5, 1.5),
    "map from list of pairs": (1.3, 0.8, 0.8),
    "m.update(list of pairs)": (1.3, 0.8, 0.8),
    "set from list": (1.3, 0.8, 0.8),
    "s.update(list)": (1.3, 0.8, 0.8),
    "set a | b": (2.0, 1.0, 1.0),
    "set a & b": (2.0, 1.0, 1.0),
    "set a - b": (2.0, 1.0, 1.0),
    "set a ^ b": (2.0, 1.0, 1.0),
    "del m[k] all": (2.0, 1.3, 1.2),
    "map pickle round trip": (None, 2.0, None),
    "set pickle round trip": (None, 2.0, None),
}

GROUPS = {
    "lookup": "Lookups",
    "build": "Building",
    "iterate": "Iteration",
    "remove": "Removal",
    "bulk": "Copies, pickling and set algebra",
    "first": "First element of a new iterator",
}
