"""Set algebra: union, intersection, difference and symmetric difference as
new-set methods, update methods, plain operators (both roles) and in-place
operators, against every kind of operand; failures, partial effects and the
mutation counter."""

import operator
import sys

import pytest

import korvane

from support import CHANGED, MUTABLY, Unhashable, bumps, failing_after, other_engine

ES, FS = korvane.ElasticHashSet, korvane.FunnelHashSet
NOT_ITERABLE = "'int' object is not iterable"


# The receiver holds 0..9, the operand 5..14 with some items repeated (which
# only iterables can hold) and a float equal to an int of the receiver.
RECEIVER = list(range(10))
OPERAND = [5, 5, 6, 7.0, 8, 9, 10, 11, 12, 12, 13, 14]

OPERAND_KINDS = {
    "same-class": lambda cls, items: cls(items),
    "other-engine": lambda cls, items: other_engine(cls)(items),
    "builtin-set": lambda cls, items: set(items),
    "frozenset": lambda cls, items: frozenset(items),
    "list": lambda cls, items: list(items),
    "generator": lambda cls, items: (x for x in items),
    "dict-keys": lambda cls, items: dict.fromkeys(items).keys(),
}

# name of the new-set method, of the update method, the operator, the
# in-place operator, and what the built-in set computes.
ALGEBRA = [
    ("union", "update", operator.or_, operator.ior),
    ("intersection", "intersection_update", operator.and_, operator.iand),
    ("difference", "difference_update", operator.sub, operator.isub),
    ("symmetric_difference", "symmetric_difference_update", operator.xor, operator.ixor),
]
ALGEBRA_IDS = [row[0] for row in ALGEBRA]


@pytest.fixture(params=OPERAND_KINDS, ids=str)
def operand_kind(request):
    return OPERAND_KINDS[request.param]


def expected(op, receiver_items, operand_items):
    return op(set(receiver_items), set(operand_items))


# ---- Every form against every operand ------------------------------------------


@pytest.mark.parametrize("method, update, op, iop", ALGEBRA, ids=ALGEBRA_IDS)
def test_new_set_method(set_class, operand_kind, method, update, op, iop):
    s = set_class(RECEIVER)
    result = getattr(s, method)(operand_kind(set_class, OPERAND))
    assert type(result) is set_class and result is not s
    assert set(result) == expected(op, RECEIVER, OPERAND)
    assert set(s) == set(RECEIVER)


@pytest.mark.parametrize("method, update, op, iop", ALGEBRA, ids=ALGEBRA_IDS)
def test_update_method(set_class, operand_kind, method, update, op, iop):
    s = set_class(RECEIVER)
    assert getattr(s, update)(operand_kind(set_class, OPERAND)) is None
    assert set(s) == expected(op, RECEIVER, OPERAND)


@pytest.mark.parametrize("method, update, op, iop", ALGEBRA, ids=ALGEBRA_IDS)
def test_operator_with_the_set_on_the_left(set_class, operand_kind, method, update, op, iop):
    s = set_class(RECEIVER)
    result = op(s, operand_kind(set_class, OPERAND))
    assert type(result) is set_class and result is not s
    assert set(result) == expected(op, RECEIVER, OPERAND)
    assert set(s) == set(RECEIVER)


@pytest.mark.parametrize("method, update, op, iop", ALGEBRA, ids=ALGEBRA_IDS)
def test_operator_with_the_set_on_the_right(set_class, operand_kind, method, update, op, iop):
    s = set_class(RECEIVER)
    left = operand_kind(set_class, OPERAND)
    result = op(left, s)
    # A set collection on the left keeps the forward role (its class wins),
    # and dict views compute these operators themselves.
    if type(left) in (ES, FS):
        result_class = type(left)
    elif isinstance(left, type({}.keys())):
        result_class = set
    else:
        result_class = set_class
    assert type(result) is result_class
    assert set(result) == expected(op, OPERAND, RECEIVER)
    assert set(s) == set(RECEIVER)


@pytest.mark.parametrize("method, update, op, iop", ALGEBRA, ids=ALGEBRA_IDS)
def test_in_place_operator(set_class, operand_kind, method, update, op, iop):
    s = set_class(RECEIVER)
    alias = s
    s = iop(s, operand_kind(set_class, OPERAND))
    assert s is alias
    assert set(s) == expected(op, RECEIVER, OPERAND)


