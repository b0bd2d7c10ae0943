"""Set operators and comparison of keys and items views."""

import collections
import operator

import pytest

import korvane

OPERATORS = {"-": operator.sub, "&": operator.and_, "|": operator.or_, "^": operator.xor}


def sample(map_class):
    return map_class({1: "a", 2: "b", 3: "c"})


# ---- Operators --------------------------------------------------------------------

KEYS_CASES = [
    ("-", {2}, {1, 3}),
    ("-", [2, 2, 9], {1, 3}),
    ("-", (), {1, 2, 3}),
    ("&", {2, 9}, {2}),
    ("&", [3, 1], {1, 3}),
    ("&", set(), set()),
    ("|", {9}, {1, 2, 3, 9}),
    ("|", [9, 9, 1], {1, 2, 3, 9}),
    ("|", "ab", {1, 2, 3, "a", "b"}),
    ("^", {2, 9}, {1, 3, 9}),
    ("^", [9, 9], {1, 2, 3, 9}),
    ("^", [1, 1], {2, 3}),
    ("^", {1: None, 4: None}, {2, 3, 4}),
]


@pytest.mark.parametrize("op, other, expected", KEYS_CASES, ids=[f"{c[0]} {c[1]!r}" for c in KEYS_CASES])
def test_keys_view_operators(map_class, op, other, expected):
    result = OPERATORS[op](sample(map_class).keys(), other)
    assert type(result) is set
    assert result == expected


ITEMS_CASES = [
    ("-", [(2, "b")], {(1, "a"), (3, "c")}),
    ("-", {(2, "x")}, {(1, "a"), (2, "b"), (3, "c")}),
    ("&", {(2, "b"), (9, "z")}, {(2, "b")}),
    ("&", {(2, "x")}, set()),
    ("&", {2}, set()),
    ("|", [(9, "z")], {(1, "a"), (2, "b"), (3, "c"), (9, "z")}),
]


@pytest.mark.parametrize("op, other, expected", ITEMS_CASES, ids=[f"{c[0]} {c[1]!r}" for c in ITEMS_CASES])
def test_items_view_operators(map_class, op, other, expected):
    result = OPERATORS[op](sample(map_class).items(), other)
    assert type(result) is set
    assert result == expected


def test_items_views_have_no_symmetric_difference(map_class):
    with pytest.raises(TypeError, match="unsupported operand"):
        sample(map_class).items() ^ set()


@pytest.mark.parametrize("op", list(OPERATORS))
def test_values_views_have_no_set_operators(map_class, op):
    with pytest.raises(TypeError, match="unsupported operand"):
        OPERATORS[op](sample(map_class).values(), set())


@pytest.mark.parametrize("op", list(OPERATORS))
def test_view_on_the_right_is_not_supported(map_class, op):
    with pytest.raises(TypeError, match="unsupported operand"):
        OPERATORS[op]({1, 2}, sample(map_class).keys())


def test_augmented_assignment_rebinds_to_a_set(map_class):
    view = sample(map_class).keys()
    result = view
    result -= {1}
    assert type(result) is set and result == {2, 3}
    assert len(view) == 3


def test_views_of_both_engines_combine():
    elastic = korvane.ElasticHashMap({1: 1, 2: 2})
    funnel = korvane.FunnelHashMap({2: 2, 3: 3})
    assert elastic.keys() & funnel.keys() == {2}
    assert funnel.keys() ^ elastic.keys() == {1, 3}
    assert elastic.items() - funnel.items() == {(1, 1)}


def test_a_one_shot_iterator_is_consumed_by_the_first_phase_of_xor(map_class):
    m = sample(map_class)
    first, *rest = list(m)
    assert m.keys() ^ [first, 9] == set(rest) | {9}
    # The containment test of `first` consumes `first`, that of the next key
    # consumes 9 and exhausts the iterator: the second phase sees nothing.
    assert m.keys() ^ iter([first, 9]) == set(rest)
    assert m.keys() ^ iter([9, 8]) == {1, 2, 3}


@pytest.mark.parametrize(
    "op, other, error",
    [("-", 5, TypeError), ("&", 5, TypeError), ("|", 5, TypeError), ("^", 5, TypeError),
     ("-", "x", TypeError), ("|", [[1]], TypeError), ("^", [[1]], TypeError)],
    ids=["- int", "& int", "| int", "^ int", "- str containing ints", "| unhashable", "^ unhashable"],
)
def test_operator_errors_propagate(map_class, op, other, error):
    with pytest.raises(error):
        OPERATORS[op](sample(map_class).keys(), other)


def test_containment_errors_propagate(map_class):
    class Raising:
        def __contains__(self, item):
            raise ZeroDivisionError

        def __iter__(self):
            return iter(())

    for op in ("-", "&", "^"):
        with pytest.raises(ZeroDivisionError):
            OPERATORS[op](sample(map_class).keys(), Raising())
    assert sample(map_class).keys() | Raising() == {1, 2, 3}


