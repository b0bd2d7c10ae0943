"""Set comparisons: isdisjoint, issubset and issuperset against every kind
of operand, how far they consume a generator, == and != against set-like and
other objects, and the missing orderings."""

import collections.abc
import operator

import pytest

import korvane

from support import MUTABLY, other_engine

ES, FS = korvane.ElasticHashSet, korvane.FunnelHashSet

OPERAND_KINDS = {
    "same-class": lambda cls, items: cls(items),
    "other-engine": lambda cls, items: other_engine(cls)(items),
    "builtin-set": lambda cls, items: set(items),
    "list": lambda cls, items: list(items),
    "generator": lambda cls, items: (x for x in items),
}

# (receiver, operand) pairs covering the answers of all three relations.
PAIRS = [
    ([], []),
    ([], [1]),
    ([1], []),
    ([1, 2], [1, 2]),
    ([1, 2], [1, 2, 2]),
    ([1, 2], [2, 1, 3]),
    ([1, 2, 3], [1, 2]),
    ([1, 2, 3], [3, 4]),
    ([1, 2], [3, 4]),
    (["a", 1, (2, 3)], [1.0, "a", (2, 3)]),
]


@pytest.fixture(params=OPERAND_KINDS, ids=str)
def operand_kind(request):
    return OPERAND_KINDS[request.param]


@pytest.mark.parametrize("receiver, operand", PAIRS)
@pytest.mark.parametrize("method", ["issubset", "issuperset", "isdisjoint"])
def test_relations_agree_with_the_builtin_set(set_class, operand_kind, method, receiver, operand):
    s = set_class(receiver)
    answer = getattr(s, method)(operand_kind(set_class, operand))
    assert answer is getattr(set(receiver), method)(operand)


class Counted:
    """An iterable that counts how many items were taken from it."""

    def __init__(self, items):
        self.items = items
        self.taken = 0

    def __iter__(self):
        for item in self.items:
            self.taken += 1
            yield item


@pytest.mark.parametrize(
    "method, receiver, operand, answer, taken",
    [
        # issubset reads everything, even when the answer is clear at once.
        ("issubset", [1, 2, 3, 4, 5], [9, 8, 7], False, 3),
        ("issubset", [1], [1, 2, 3, 4], True, 4),
        # issuperset stops at the first missing item, isdisjoint at the
        # first common one.
        ("issuperset", [1, 2, 3], [1, 9, 2, 3], False, 2),
        ("issuperset", [1, 2, 3], [1, 2], True, 2),
        ("isdisjoint", [1, 2, 3], [7, 2, 8, 9], False, 2),
        ("isdisjoint", [1, 2, 3], [7, 8], True, 2),
    ],
)
def test_how_far_a_generator_is_consumed(set_class, method, receiver, operand, answer, taken):
    source = Counted(operand)
    assert getattr(set_class(receiver), method)(source) is answer
    assert source.taken == taken


@pytest.mark.parametrize("method", ["issubset", "issuperset", "isdisjoint"])
def test_a_non_iterable_operand_raises_even_for_an_empty_set(set_class, method):
    with pytest.raises(TypeError, match="'int' object is not iterable"):
        getattr(set_class(), method)(5)


@pytest.mark.parametrize("method", ["issubset", "issuperset", "isdisjoint"])
def test_an_unhashable_item_raises(set_class, method):
    # Each method meets the list before it can stop.
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        getattr(set_class([1]), method)([[0]])


@pytest.mark.parametrize(
    "items, subset, superset, disjoint",
    [([], True, True, True), ([1, 2], True, True, False)],
)
def test_a_set_related_to_itself(set_class, items, subset, superset, disjoint):
    s = set_class(items)
    assert s.issubset(s) is subset
    assert s.issuperset(s) is superset
    assert s.isdisjoint(s) is disjoint
    assert (s == s) is True and (s != s) is False


def test_a_same_class_operand_is_not_hashed_again(set_class):
    calls = []

    class Counting:
        def __init__(self, n):
            self.n = n

        def __hash__(self):
            calls.append(self.n)
            return self.n

        def __eq__(self, other):
            return isinstance(other, Counting) and other.n == self.n

    a = set_class(Counting(i) for i in range(10))
    b = set_class(Counting(i) for i in range(5, 20))
    calls.clear()
    a.issubset(b), a.issuperset(b), a.isdisjoint(b), a == b, a != b
    assert calls == []