# ---- A non-iterable operand -----------------------------------------------------


@pytest.mark.parametrize(
    "operation",
    [
        lambda s: s.union(5),
        lambda s: s.intersection(5),
        lambda s: s.difference(5),
        lambda s: s.symmetric_difference(5),
        lambda s: s.update(5),
        lambda s: s.intersection_update(5),
        lambda s: s.difference_update(5),
        lambda s: s.symmetric_difference_update(5),
        lambda s: s | 5,
        lambda s: s & 5,
        lambda s: s - 5,
        lambda s: s ^ 5,
        lambda s: 5 | s,
        lambda s: 5 & s,
        lambda s: 5 - s,
        lambda s: 5 ^ s,
        lambda s: operator.ior(s, 5),
        lambda s: operator.iand(s, 5),
        lambda s: operator.isub(s, 5),
        lambda s: operator.ixor(s, 5),
    ],
)
def test_an_int_operand_fails_with_the_iteration_error(set_class, operation):
    s = set_class(RECEIVER)
    with pytest.raises(TypeError, match=NOT_ITERABLE):
        operation(s)
    assert set(s) == set(RECEIVER)


# ---- A set combined with itself ---------------------------------------------------


@pytest.mark.parametrize(
    "operation, result",
    [
        (lambda s: s.union(s), RECEIVER),
        (lambda s: s.intersection(s), RECEIVER),
        (lambda s: s.difference(s), []),
        (lambda s: s.symmetric_difference(s), []),
        (lambda s: s | s, RECEIVER),
        (lambda s: s & s, RECEIVER),
        (lambda s: s - s, []),
        (lambda s: s ^ s, []),
    ],
)
def test_new_set_forms_with_the_set_itself(set_class, operation, result):
    s = set_class(RECEIVER)
    combined = operation(s)
    assert type(combined) is set_class and combined is not s
    assert set(combined) == set(result)


@pytest.mark.parametrize(
    "operation",
    [
        lambda s: s.update(s),
        lambda s: s.intersection_update(s),
        lambda s: s.difference_update(s),
        lambda s: s.symmetric_difference_update(s),
        lambda s: operator.ior(s, s),
        lambda s: operator.iand(s, s),
        lambda s: operator.isub(s, s),
        lambda s: operator.ixor(s, s),
    ],
)
def test_update_forms_with_the_set_itself_are_refused(set_class, operation):
    s = set_class(RECEIVER)
    with pytest.raises(RuntimeError, match=MUTABLY):
        operation(s)
    assert set(s) == set(RECEIVER)


def test_operands_before_the_set_itself_keep_their_effect(set_class):
    s = set_class([1, 2])
    it = iter(s)
    with pytest.raises(RuntimeError, match=MUTABLY):
        s.update([3], s, [4])
    assert set(s) == {1, 2, 3}
    with pytest.raises(RuntimeError, match=CHANGED):  # what the call did is a change
        next(it)


def test_an_iterator_over_the_receiver_as_operand(set_class):
    s = set_class([1, 2])
    with pytest.raises(RuntimeError, match=MUTABLY):
        s.update(iter(s))
    assert set(s) == {1, 2}


# ---- Which objects survive ---------------------------------------------------------


@pytest.mark.parametrize(
    "operation",
    [
        lambda s: [1.0] | s,
        lambda s: s | [1.0],
        lambda s: [1.0] & s,
        lambda s: s & [1.0],
        lambda s: {1.0} | s,
        lambda s: s.union([1.0]),
        lambda s: s.intersection([1.0]),
    ],
)
def test_the_sets_own_element_objects_win(set_class, operation):
    s = set_class([1])
    (element,) = list(operation(s))
    assert type(element) is int


def test_the_other_engine_on_either_side_gives_the_left_class(set_class):
    left, right = set_class([1, 2]), other_engine(set_class)([2, 3])
    for op in (operator.or_, operator.and_, operator.sub, operator.xor):
        assert type(op(left, right)) is set_class
        assert type(op(right, left)) is other_engine(set_class)


