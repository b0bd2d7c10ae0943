"""What the collections do with callers that try to break them: comparisons
that raise, finalisers that use the collection, lengths that lie, borrows
refused inside operators, argument binders whose conversions run Python
code, long non-ASCII keys and sizes of every wrong kind. Each case is held
against what dict and set do."""

import gc
import sys

import pytest

import korvane
from conftest import ALL_CLASSES, MAP_CLASSES, SET_CLASSES
from support import BORROWED, MUTABLY, or_assigned, updated

def assert_consistent(collection):
    """The full consistency check of a checked build; nothing elsewhere."""
    check = getattr(collection, "_check_consistency", None)
    if check is not None:
        check()


# ---- Comparisons that raise ------------------------------------------------------


class Refusing:
    """Hashes like every other instance; its __eq__ raises `error`, or,
    with `falsy`, returns an object whose truth test raises."""

    def __init__(self, error=ValueError, falsy=False):
        self.error = error
        self.falsy = falsy

    def __hash__(self):
        return 7

    def __eq__(self, other):
        if self.falsy:
            return RaisingTruth(self.error)
        raise self.error("no comparison")


class RaisingTruth:
    def __init__(self, error):
        self.error = error

    def __bool__(self):
        raise self.error("no truth")


STORED = Refusing()

# The comparisons a lookup, insertion or removal runs put the stored key on
# the left, so the stored key's __eq__ raises whatever the probe is.
MAP_KEY_OPERATIONS = {
    "assign": lambda m, k: m.__setitem__(k, 2),
    "subscript": lambda m, k: m[k],
    "contains": lambda m, k: k in m,
    "get": lambda m, k: m.get(k),
    "setdefault": lambda m, k: m.setdefault(k, 2),
    "del": lambda m, k: m.__delitem__(k),
    "pop": lambda m, k: m.pop(k, None),
    "update": lambda m, k: m.update({k: 2}),
    "keys contain": lambda m, k: k in m.keys(),
}

SET_KEY_OPERATIONS = {
    "add": lambda s, k: s.add(k),
    "remove": lambda s, k: s.remove(k),
    "discard": lambda s, k: s.discard(k),
    "contains": lambda s, k: k in s,
    "update": lambda s, k: s.update([k]),
    "difference_update": lambda s, k: s.difference_update([k]),
    "symmetric_difference_update": lambda s, k: s.symmetric_difference_update([k]),
    "issuperset": lambda s, k: s.issuperset([k]),
    "isdisjoint": lambda s, k: s.isdisjoint([k]),
    "==": lambda s, k: s == {k},
}

ERRORS = [
    pytest.param(ValueError, False, id="__eq__ raises"),
    pytest.param(ValueError, True, id="truth test raises"),
    pytest.param(KeyboardInterrupt, False, id="KeyboardInterrupt"),
]


@pytest.mark.parametrize("operation", MAP_KEY_OPERATIONS.values(), ids=MAP_KEY_OPERATIONS.keys())
@pytest.mark.parametrize(("error", "falsy"), ERRORS)
def test_map_key_comparison_error_propagates_and_changes_nothing(map_class, operation, error, falsy):
    stored = Refusing(error, falsy)
    m = map_class({stored: 1})
    expected = {stored: 1}
    with pytest.raises(error):
        operation(expected, Refusing(error, falsy))
    with pytest.raises(error):
        operation(m, Refusing(error, falsy))
    assert len(m) == 1
    assert list(m.items()) == [(stored, 1)]
    assert_consistent(m)


@pytest.mark.parametrize("operation", SET_KEY_OPERATIONS.values(), ids=SET_KEY_OPERATIONS.keys())
@pytest.mark.parametrize(("error", "falsy"), ERRORS)
def test_set_key_comparison_error_propagates_and_changes_nothing(set_class, operation, error, falsy):
    stored = Refusing(error, falsy)
    s = set_class([stored])
    with pytest.raises(error):
        operation({stored}, Refusing(error, falsy))
    with pytest.raises(error):
        operation(s, Refusing(error, falsy))
    assert list(s) == [stored]
    assert_consistent(s)


