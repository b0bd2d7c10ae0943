"""Map comparison, repr, `|` and `|=`."""

import collections

import pytest

import korvane

from support import CHANGED, CountingHash, WritesOnCompare, contents, other_engine

NAN = float("nan")


class KeysLenGetitem:
    """Looks like a mapping to equality: `keys` exists (and raises if called),
    plus a length and subscription."""

    def __init__(self, data):
        self.data = data

    def keys(self):
        raise AssertionError("equality must not call keys()")

    def __len__(self):
        return len(self.data)

    def __getitem__(self, key):
        return self.data[key]


class NoKeys:
    def __len__(self):
        return 1

    def __getitem__(self, key):
        return 1


class RaisingEq:
    def __eq__(self, other):
        raise ZeroDivisionError

    __hash__ = object.__hash__


class RaisingBool:
    def __bool__(self):
        raise ZeroDivisionError


class FalsyEq:
    def __eq__(self, other):
        return RaisingBool()

    __hash__ = object.__hash__


# ---- == and != ------------------------------------------------------------------

DATA = {"a": 1, 2: [3], (4, 5): None}

EQUALITY_CASES = [
    ("equal dict", lambda C: dict(DATA), True),
    ("dict with another value", lambda C: {**DATA, "a": 2}, False),
    ("dict with another key", lambda C: {"z": 1, 2: [3], (4, 5): None}, False),
    ("shorter dict", lambda C: {"a": 1}, False),
    ("ordered dict", lambda C: collections.OrderedDict(DATA), True),
    ("counter-like dict subclass", lambda C: type("D", (dict,), {})(DATA), True),
    ("same class", lambda C: C(DATA), True),
    ("same class, other value", lambda C: C({**DATA, 2: [4]}), False),
    ("other engine", lambda C: other_engine(C)(DATA), True),
    ("keys, len and getitem", lambda C: KeysLenGetitem(dict(DATA)), True),
    ("mapping missing a key", lambda C: KeysLenGetitem({"a": 1, 2: [3], "x": None}), False),
    ("no keys attribute", lambda C: NoKeys(), False),
    ("list of pairs", lambda C: list(DATA.items()), False),
    ("None", lambda C: None, False),
    ("int", lambda C: 3, False),
]


@pytest.mark.parametrize("name, make_other, equal", EQUALITY_CASES, ids=[c[0] for c in EQUALITY_CASES])
def test_equality(map_class, name, make_other, equal):
    m = map_class(DATA)
    other = make_other(map_class)
    assert (m == other) is equal
    assert (m != other) is (not equal)


@pytest.mark.parametrize(
    "other, equal",
    [({}, True), ([], False), (None, False), ((), False), (korvane.FunnelHashMap(), True),
     (korvane.ElasticHashMap(), True)],
    ids=repr,
)
def test_empty_map_equality(map_class, other, equal):
    assert (map_class() == other) is equal


def test_equality_from_the_dict_side(map_class):
    m = map_class(DATA)
    assert dict(DATA) == m and not (dict(DATA) != m)
    assert {"a": 1} != m


def test_values_compare_by_identity_first_as_in_dict(map_class):
    # A NaN is equal to itself as the very object; a map that holds itself
    # is equal to itself without comparing itself with itself for ever.
    for data in ({NAN: 1, "k": "v"}, {"nan value": NAN}, {"nan value": NAN, NAN: NAN}):
        m = map_class(data)
        assert m == m and m == m.copy() and m == dict(data) and not (m != m)
    assert map_class({"k": NAN}) != {"k": float("nan")}
    m, d = map_class(), {}
    m["self"], d["self"] = m, d
    assert (m == m, m != m) == (d == d, d != d) == (True, False)
    assert m == {"self": m}


@pytest.mark.parametrize("value", [RaisingEq(), FalsyEq()], ids=["__eq__ raises", "truth test raises"])
def test_errors_while_comparing_values_propagate(map_class, value):
    # Another object of the same kind: the very same one is equal unasked.
    m, theirs = map_class({"k": value}), type(value)()
    assert m == {"k": value}
    for other in ({"k": theirs}, map_class({"k": theirs}), KeysLenGetitem({"k": theirs})):
        with pytest.raises(ZeroDivisionError):
            m == other  # noqa: B015 - the comparison is the test
        with pytest.raises(ZeroDivisionError):
            m != other  # noqa: B015