def test_builtin_set_minus_set_collection(set_class):
    result = {1, 2, 3, 4} - set_class([2, 4, 6])
    assert type(result) is set_class
    assert set(result) == {1, 3}


# ---- Operand counts and order --------------------------------------------------------


@pytest.mark.parametrize("method", ["union", "intersection", "difference"])
def test_no_operand_gives_an_equal_new_set(set_class, method):
    s = set_class(RECEIVER)
    result = getattr(s, method)()
    assert type(result) is set_class and result is not s
    assert set(result) == set(RECEIVER)


@pytest.mark.parametrize("update", ["update", "intersection_update", "difference_update"])
def test_no_operand_changes_nothing(set_class, update):
    s = set_class(RECEIVER)
    assert not bumps(s, getattr(s, update))
    assert set(s) == set(RECEIVER)


@pytest.mark.parametrize(
    "method, op",
    [("union", operator.or_), ("intersection", operator.and_), ("difference", operator.sub)],
)
def test_several_operands_apply_left_to_right(set_class, method, op):
    s = set_class(range(20))
    a, b = range(5, 15), set_class(range(10, 25))
    assert set(getattr(s, method)(a, b)) == op(op(set(range(20)), set(a)), set(b))
    update = "update" if method == "union" else method + "_update"
    getattr(s, update)(a, b)
    assert set(s) == op(op(set(range(20)), set(a)), set(b))


def test_symmetric_difference_update_toggles_each_distinct_item_once(set_class):
    s = set_class()
    s.symmetric_difference_update([1, 1])
    assert set(s) == {1}
    s.symmetric_difference_update([1, 1.0, True])
    assert set(s) == set()


def test_toggle_adds_the_first_of_equal_items(set_class):
    s = set_class()
    s ^= [1.0, 1]
    (element,) = list(s)
    assert type(element) is float


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda s: s.union(x=1), "union() got an unexpected keyword argument 'x'"),
        (lambda s: s.update([1], others=[2]), "update() got an unexpected keyword argument 'others'"),
        (lambda s: s.symmetric_difference(), "symmetric_difference() missing 1 required positional argument: 'other'"),
        (
            lambda s: s.symmetric_difference_update([1], [2]),
            "symmetric_difference_update() takes 1 positional arguments but 2 were given",
        ),
    ],
)
def test_argument_errors(set_class, call, message):
    s = set_class([1])
    with pytest.raises(TypeError) as raised:
        call(s)
    assert str(raised.value) == f"{set_class.__name__}.{message}"
    assert set(s) == {1}


def test_symmetric_difference_other_by_keyword(set_class):
    s = set_class([1, 2])
    assert set(s.symmetric_difference(other=[2, 3])) == {1, 3}


# ---- Failures and partial effects -----------------------------------------------------


@pytest.mark.parametrize(
    "update, operand, after",
    [
        # absorb and discard-all keep what they did before the failure ...
        ("update", [10, 11, Unhashable()], {1, 2, 3, 10, 11}),
        ("difference_update", [1, 2, Unhashable()], {3}),
        # ... retain and toggle read the whole operand before changing anything.
        ("intersection_update", [1, Unhashable()], {1, 2, 3}),
        ("symmetric_difference_update", [1, 10, Unhashable()], {1, 2, 3}),
    ],
)
def test_partial_effects_after_an_unhashable_item(set_class, update, operand, after):
    s = set_class([1, 2, 3])
    it = iter(s)
    with pytest.raises(TypeError, match="unhashable type"):
        getattr(s, update)(operand)
    assert set(s) == after
    if after == {1, 2, 3}:
        assert next(it) in {1, 2, 3}  # nothing happened, nothing to invalidate
    else:
        with pytest.raises(RuntimeError, match=CHANGED):  # a partial change is a change
            next(it)


@pytest.mark.parametrize(
    "iop, after",
    [
        (operator.ior, {1, 2, 3, 10}),
        (operator.isub, {2, 3}),
        (operator.iand, {1, 2, 3}),
        (operator.ixor, {1, 2, 3}),
    ],
)
def test_in_place_operators_after_an_iteration_error(set_class, iop, after):
    s = set_class([1, 2, 3])
    with pytest.raises(ValueError, match="iteration failed"):
        iop(s, failing_after([1, 10]))
    assert set(s) == after