def test_same_class_operands_propagate_key_comparison_errors(collection_class):
    # Between two tables the stored hashes are compared and __eq__ runs
    # without any hashing of the caller's.
    if collection_class in MAP_CLASSES:
        a, b = collection_class({STORED: 1}), collection_class({Refusing(): 1})
        operations = [lambda: a == b, lambda: a.update(b)]
    else:
        a, b = collection_class([STORED]), collection_class([Refusing()])
        operations = [lambda: a == b, lambda: a | b, lambda: a.issubset(b), lambda: a - b, lambda: a ^ b]
    for operation in operations:
        with pytest.raises(ValueError):
            operation()
    assert len(a) == 1 and len(b) == 1


class PlainMapping:
    """A mapping by duck typing: keys, length and subscription."""

    def __init__(self, data):
        self.data = data

    def keys(self):
        return self.data.keys()

    def __len__(self):
        return len(self.data)

    def __getitem__(self, key):
        return self.data[key]


VALUE_COMPARISONS = {
    "map == dict": lambda m, v: m == {"k": v},
    "map == mapping": lambda m, v: m == PlainMapping({"k": v}),
    "map == map": lambda m, v: m == type(m)({"k": v}),
    "map != dict": lambda m, v: m != {"k": v},
    "value in values()": lambda m, v: v in m.values(),
    "item in items()": lambda m, v: ("k", v) in m.items(),
    "items() == set": lambda m, v: m.items() == {("k", v)},
}


@pytest.mark.parametrize("compare", VALUE_COMPARISONS.values(), ids=VALUE_COMPARISONS.keys())
def test_value_comparison_errors_propagate(map_class, compare):
    stored = Refusing()
    with pytest.raises(ValueError):
        compare(map_class({"k": stored}), Refusing())


def test_key_comparison_errors_inside_a_foreign_lookup_propagate(map_class):
    # The mapping's own lookup compares its key with the map's: __eq__ of
    # Refusing raises there, not in the map.
    with pytest.raises(ValueError):
        map_class({Refusing(): 1}) == PlainMapping({Refusing(): 1})  # noqa: B015


def test_mutual_recursion_through_equality_ends_in_recursion_error(map_class):
    class Mirror:
        """Equal when the maps it points at are equal: comparing two maps
        that hold each other's mirror recurses without end."""

        def __init__(self):
            self.target = None

        def __hash__(self):
            return 1

        def __eq__(self, other):
            return self.target == other.target

    a_key, b_key = Mirror(), Mirror()
    a, b = map_class({a_key: 1}), map_class({b_key: 1})
    a_key.target, b_key.target = a, b
    for left, right in [({a_key: 1}, {b_key: 1}), (a, b)]:
        a_key.target, b_key.target = left, right
        with pytest.raises(RecursionError):
            left == right  # noqa: B015 - the comparison is the test


# ---- Finalisers that use the collection -----------------------------------------


class Writer:
    """Equal by `n` to every Writer; its finaliser writes into `target`
    (a map gets a "written" key, a set a "written" element)."""

    def __init__(self, n, target=None):
        self.n = n
        self.target = target

    def __hash__(self):
        return hash(self.n)

    def __eq__(self, other):
        return isinstance(other, Writer) and other.n == self.n

    def __del__(self):
        if self.target is None:
            return
        if hasattr(self.target, "add"):
            self.target.add("written")
        else:
            self.target["written"] = True


@pytest.fixture
def unraisable(monkeypatch):
    """The exceptions finalisers raised, which CPython would only print."""
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda info: seen.append(info.exc_value))
    return seen


MAP_DISPLACING = {
    "del (key)": lambda m: m.__delitem__(Writer(0)),
    "pop (key and value)": lambda m: m.pop(Writer(0)),
    "clear": lambda m: m.clear(),
    "update replaces the value": lambda m: m.update({Writer(0): 1}),
    "update from a pair list": lambda m: m.update([(Writer(0), 1)]),
    "update from its class": lambda m: m.update(type(m)({Writer(0): 1})),
    "|= replaces the value": lambda m: m.__ior__({Writer(0): 1}),
    "assignment replaces the value": lambda m: m.__setitem__(Writer(0), 1),
}