@pytest.mark.parametrize(
    "other",
    [KeysLenGetitem({"x": 1}), type("BadLen", (), {"keys": 1, "__len__": lambda self: 1 / 0})(),
     type("BadAttr", (), {"__getattr__": lambda self, name: 1 / 0, "__len__": lambda self: 1})()],
    ids=["subscript raises KeyError", "len raises", "attribute lookup raises"],
)
def test_errors_of_the_other_operand_mean_unequal(map_class, other):
    m = map_class({"k": 1})
    assert (m == other) is False
    assert (m != other) is True


def test_same_class_equality_uses_stored_hashes(map_class):
    keys = [CountingHash(i) for i in range(20)]
    a, b = map_class(), map_class()
    for k in keys:
        a[k] = b[k] = k.n
    before = CountingHash.calls
    assert a == b
    assert CountingHash.calls == before


@pytest.mark.parametrize("op", ["<", "<=", ">", ">="])
def test_orderings_are_not_supported(map_class, op):
    with pytest.raises(TypeError, match="not supported"):
        eval(f"a {op} b", {"a": map_class(), "b": map_class()})
    with pytest.raises(TypeError, match="not supported"):
        eval(f"a {op} b", {"a": map_class(), "b": {}})


def test_maps_are_unhashable(map_class):
    with pytest.raises(TypeError, match="unhashable"):
        hash(map_class())


def test_equality_from_a_value_that_writes_the_map_is_refused(map_class):
    m = map_class()
    m["k"] = WritesOnCompare(m)
    with pytest.raises(RuntimeError, match="Already borrowed"):
        m == {"k": WritesOnCompare(m)}  # noqa: B015 - the comparison is the test
    assert "x" not in m


# ---- repr -----------------------------------------------------------------------

@pytest.mark.parametrize("n", [0, 3, 100])
def test_repr(map_class, n):
    m = map_class({i: i for i in range(n)})
    assert repr(m) == f"{map_class.__name__}(len={n}, capacity={m.capacity})"


def test_repr_of_an_elastic_map_with_three_entries():
    m = korvane.ElasticHashMap({1: 1, 2: 2, 3: 3})
    assert repr(m) == "ElasticHashMap(len=3, capacity=14)"


def test_repr_runs_no_code_of_the_contents(map_class):
    class Loud:
        def __repr__(self):
            raise AssertionError("repr of a key or value")

    m = map_class({"k": Loud()})
    assert repr(m).startswith(map_class.__name__)


# ---- | ----------------------------------------------------------------------------

def test_map_or_dict(map_class):
    m = map_class({"a": 1, "b": 2})
    result = m | {"b": 3, "c": 4}
    assert type(result) is map_class
    assert contents(result) == {"a": 1, "b": 3, "c": 4}
    assert contents(m) == {"a": 1, "b": 2}


def test_dict_or_map(map_class):
    m = map_class({"b": 3, "c": 4})
    result = {"a": 1, "b": 2} | m
    assert type(result) is map_class
    assert contents(result) == {"a": 1, "b": 3, "c": 4}


@pytest.mark.parametrize(
    "right, expected",
    [
        (lambda C: [("b", 3), ("c", 4)], {"a": 1, "b": 3, "c": 4}),
        (lambda C: C({"b": 3}), {"a": 1, "b": 3}),
        (lambda C: other_engine(C)({"b": 3}), {"a": 1, "b": 3}),
        (lambda C: KeysLenGetitem({}), None),
        (lambda C: {}, {"a": 1, "b": 2}),
    ],
    ids=["pairs", "same class", "other engine", "mapping whose keys raises", "empty dict"],
)
def test_map_or_any_update_source(map_class, right, expected):
    m = map_class({"a": 1, "b": 2})
    if expected is None:
        with pytest.raises(AssertionError):
            m | right(map_class)
        return
    result = m | right(map_class)
    assert type(result) is map_class
    assert contents(result) == expected


def test_cross_engine_results_take_the_left_class():
    e = korvane.ElasticHashMap({1: "e", 2: "e"})
    f = korvane.FunnelHashMap({2: "f", 3: "f"})
    left_elastic = e | f
    left_funnel = f | e
    assert type(left_elastic) is korvane.ElasticHashMap
    assert type(left_funnel) is korvane.FunnelHashMap
    assert contents(left_elastic) == {1: "e", 2: "f", 3: "f"}
    assert contents(left_funnel) == {1: "e", 2: "e", 3: "f"}


