"""Set operators and comparison of keys and items views."""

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