@pytest.mark.parametrize("displace", MAP_DISPLACING.values(), ids=MAP_DISPLACING.keys())
def test_map_finalisers_run_after_the_borrow(map_class, displace, unraisable):
    m = map_class()
    m[Writer(0, m)] = Writer(1, m)
    displace(m)
    gc.collect()
    assert unraisable == []
    assert m.get("written") is True
    assert_consistent(m)


SET_DISPLACING = {
    "remove": lambda s: s.remove(Writer(0)),
    "discard": lambda s: s.discard(Writer(0)),
    "clear": lambda s: s.clear(),
    "-=": lambda s: s.__isub__([Writer(0)]),
    "-= its class": lambda s: s.__isub__(type(s)([Writer(0)])),
    "&=": lambda s: s.__iand__([]),
    "&= its class": lambda s: s.__iand__(type(s)()),
    "^=": lambda s: s.__ixor__([Writer(0)]),
    "^= its class": lambda s: s.__ixor__(type(s)([Writer(0)])),
    "difference_update": lambda s: s.difference_update([Writer(0)]),
}


@pytest.mark.parametrize("displace", SET_DISPLACING.values(), ids=SET_DISPLACING.keys())
def test_set_finalisers_run_after_the_borrow(set_class, displace, unraisable):
    s = set_class()
    s.add(Writer(0, s))
    displace(s)
    gc.collect()
    assert unraisable == []
    assert "written" in s
    assert_consistent(s)


# ---- Lengths that lie -------------------------------------------------------------


class Liar:
    """Claims thirty million items and yields `items`."""

    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        return 30_000_000

    def __iter__(self):
        return iter(self.items)


class LyingMapping(Liar):
    def keys(self):
        return [k for k, _ in self.items]

    def __getitem__(self, key):
        return dict(self.items)[key]


PAIRS = [(1, "a"), (2, "b")]

LYING_MAP_LOADS = {
    "constructor, pairs": lambda cls: cls(Liar(PAIRS)),
    "constructor, mapping": lambda cls: cls(LyingMapping(PAIRS)),
    "fromkeys": lambda cls: cls.fromkeys(Liar([1, 2])),
    "update": lambda cls: updated(cls(), Liar(PAIRS)),
    "|": lambda cls: cls() | LyingMapping(PAIRS),
    "reflected |": lambda cls: LyingMapping(PAIRS) | cls(),
    "|=": lambda cls: or_assigned(cls(), Liar(PAIRS)),
}


@pytest.mark.parametrize("load", LYING_MAP_LOADS.values(), ids=LYING_MAP_LOADS.keys())
def test_map_loads_do_not_trust_a_foreign_length(map_class, load):
    m = load(map_class)
    assert len(m) == 2
    assert m.capacity < 1000


LYING_SET_LOADS = {
    "constructor": lambda cls: cls(Liar([1, 2])),
    "update": lambda cls: updated(cls(), Liar([1, 2])),
    "union": lambda cls: cls().union(Liar([1, 2])),
    "|": lambda cls: cls() | Liar([1, 2]),
    "|=": lambda cls: or_assigned(cls(), Liar([1, 2])),
}


@pytest.mark.parametrize("load", LYING_SET_LOADS.values(), ids=LYING_SET_LOADS.keys())
def test_set_loads_do_not_trust_a_foreign_length(set_class, load):
    s = load(set_class)
    assert len(s) == 2
    assert s.capacity < 1000


@pytest.mark.parametrize(
    "source", [list(range(5000)), tuple(range(5000)), set(range(5000)), frozenset(range(5000))],
    ids=["list", "tuple", "set", "frozenset"],
)
def test_exact_lengths_still_size_a_load_once(set_class, source):
    # A table sized up front holds the whole load at its first capacity.
    s = set_class(source)
    assert s.capacity == set_class(capacity=5000).capacity


# ---- Borrows refused inside operators ----------------------------------------------


class HashRuns:
    """Runs `action` from inside __hash__, where the collection being
    written is held exclusively, and keeps the exception it raised."""

    def __init__(self, action):
        self.action = action
        self.raised = None

    def __hash__(self):
        try:
            self.action()
        except Exception as error:  # noqa: BLE001 - inspected by the test
            self.raised = error
        return 1