def test_first_key_object_stays_in_both_roles(map_class):
    first, second = (1, "".join("k")), (1, "".join("k"))
    forward = map_class({first: "left"}) | {second: "right"}
    reflected = {first: "left"} | map_class({second: "right"})
    for result in (forward, reflected):
        assert result[first] == "right"
        assert next(iter(result)) is first


def test_map_or_itself_is_an_equal_copy(map_class):
    m = map_class({"a": 1, "b": 2})
    result = m | m
    assert result == m and result is not m


@pytest.mark.parametrize(
    "right, error, message",
    [(5, TypeError, "'int' object is not iterable"),
     ([1], ValueError, "update sequence elements must be 2-tuples")],
    ids=["int", "bad pair"],
)
def test_map_or_unsuitable_right_operand_raises_the_update_error(map_class, right, error, message):
    with pytest.raises(error, match=message):
        map_class({"a": 1}) | right


@pytest.mark.parametrize(
    "left, error, message",
    [(5, TypeError, "'int' object is not iterable"),
     (None, TypeError, "'NoneType' object is not iterable"),
     (["a"], ValueError, "update sequence elements must be 2-tuples")],
    ids=["int", "None", "bad pair"],
)
def test_unsuitable_left_operand_raises_the_update_error(map_class, left, error, message):
    # the map serves as the right operand and reads the left one as an update
    # source, whose error propagates
    with pytest.raises(error, match=message):
        left | map_class({"a": 1})


def test_reflected_or_with_pairs_on_the_left(map_class):
    result = (("a", 1), ("b", 2)) | map_class({"b": 3})
    assert type(result) is map_class
    assert contents(result) == {"a": 1, "b": 3}


def test_or_is_sized_once_for_both_operands(map_class):
    m = map_class({i: i for i in range(10)})
    result = m | {i: i for i in range(10, 600)}
    assert result.capacity == map_class(capacity=600).capacity


def test_or_with_a_lying_length_on_the_right(map_class):
    class Lying:
        def __len__(self):
            return 2**63 - 1

        def __iter__(self):
            return iter([("b", 2)])

    result = map_class({"a": 1}) | Lying()
    assert contents(result) == {"a": 1, "b": 2}


# ---- |= ---------------------------------------------------------------------------

def test_inplace_or_keeps_identity(map_class):
    m = map_class({"a": 1})
    original = m
    m |= {"a": 2, "b": 3}
    assert m is original
    assert contents(m) == {"a": 2, "b": 3}


@pytest.mark.parametrize("other", [{}, [], (), korvane.FunnelHashMap(), korvane.ElasticHashMap()], ids=repr)
def test_inplace_or_with_an_empty_source_keeps_iterators_valid(map_class, other):
    m = map_class({"a": 1})
    it = iter(m)
    m |= other
    assert list(it) == ["a"]


def test_inplace_or_that_stores_invalidates_iterators(map_class):
    m = map_class({"a": 1})
    it = iter(m)
    m |= {"a": 1}
    with pytest.raises(RuntimeError, match=CHANGED):
        next(it)


@pytest.mark.parametrize(
    "other, error",
    [(5, TypeError), ([1], ValueError), ([([], 2)], TypeError)],
    ids=["int", "bad pair", "unhashable key"],
)
def test_inplace_or_errors_propagate_without_bump(map_class, other, error):
    m = map_class({"a": 1})
    it = iter(m)
    with pytest.raises(error):
        m |= other
    assert list(it) == ["a"]


def test_inplace_or_that_stored_before_failing_invalidates_iterators(map_class):
    m = map_class({"a": 1})
    it = iter(m)
    with pytest.raises(TypeError):
        m |= [("x", 1), ([], 2)]
    assert contents(m) == {"a": 1, "x": 1}
    with pytest.raises(RuntimeError, match=CHANGED):
        next(it)


def test_inplace_or_with_pairs_and_other_engine(map_class):
    m = map_class()
    m |= [("a", 1)]
    m |= other_engine(map_class)({"b": 2})
    assert contents(m) == {"a": 1, "b": 2}


def test_or_with_a_map_being_changed_is_refused(map_class):
    # A map held by a writer cannot serve as an operand: `|` raises the
    # borrow's RuntimeError, on either side.
    m = map_class()
    seen = []

    class Source:
        def keys(self):
            for operation in (lambda: m | {}, lambda: {} | m):
                with pytest.raises(RuntimeError, match="Already mutably borrowed"):
                    operation()
                seen.append(True)
            return []

    m.update(Source())
    assert seen == [True, True]
