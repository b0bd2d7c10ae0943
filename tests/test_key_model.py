"""How keys are hashed and compared: identity first, exact int and str
without __eq__, everything else by rich comparison whose errors propagate."""

import pytest


class Collides:
    """Instances share one hash; equality decided by `token`."""

    def __init__(self, token):
        self.token = token

    def __hash__(self):
        return 42

    def __eq__(self, other):
        return isinstance(other, Collides) and self.token == other.token


class RaisingEq(Collides):
    __hash__ = Collides.__hash__

    def __eq__(self, other):
        raise ValueError("no comparison")


class RaisingBool:
    def __bool__(self):
        raise ValueError("no truth")


class FalsyEq(Collides):
    __hash__ = Collides.__hash__

    def __eq__(self, other):
        return RaisingBool()


class Text(str):
    pass


class Number(int):
    pass


def test_nan_is_found_by_identity_only(map_class):
    nan = float("nan")
    m = map_class()
    m[nan] = 1
    assert nan in m and m[nan] == 1
    assert float("nan") not in m


def test_one_one_point_zero_and_true_are_one_key(map_class):
    m = map_class()
    first = 10**20 // 10**20  # an int object made at run time
    m[first] = "int"
    m[1.0] = "float"
    m[True] = "bool"
    assert len(m) == 1
    assert m[1] == m[1.0] == m[True] == "bool"
    (kept,) = list(m)
    assert kept is first


def fresh(value):
    """An equal object made at run time, never the same constant object."""
    if type(value) is int:
        return int(str(value))
    if type(value) is str:
        return "".join(list(value))
    return value


@pytest.mark.parametrize(
    "stored, probe",
    [
        ("abc", Text("abc")),
        (Text("abc"), "abc"),
        (7, Number(7)),
        (Number(7), 7),
        (2**64, fresh(2**64)),
        (-(2**64), fresh(-(2**64))),
        (2**200 + 1, fresh(2**200 + 1)),
        (2**40, fresh(2**40)),
        (2**30, fresh(2**30)),
        ("\ud800x", fresh("\ud800x")),
        ("é" * 3, fresh("é" * 3)),
        ("a long ascii key " * 4, fresh("a long ascii key " * 4)),
        ((1, "a"), (1, fresh("a"))),
        (Collides(1), Collides(1)),
    ],
)
def test_equal_keys_are_one_entry(map_class, stored, probe):
    assert stored is not probe
    m = map_class()
    m[stored] = "first"
    assert probe in m
    m[probe] = "second"
    assert len(m) == 1
    assert m[stored] == "second"
    assert next(iter(m)) is stored


@pytest.mark.parametrize(
    "a, b",
    [
        # Same hash (the int hash is taken modulo 2**61 - 1), one fits 64 bits.
        (2**64 + 5, 13),
        (2**61 - 1, 0),
        (-(2**64), -(2**64) + 1),
        (2**64, -(2**64)),
        # Same hash (0), both wider than one digit.
        (2 * (2**61 - 1), 3 * (2**61 - 1)),
        (2 * (2**61 - 1), -2 * (2**61 - 1)),
        ("a", "b"),
        ("\ud800", "\ud801"),
        (Collides(1), Collides(2)),
        (1, "1"),
    ],
)
def test_different_keys_stay_apart(map_class, a, b):
    m = map_class()
    m[a] = "a"
    m[b] = "b"
    assert len(m) == 2
    assert (m[a], m[b]) == ("a", "b")


@pytest.mark.parametrize("cls", [RaisingEq, FalsyEq])
def test_raising_equality_propagates(map_class, cls):
    m = map_class()
    first, second = cls(1), cls(1)
    m[first] = 1
    with pytest.raises(ValueError):
        m[second] = 2  # compared with `first`
    assert len(m) == 1
    assert m[first] == 1  # found by identity, no comparison
    with pytest.raises(ValueError):
        m[cls(1)]
    with pytest.raises(ValueError):
        cls(1) in m  # noqa: B015 - the lookup is the test


class Logged:
    """Same hash for all; every __eq__ call is logged as (left, right)."""

    log = []

    def __init__(self, name):
        self.name = name

    def __hash__(self):
        return 7

    def __eq__(self, other):
        Logged.log.append((self.name, other.name))
        return False


@pytest.mark.parametrize(
    "operation",
    [lambda c, k: k in c, lambda c, k: c.add(k) if hasattr(c, "add") else c.__setitem__(k, 2)],
    ids=["membership", "insertion"],
)
def test_the_stored_key_is_the_left_operand_of_equality(collection_class, operation):
    collection = collection_class()
    stored = Logged("stored")
    reference = {stored: 1}
    if hasattr(collection, "add"):
        collection.add(stored)
    else:
        collection[stored] = 1
    Logged.log.clear()
    operation(reference, Logged("probe"))
    expected = list(Logged.log)
    Logged.log.clear()
    operation(collection, Logged("probe"))
    assert expected == [("stored", "probe")]
    assert Logged.log == expected


def test_unhashable_keys_raise_their_hashing_error(map_class):
    m = map_class()
    for operation in (lambda: m[[]], lambda: m.__setitem__([], 1), lambda: m.__delitem__([]), lambda: [] in m):
        with pytest.raises(TypeError, match="unhashable"):
            operation()
    assert len(m) == 0


def test_hash_errors_propagate_unchanged(map_class):
    class Broken:
        def __hash__(self):
            raise ZeroDivisionError("hash")

    m = map_class()
    with pytest.raises(ZeroDivisionError, match="hash"):
        m[Broken()] = 1
    assert len(m) == 0


def test_sets_test_membership_by_hash(set_class):
    s = set_class()
    assert frozenset() not in s
    with pytest.raises(TypeError, match="unhashable"):
        set() in s


def test_two_maps_with_equal_contents_usually_iterate_differently(map_class):
    keys = list(range(200))
    orders = set()
    for _ in range(4):
        m = map_class()
        for k in keys:
            m[k] = k
        assert sorted(m) == keys
        orders.add(tuple(m))
    assert len(orders) > 1