@pytest.mark.parametrize(
    "operation",
    [
        lambda s: s.union([4, Unhashable()]),
        lambda s: s.intersection([1, Unhashable()]),
        lambda s: s.difference([1, Unhashable()]),
        lambda s: s.symmetric_difference([1, Unhashable()]),
        lambda s: s | failing_after([4]),
        lambda s: failing_after([4]) - s,
    ],
)
def test_new_set_forms_leave_the_receiver_alone_on_failure(set_class, operation):
    s = set_class([1, 2, 3])
    with pytest.raises((TypeError, ValueError)):
        operation(s)
    assert set(s) == {1, 2, 3}


def test_earlier_operands_keep_their_effect(set_class):
    s = set_class([1, 2, 3])
    with pytest.raises(TypeError):
        s.difference_update([1], [Unhashable()])
    assert set(s) == {2, 3}


class RaisingEq:
    def __init__(self, n):
        self.n = n

    def __hash__(self):
        return 7

    def __eq__(self, other):
        if self is other:
            return True
        raise ValueError("no comparing")


def test_intersection_fails_when_a_membership_test_raises(set_class):
    kept, probe = RaisingEq(1), RaisingEq(2)
    s = set_class([kept, 1])
    for operation in (s.intersection, s.intersection_update, s.__and__, s.__iand__):
        with pytest.raises(ValueError, match="no comparing"):
            operation([probe, 1])
    assert kept in s  # found by identity: no comparison


@pytest.mark.parametrize("op", [operator.and_, operator.sub, operator.xor], ids=["and", "sub", "xor"])
def test_same_class_operator_fails_when_a_comparison_raises(set_class, op):
    s, t = set_class([RaisingEq(1), 1]), set_class([RaisingEq(2), 2])
    with pytest.raises(ValueError, match="no comparing"):
        op(s, t)
    assert len(s) == 2 and len(t) == 2


@pytest.mark.parametrize("op", [operator.or_, operator.and_, operator.sub, operator.xor],
                         ids=["or", "and", "sub", "xor"])