# `map | dict` and `dict | map`: test_map_operators.py.
MAP_OPERATORS = {
    "map | map": lambda m: m | type(m)(),
    "map == map": lambda m: m == type(m)(),
}

SET_OPERATORS = {
    "s | x": lambda s: s | [],
    "x | s": lambda s: [] | s,
    "s & x": lambda s: s & [],
    "x & s": lambda s: [] & s,
    "s - x": lambda s: s - [],
    "x - s": lambda s: [] - s,
    "s ^ x": lambda s: s ^ [],
    "x ^ s": lambda s: [] ^ s,
    "s | s2": lambda s: s | type(s)(),
}


@pytest.mark.parametrize(
    ("classes", "operator"),
    [pytest.param(MAP_CLASSES, op, id=f"map:{name}") for name, op in MAP_OPERATORS.items()]
    + [pytest.param(SET_CLASSES, op, id=f"set:{name}") for name, op in SET_OPERATORS.items()],
)
def test_refused_borrow_inside_an_operator_raises_runtime_error(classes, operator):
    for cls in classes:
        collection = cls()
        key = HashRuns(lambda: operator(collection))
        if cls in MAP_CLASSES:
            collection[key] = 1
        else:
            collection.add(key)
        assert isinstance(key.raised, RuntimeError)
        assert str(key.raised) == MUTABLY


# ---- Arguments whose conversion runs Python code ----------------------------------


class ClearsCallDicts:
    """An index whose __index__ empties every dict that refers to it (the
    keyword dict of the call under way among them)."""

    def __index__(self):
        for referrer in gc.get_referrers(self):
            if isinstance(referrer, dict):
                referrer.clear()
        return 0


@pytest.mark.parametrize("cls", ALL_CLASSES, ids=lambda c: c.__name__)
def test_bound_arguments_outlive_the_python_code_of_conversions(cls):
    name = "other" if cls in MAP_CLASSES else "iterable"
    keywords = {name: {str(i) * 50: i for i in range(100)}, "capacity": ClearsCallDicts()}
    expected = dict(keywords[name])
    collection = cls.__new__(cls, **keywords)
    assert len(collection) == len(expected)
    if cls in MAP_CLASSES:
        assert dict(collection.items()) == expected
    else:
        assert set(collection) == set(expected)


# ---- Keys compared as they are stored -----------------------------------------------


@pytest.mark.parametrize("character", ["\u00e9", "\u20ac", "\U0001f600"], ids=["latin-1", "bmp", "astral"])
def test_str_lookups_leave_both_strings_as_they_were(collection_class, character):
    stored = character * 100_000
    probe = "".join([character] * 100_000)  # equal, distinct, built at run time
    assert probe is not stored
    sizes = (sys.getsizeof(stored), sys.getsizeof(probe))
    collection = collection_class([stored] if collection_class in SET_CLASSES else {stored: 1})
    assert probe in collection
    assert (sys.getsizeof(stored), sys.getsizeof(probe)) == sizes


# ---- Sizes of every wrong kind ------------------------------------------------------

BAD_SIZES = [
    pytest.param(-1, OverflowError, id="negative"),
    pytest.param(2**64, OverflowError, id="beyond 64 bits"),
    pytest.param(1.0, TypeError, id="float"),
    pytest.param(None, TypeError, id="None"),
    pytest.param("8", TypeError, id="str"),
]

BAD_EXPONENTS = [
    pytest.param(-1, OverflowError, id="negative"),
    pytest.param(2**32, OverflowError, id="beyond 32 bits"),
    pytest.param(0, ValueError, id="zero"),
    pytest.param(3.0, TypeError, id="float"),
    pytest.param("3", TypeError, id="str"),
]


@pytest.mark.parametrize(("size", "error"), BAD_SIZES)
def test_bad_sizes_raise_ordinary_errors(collection_class, size, error):
    with pytest.raises(error):
        collection_class(capacity=size)
    with pytest.raises(error):
        collection_class.with_options(capacity=size)


