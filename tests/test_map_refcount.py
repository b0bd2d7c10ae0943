"""Reference counts across the bulk operations of the maps and their
failures: every key and value a map, a view operation or a failed call took
is given back."""

import textwrap

import pytest

from support import (
    KeysAndGetitem,
    Obj,
    needs_address_space_limit,
    other_engine,
    refcounts,
    run_growth_script,
)

KEYS = [Obj(i) for i in range(30)]
VALUES = [Obj(-i) for i in range(30)]
EQUAL_KEYS = [Obj(i) for i in range(30)]  # equal to KEYS, distinct objects
WATCHED = KEYS + VALUES + EQUAL_KEYS


def counts():
    return refcounts(WATCHED)


def pairs():
    return list(zip(KEYS, VALUES))


def half_pairs():
    return list(zip(EQUAL_KEYS[::2], VALUES[1::2]))


OPERATIONS = {
    "constructor from dict": lambda C: C(dict(pairs())),
    "constructor from pairs and keywords": lambda C: C(pairs(), k=VALUES[0]),
    "update from same class": lambda C: C(half_pairs()).update(C(pairs())),
    "update from other engine": lambda C: C(half_pairs()).update(other_engine(C)(pairs())),
    "update from mapping": lambda C: C(half_pairs()).update(KeysAndGetitem(dict(pairs()))),
    "update from dict over equal keys": lambda C: C(pairs()).update(dict(half_pairs())),
    "copy": lambda C: C(pairs()).copy(),
    "fromkeys": lambda C: C.fromkeys(KEYS + EQUAL_KEYS, VALUES[0]),
    "or forward": lambda C: C(pairs()) | dict(half_pairs()),
    "or reflected": lambda C: dict(half_pairs()) | C(pairs()),
    "or same class": lambda C: C(pairs()) | C(half_pairs()),
    "inplace or": lambda C: C(pairs()).__ior__(dict(half_pairs())),
    "pop and popitem": lambda C: [C(pairs()).pop(KEYS[3]), C(pairs()).popitem()],
    "setdefault": lambda C: [C(pairs()).setdefault(EQUAL_KEYS[1], VALUES[2]), C().setdefault(KEYS[1], VALUES[1])],
    "clear": lambda C: C(pairs()).clear(),
    "equality": lambda C: [C(pairs()) == dict(pairs()), C(pairs()) == C(half_pairs()),
                           C(pairs()) == KeysAndGetitem(dict(pairs()))],
    "view operators": lambda C: [C(pairs()).keys() - KEYS[:5], C(pairs()).items() & set(pairs()),
                                 C(pairs()).keys() | EQUAL_KEYS, C(pairs()).keys() ^ EQUAL_KEYS[::3],
                                 C(pairs()).items() == set(pairs())],
    "view membership and repr": lambda C: [(KEYS[0], VALUES[0]) in C(pairs()).items(),
                                           VALUES[4] in C(pairs()).values(), repr(C(pairs()).items())],
    "view iteration": lambda C: [list(C(pairs()).items()), list(C(pairs()).values())],
}


@pytest.mark.parametrize("name", list(OPERATIONS))
def test_bulk_operations_balance(map_class, name):
    before = counts()
    result = OPERATIONS[name](map_class)
    del result
    assert counts() == before


def raising_pairs():
    yield from pairs()[:10]
    raise LookupError


def pairs_then_unhashable():
    return pairs()[:10] + [([], VALUES[0])] + pairs()[10:]


class SecondItemRaises:
    def __len__(self):
        return 2

    def __getitem__(self, index):
        if index == 0:
            return KEYS[0]
        raise IndexError


class RaisingMapping(KeysAndGetitem):
    def __getitem__(self, key):
        if key is KEYS[5]:
            raise KeyError(key)
        return self.data[key]


FAILURES = {
    "raising source": (raising_pairs, LookupError),
    "unhashable key mid-update": (pairs_then_unhashable, TypeError),
    "pair whose value cannot be read": (lambda: pairs()[:3] + [SecondItemRaises()], IndexError),
    "mapping whose subscript raises": (lambda: RaisingMapping(dict(pairs())), KeyError),
    "short pair": (lambda: pairs()[:3] + [(KEYS[4],)], ValueError),
}


@pytest.mark.parametrize("name", list(FAILURES))
@pytest.mark.parametrize("operation", ["update", "constructor", "or", "inplace or"])
def test_failures_balance(map_class, name, operation):
    make_source, error = FAILURES[name]
    before = counts()
    m = map_class(half_pairs())
    with pytest.raises(error):
        if operation == "update":
            m.update(make_source())
        elif operation == "constructor":
            map_class(make_source())
        elif operation == "or":
            m | make_source()
        else:
            m |= make_source()
    del m
    assert counts() == before


def test_fromkeys_failure_balances(map_class):
    before = counts()
    with pytest.raises(TypeError):
        map_class.fromkeys(KEYS[:10] + [[]], VALUES[0])
    assert counts() == before


def test_values_survive_their_map_through_results(map_class):
    m = map_class(pairs())
    result = m.copy()
    popped = m.popitem()
    del m
    assert result[popped[0]] is popped[1]


# ---- Growth refused by the system ---------------------------------------------

# Fills a map, then keeps inserting through `operation` under an address-space
# limit that refuses the next growth of the table its storage
# (offer_until_refused, support.py). Every key and value must still be held
# exactly as often as the map and the script hold it.
GROWTH_SCRIPT = textwrap.dedent(
    """
    import sys, korvane

    cls = getattr(korvane, sys.argv[1])
    operation = sys.argv[2]

    class Obj:
        pass

    m = cls()
    for i in range(150_000):
        m[i] = i
    keys = [Obj() for _ in range(400_000)]
    value = Obj()
    before_value = sys.getrefcount(value)

    def offer(key):
        if operation == "assign":
            m[key] = value
        elif operation == "update":
            m.update([(key, value)])
        else:
            m.setdefault(key, value)

    refused, stored = offer_until_refused(keys, offer)
    key_counts = [sys.getrefcount(k) for k in keys]
    base = key_counts[-1]  # never offered to the map
    key_counts_ok = all(count == base + (i < stored) for i, count in enumerate(key_counts))
    value_ok = sys.getrefcount(value) == before_value + stored
    print(refused, key_counts_ok, value_ok, len(m) == 150_000 + stored)
    """
)


@needs_address_space_limit
@pytest.mark.parametrize("operation", ["assign", "update", "setdefault"])
def test_growth_refused_by_the_system_balances(map_class, operation):
    verdicts = run_growth_script(GROWTH_SCRIPT, map_class.__name__, operation, timeout=60)
    assert verdicts == ["True", "True", "True"]