@pytest.mark.parametrize("sizes", [(0, 5), (5, 0), (100, 100), (3000, 1000), (1000, 3000)], ids=str)
def test_same_class_operators_agree_with_the_builtin_set(set_class, op, sizes):
    # Equal strings made apart on each side, so that identity tells whose
    # object an element of the result is: the left operand's wherever it has one.
    n, m = sizes
    left_items = [f"k{i}" for i in range(n)]
    right_items = [f"k{i}" for i in range(n // 2, n // 2 + m)]
    left_objects = {x: x for x in left_items}
    result = op(set_class(left_items), set_class(right_items))
    assert type(result) is set_class
    assert set(result) == op(set(left_items), set(right_items))
    assert all(element is left_objects[element] for element in result if element in left_objects)


@pytest.mark.parametrize(
    ("op", "sizes", "compared", "kept"),
    [
        # As the built-in set: the smaller operand is walked.
        (operator.and_, (1, 5), [("right", "left")], ["left"]),
        (operator.and_, (5, 1), [("left", "right")], ["left"]),
        # As a toggle of the left operand's copy: the left element is stored.
        (operator.xor, (1, 5), [("left", "right")], []),
        (operator.xor, (5, 1), [("left", "right")], []),
    ],
    ids=["and smaller left", "and smaller right", "xor smaller left", "xor smaller right"],
)
def test_same_class_operators_compare_each_equal_pair_once(set_class, op, sizes, compared, kept):
    # One pair of equal elements, one on each side: compared once, the stored
    # element on the left of __eq__; an intersection keeps the left operand's
    # object.
    calls = []

    class Named:
        def __init__(self, name):
            self.name = name

        def __hash__(self):
            return 1

        def __eq__(self, other):
            calls.append((self.name, other.name))
            return True

    def operands(make):
        left = make([Named("left")] + list(range(2, sizes[0] + 1)))
        right = make([Named("right")] + list(range(100, 100 + sizes[1] - 1)))
        return left, right

    result = op(*operands(set_class))
    assert calls == compared
    assert [x.name for x in result if isinstance(x, Named)] == kept
    if op is operator.and_:
        calls[:] = []
        _ = op(*operands(set))
        assert calls == compared


def test_xor_where_two_elements_equal_one_of_the_receiver(set_class):
    # An __eq__ that is no equivalence: a equals both b1 and b2, which differ.
    # Toggling b1 takes a out; b2 then finds nothing and enters.
    class Loose:
        def __init__(self, name):
            self.name = name

        def __hash__(self):
            return 1

        def __eq__(self, other):
            return "a" in (self.name, other.name)

    a, b1, b2 = Loose("a"), Loose("b1"), Loose("b2")
    right = set_class([b1, b2])
    first, second = list(right)
    result = set_class([a]) ^ right
    assert list(result) == [second]


def test_a_same_class_operand_being_written_is_refused(set_class):
    s, t = set_class([1]), set_class([2])

    class UpdatesFromT:
        def __hash__(self):
            s.update(t)  # t is held by the add below
            return 1

    with pytest.raises(RuntimeError, match=MUTABLY):
        t.add(UpdatesFromT())
    assert set(s) == {1} and set(t) == {2}


# ---- The mutation counter ----------------------------------------------------------------


@pytest.mark.parametrize(
    "operation, changes",
    [
        (lambda s: s.update([1, 2]), False),
        (lambda s: s.update([1], [9]), True),
        (lambda s: s.update([]), False),
        (lambda s: s.intersection_update([1, 2, 3, 4]), False),
        (lambda s: s.intersection_update([1]), True),
        (lambda s: s.intersection_update([]), True),
        (lambda s: s.difference_update([7, 8]), False),
        (lambda s: s.difference_update([7], [1]), True),
        (lambda s: s.symmetric_difference_update([]), False),
        (lambda s: s.symmetric_difference_update([9]), True),
        (lambda s: s.symmetric_difference_update([1]), True),
        (lambda s: operator.ior(s, [1]), False),
        (lambda s: operator.ior(s, [9]), True),
        (lambda s: operator.iand(s, [1, 2, 3]), False),
        (lambda s: operator.iand(s, [1]), True),
        (lambda s: operator.isub(s, [9]), False),
        (lambda s: operator.isub(s, [1]), True),
        (lambda s: operator.ixor(s, []), False),
        (lambda s: operator.ixor(s, [9]), True),
        (lambda s: s.union([9]), False),
        (lambda s: s | [9], False),
        (lambda s: [9] - s, False),
        (lambda s: s.symmetric_difference([9]), False),
    ],
)
def test_mutation_counter(set_class, operation, changes):
    s = set_class([1, 2, 3])
    assert bumps(s, lambda: operation(s)) == changes


def test_update_forms_bump_once_however_many_operands_change_the_set(set_class):
    s = set_class([1])
    it = iter(s)
    s.update([2], [3], [4])
    with pytest.raises(RuntimeError, match=CHANGED):
        next(it)
    assert set(s) == {1, 2, 3, 4}


# ---- Growth under bulk loads ---------------------------------------------------------


@pytest.mark.parametrize("operand_class", ["same", "list"])
def test_absorb_presizes_once(set_class, operand_class):
    s = set_class()
    items = range(5000)
    operand = set_class(items) if operand_class == "same" else list(items)
    s |= operand
    assert len(s) == 5000
    assert s.capacity == set_class(capacity=5000).capacity


def test_a_lying_length_only_sizes_the_table(set_class):
    class Lies:
        def __len__(self):
            return 10

        def __iter__(self):
            return iter(range(300))

    s = set_class()
    s.update(Lies())
    assert set(s) == set(range(300))


def test_a_raising_length_is_ignored(set_class):
    class LenRaises:
        def __len__(self):
            raise ValueError("no length")

        def __iter__(self):
            return iter([1, 2])

    s = set_class()
    s |= LenRaises()
    assert set(s) == {1, 2}


# Lengths beyond any table layout: nothing is allocated before sizing gives up.
@pytest.mark.parametrize("length", [2**62, sys.maxsize])
def test_a_length_no_table_can_hold_only_skips_the_sizing(set_class, length):
    class Huge:
        def __len__(self):
            return length

        def __iter__(self):
            return iter([1, 2])

    s = set_class([0])
    s.update(Huge())
    assert set(s) == {0, 1, 2}
    assert set(set_class(Huge())) == {1, 2}