@pytest.mark.parametrize(("exponent", "error"), BAD_EXPONENTS)
def test_bad_exponents_raise_ordinary_errors(collection_class, exponent, error):
    with pytest.raises(error):
        collection_class.with_options(capacity=8, reserve_exponent=exponent)


ODD_EXPONENTS = [
    pytest.param(cls, exponent, id=f"{cls.__name__}-{exponent}")
    for cls in ALL_CLASSES
    # A funnel table keeps about 2^-(k+1) of its slots for its special array,
    # so a large exponent is a large table (refused memory from about 20 up,
    # the capacity overflow of construction from 54 up).
    for exponent in ([True, 10] if cls.__name__.startswith("Funnel") else [True, 63, 64, 200, 2**31, 2**32 - 1])
]


@pytest.mark.parametrize(("collection_class", "exponent"), ODD_EXPONENTS)
def test_odd_but_valid_exponents_build_or_raise_ordinary_errors(collection_class, exponent):
    # bool is an int; exponents from 64 up reserve nothing. Anything but an
    # Exception (the internal failure derives from BaseException) fails here.
    try:
        collection = collection_class.with_options(capacity=8, reserve_exponent=exponent)
    except Exception:  # noqa: BLE001 - any ordinary exception will do
        return
    assert len(collection) == 0


# ---- Keys that share one hash -----------------------------------------------------
# Python's int hash is not randomised: i * (2**61 - 1) hashes to 0 for every i,
# so a caller can hand a collection any number of keys of one hash. dict then
# compares a probe with every key before it; the collections must not do worse
# (each stored key compared at most once per lookup), and must stay correct
# through removals and reinsertions of such keys among ordinary ones.


class Shared:
    """Hashes to 0, like i * (2**61 - 1); counts its __eq__ calls."""

    calls = 0
    __slots__ = ("value",)

    def __init__(self, value):
        self.value = value

    def __hash__(self):
        return 0

    def __eq__(self, other):
        Shared.calls += 1
        return isinstance(other, Shared) and self.value == other.value


def _comparisons(container, n):
    """The __eq__ calls of inserting n keys of one hash, one miss, and a hit of each."""
    add = container.__setitem__ if hasattr(container, "keys") else (lambda k, v: container.add(k))
    Shared.calls = 0
    for i in range(n):
        add(Shared(i), i)
    counts = [Shared.calls]
    Shared.calls = 0
    assert Shared(-1) not in container
    counts.append(Shared.calls)
    Shared.calls = 0
    assert all(Shared(i) in container for i in range(n))
    counts.append(Shared.calls)
    return counts


@pytest.mark.parametrize("n", [100, 400])
def test_keys_sharing_one_hash_are_compared_once_per_lookup(collection_class, n):
    # dict's counts, the least there can be: every lookup compares each
    # stored key once (a miss n times; the i-th insertion's lookup i times).
    # At 400 keys a funnel table is displaced and some keys' uniform probes
    # name one slot twice.
    expected = [n * (n - 1) // 2, n, n * (n + 1) // 2]
    assert _comparisons({}, n) == expected
    assert _comparisons(collection_class(), n) == expected


def test_keys_sharing_one_hash_survive_churn_among_ordinary_keys(collection_class):
    keep = collection_class in MAP_CLASSES
    shared = [i * (2**61 - 1) for i in range(1, 600)]
    ordinary = list(range(3000, 4000))
    c = collection_class()
    model = {}
    for k in ordinary[:500] + shared + ordinary[500:]:
        if keep:
            c[k] = k
        else:
            c.add(k)
        model[k] = k
    for k in shared[::3] + ordinary[::7]:
        del model[k]
        if keep:
            del c[k]
        else:
            c.remove(k)
    for k in shared[::6]:
        model[k] = k
        if keep:
            c[k] = k
        else:
            c.add(k)
    assert_consistent(c)
    assert len(c) == len(model)
    assert all(k in c for k in model)
    gone = [k for k in shared[::3] if k not in model]
    assert gone and not any(k in c for k in gone)
    assert not any((i + 1000) * (2**61 - 1) in c for i in range(50))
    assert (dict(c) if keep else set(c)) == (model if keep else set(model))