def test_a_same_class_operand_being_written_is_refused(set_class):
    s, t = set_class([1]), set_class([2])
    seen = []

    class ComparesWithT:
        def __hash__(self):
            for method in ("issubset", "issuperset", "isdisjoint"):
                with pytest.raises(RuntimeError, match=MUTABLY):
                    getattr(s, method)(t)
            with pytest.raises(RuntimeError, match=MUTABLY):
                s == t
            seen.append(True)
            return 1

    t.add(ComparesWithT())
    assert seen == [True]


def test_the_receiver_being_written_is_refused(set_class):
    s = set_class([1])
    seen = []

    class ComparesS:
        def __hash__(self):
            with pytest.raises(RuntimeError, match=MUTABLY):
                s.issubset([1])
            with pytest.raises(RuntimeError, match=MUTABLY):
                s == {1}
            seen.append(True)
            return 1

    s.add(ComparesS())
    assert seen == [True]


# ---- Equality ---------------------------------------------------------------------


class SetLike(collections.abc.Set):
    def __init__(self, items):
        self.items = list(dict.fromkeys(items))

    def __contains__(self, item):
        return item in self.items

    def __iter__(self):
        return iter(self.items)

    def __len__(self):
        return len(self.items)


class LenRaises(SetLike):
    def __len__(self):
        raise ValueError("no length")


@pytest.mark.parametrize(
    "other, equal",
    [
        ({1, 2, 3}, True),
        ({1, 2}, False),
        ({1, 2, 4}, False),
        (frozenset({1, 2, 3}), True),
        (frozenset({1.0, 2, 3}), True),
        (SetLike([3, 2, 1]), True),
        (SetLike([1, 2]), False),
        ({1: 0, 2: 0, 3: 0}.keys(), True),
        ([1, 2, 3], False),
        ((1, 2, 3), False),
        ({1: 0, 2: 0, 3: 0}, False),
        (None, False),
    ],
    ids=lambda value: type(value).__name__,
)
def test_equality_with_foreign_objects(set_class, other, equal):
    s = set_class([1, 2, 3])
    assert (s == other) is equal
    assert (other == s) is equal
    assert (s != other) is (not equal)
    assert (other != s) is (not equal)


def test_a_set_like_whose_length_raises_is_unequal(set_class):
    s, other = set_class([1, 2, 3]), LenRaises([1, 2, 3])
    assert (s == other) is False
    assert (s != other) is True


@pytest.mark.parametrize("other_class", [ES, FS], ids=["Elastic", "Funnel"])
@pytest.mark.parametrize(
    "left, right, equal",
    [([], [], True), ([1, 2], [2, 1], True), ([1, 2], [1, 3], False), ([1], [1, 2], False)],
)
def test_equality_between_set_collections(set_class, other_class, left, right, equal):
    a, b = set_class(left), other_class(right)
    assert (a == b) is equal and (b == a) is equal
    assert (a != b) is (not equal) and (b != a) is (not equal)


def test_equality_with_a_set_like_whose_iteration_fails(set_class):
    class IterRaises(SetLike):
        def __iter__(self):
            raise ValueError("no iteration")

    with pytest.raises(ValueError, match="no iteration"):
        set_class([1]) == IterRaises([1])


def test_equality_that_calls_eq_propagates_its_errors(set_class):
    class RaisingEq:
        def __hash__(self):
            return 1

        def __eq__(self, other):
            raise ValueError("no comparing")

    with pytest.raises(ValueError, match="no comparing"):
        set_class([RaisingEq()]) == {RaisingEq()}  # noqa: B015 - the comparison is the test


@pytest.mark.parametrize("op", [operator.lt, operator.le, operator.gt, operator.ge], ids=lambda op: op.__name__)
@pytest.mark.parametrize(
    "make_other",
    [lambda cls: cls([1]), lambda cls: other_engine(cls)([1]), lambda cls: {1}, lambda cls: frozenset({1}), lambda cls: 1],
    ids=["same-class", "other-engine", "set", "frozenset", "int"],
)
def test_orderings_are_not_supported(set_class, op, make_other):
    s, other = set_class([1]), make_other(set_class)
    with pytest.raises(TypeError, match="not supported between instances"):
        op(s, other)
    with pytest.raises(TypeError, match="not supported between instances"):
        op(other, s)


def test_comparisons_leave_iterators_alone(set_class):
    s = set_class([1, 2])
    it = iter(s)
    s == {1, 2}, s != [1], s.issubset([1, 2]), s.issuperset(s), s.isdisjoint(set_class())
    assert next(it) in {1, 2}