def test_operators_inside_a_write_are_refused(map_class):
    m = sample(map_class)

    class Key:
        def __hash__(self):
            m.keys() - set()
            return 0

    with pytest.raises(RuntimeError, match="Already mutably borrowed"):
        m[Key()] = 1


# ---- Operands whose `in` is a scan ------------------------------------------------
# A list, a tuple, a deque or an object without __contains__ would make one
# containment test per element scan the whole operand; their items are looked
# up in the map instead, once each. The results are those of the containment
# tests; what the scan never did, a lookup does: it hashes.


class Counted:
    """Equal by value, a distinct object each, counting every __eq__ call."""

    calls = 0

    def __init__(self, value):
        self.value = value

    def __hash__(self):
        return hash(self.value)

    def __eq__(self, other):
        Counted.calls += 1
        return isinstance(other, Counted) and self.value == other.value


class ListWithOwnIter(list):
    """Its `in` is still list's, which reads the list, not this __iter__."""

    def __iter__(self):
        return iter(())


class OnlyIterable:
    """No __contains__: `in` iterates it afresh for every test."""

    def __init__(self, items):
        self.items = items

    def __iter__(self):
        return iter(self.items)


class AlwaysContains:
    """Its own `in` decides, whatever it iterates."""

    def __contains__(self, item):
        return True

    def __iter__(self):
        return iter(())


SCANNED = {
    "list": list,
    "tuple": tuple,
    "deque": collections.deque,
    "list subclass with its own __iter__": ListWithOwnIter,
    "iterable without __contains__": OnlyIterable,
}


def by_containment_tests(op, view, other):
    """What the operator's definition gives: a containment test in `other`
    per element, then for ^ the items of iter(other) that are not elements."""
    elements = list(view)
    if op == "&":
        return [e for e in elements if e in other]
    kept = [e for e in elements if e not in other]
    return kept + [x for x in other if x not in view] if op == "^" else kept


@pytest.mark.parametrize("make", SCANNED.values(), ids=SCANNED.keys())
@pytest.mark.parametrize("op", ["-", "&", "^"])
def test_scanned_operands_give_what_the_containment_tests_give(map_class, op, make):
    m = map_class({k: str(k) for k in range(1, 7)})
    keys = make([3, 9, 1, 9, 3.0])
    pairs = make([(2, "2"), (4, "x"), [5, "5"], (6, "6", 0), (9, "9"), (2, "2")])
    views = [m.keys()] if op == "^" else [m.keys(), m.items()]
    for view, other in zip(views, [keys, pairs]):
        result = OPERATORS[op](view, other)
        expected = by_containment_tests(op, view, other)
        assert result == set(expected)
        # The same objects: the map's 3, not the list's 3.0.
        assert sorted(map(repr, result)) == sorted(map(repr, set(expected)))


@pytest.mark.parametrize("make", SCANNED.values(), ids=SCANNED.keys())
@pytest.mark.parametrize("op", ["-", "&", "^"])
def test_scanned_operands_cost_one_lookup_per_item(map_class, op, make):
    # One containment test per key would compare n * n / 2 times.
    n = 300
    m = map_class({Counted(i): i for i in range(n)})
    other = make([Counted(i) for i in range(n // 2, n + n // 2)])
    Counted.calls = 0
    result = OPERATORS[op](m.keys(), other)
    assert Counted.calls <= 2 * n
    assert result == set(by_containment_tests(op, m.keys(), other))


@pytest.mark.parametrize("make", SCANNED.values(), ids=SCANNED.keys())
def test_unhashable_items_of_a_scanned_operand_raise_as_in_dict(map_class, make):
    m = map_class({1: "a", 2: "b"})
    for op in ("-", "&", "^"):
        with pytest.raises(TypeError, match="unhashable"):
            OPERATORS[op](m.keys(), make([1, [2]]))
        with pytest.raises(TypeError, match="unhashable"):
            OPERATORS[op]({1: "a", 2: "b"}.keys(), [1, [2]])
    # Items views hash a pair's key only; what is not a pair equals no element.
    with pytest.raises(TypeError, match="unhashable"):
        m.items() - make([([1], "a")])
    assert m.items() - make([(1, ["a"]), [2, "b"], {3}]) == {(1, "a"), (2, "b")}
    assert m.items() & make([(1, "a"), [2, "b"], {3}]) == {(1, "a")}


@pytest.mark.parametrize("make", SCANNED.values(), ids=SCANNED.keys())
def test_equality_with_a_scanned_operand_is_decided_by_one_lookup_per_item(map_class, make):
    n = 300
    m = map_class({Counted(i): i for i in range(n)})
    cases = [
        list(range(n))[::-1],          # every key, in another order
        list(range(1, n)) + [1],       # one key twice, one missing
        list(range(1, n + 1)),         # one key missing, one stranger
    ]
    for items in cases:
        for view, other in ((m.keys(), make([Counted(i) for i in items])),
                            (m.items(), make([(Counted(i), i) for i in items]))):
            Counted.calls = 0
            equal = view == other
            assert Counted.calls <= 2 * n  # one containment test per element: about n * n / 2
            sized = hasattr(other, "__len__")
            assert equal is (sized and len(other) == n and all(e in other for e in view))
    assert (m.keys() == make([Counted(i) for i in range(n)])) is hasattr(make([]), "__len__")


@pytest.mark.parametrize("make", [list, tuple, collections.deque], ids=["list", "tuple", "deque"])
def test_equality_with_a_scanned_operand_hashes_its_items(map_class, make):
    m = map_class({1: "a", 2: "b"})
    with pytest.raises(TypeError, match="unhashable"):
        m.keys() == make([1, [2]])  # noqa: B015 - the comparison is the test
    assert (m.keys() == make([1, [2], 3])) is False  # lengths differ: nothing is looked at
    assert (m.items() == make([(1, "a"), (2, ["b"])])) is False  # a pair's value is compared, not hashed


def test_operands_with_their_own_containment_test_keep_it(map_class):
    m = sample(map_class)
    assert m.keys() - AlwaysContains() == set()
    assert m.keys() & AlwaysContains() == {1, 2, 3}
    assert m.keys() - range(2, 10) == {1}
    assert m.keys() - {2: None} == {1, 3}


def test_a_list_changed_by_the_hash_of_its_item_is_read_as_it_was(map_class):
    m = sample(map_class)
    other = []

    class Clearing:
        def __hash__(self):
            other.clear()
            return 0

    other += [Clearing(), 1, 2]
    assert m.keys() - other == {3}
    assert other == []


# ---- Comparison -------------------------------------------------------------------

EQUALITY_CASES = [
    ("keys", {1, 2, 3}, True),
    ("keys", [3, 1, 2], True),
    ("keys", (1, 2, 3), True),
    ("keys", {1: None, 2: None, 3: None}, True),
    ("keys", [1, 2], False),
    ("keys", [1, 2, 2], False),
    ("keys", [1, 2, 4], False),
    ("keys", iter([1, 2, 3]), False),
    ("keys", 3, False),
    ("keys", None, False),
    ("items", {(1, "a"), (2, "b"), (3, "c")}, True),
    ("items", [(3, "c"), (2, "b"), (1, "a")], True),
    ("items", {(1, "a"), (2, "b"), (3, "x")}, False),
    ("items", {1, 2, 3}, False),
]


@pytest.mark.parametrize("kind, other, equal", EQUALITY_CASES,
                         ids=[f"{c[0]} {type(c[1]).__name__} {c[2]}" for c in EQUALITY_CASES])
def test_view_equality(map_class, kind, other, equal):
    view = getattr(sample(map_class), kind)()
    assert (view == other) is equal
    assert (view != other) is (not equal)


def test_string_equals_a_keys_view_of_its_characters(map_class):
    assert map_class.fromkeys("abc").keys() == "cab"


def test_views_of_equal_maps_are_equal(map_class):
    a, b = sample(map_class), sample(map_class)
    assert a.keys() == b.keys() and a.items() == b.items()
    assert a.keys() == {1: "x", 2: "y", 3: "z"}.keys()


def test_view_equality_propagates_containment_errors_only(map_class):
    class Raising:
        def __len__(self):
            return 3

        def __contains__(self, item):
            raise ZeroDivisionError

    class RaisingLen:
        def __len__(self):
            raise ZeroDivisionError

    with pytest.raises(ZeroDivisionError):
        sample(map_class).keys() == Raising()  # noqa: B015 - the comparison is the test
    with pytest.raises(ZeroDivisionError):
        sample(map_class).keys() != Raising()  # noqa: B015
    assert (sample(map_class).keys() == RaisingLen()) is False
    assert (sample(map_class).keys() != RaisingLen()) is True


def test_values_views_compare_by_identity(map_class):
    m = sample(map_class)
    values = m.values()
    assert values == values
    assert m.values() != m.values()
    assert (m.values() == ["a", "b", "c"]) is False


@pytest.mark.parametrize("op", ["<", "<=", ">", ">="])
@pytest.mark.parametrize("kind", ["keys", "items"])
def test_view_orderings_are_not_supported(map_class, kind, op):
    view = getattr(sample(map_class), kind)()
    with pytest.raises(TypeError, match="not supported"):
        eval(f"v {op} s", {"v": view, "s": {1}})


def test_set_like_views_are_unhashable(map_class):
    for view in (sample(map_class).keys(), sample(map_class).items()):
        with pytest.raises(TypeError, match="unhashable"):
            hash(view)
