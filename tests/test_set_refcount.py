"""Reference counts of set elements: every operation, succeeding or failing
half-way, leaves each element with exactly the references it had."""

import operator
import sys
import textwrap
import weakref

import pytest

import support
from support import (
    Unhashable,
    failing_after,
    needs_address_space_limit,
    other_engine,
    refcounts,
    run_growth_script,
)


class Obj(support.Obj):
    """Colliding in groups of four, so that equality runs too."""

    def __hash__(self):
        return self.n // 4


def operations(cls):
    """(name, operation on (set, operand items)) covering every algebra form
    with a same-class, other-engine, built-in set and list operand."""
    kinds = [cls, other_engine(cls), set, list]
    ops = []
    for kind in kinds:
        ops += [
            lambda s, items, k=kind: s.union(k(items)),
            lambda s, items, k=kind: s.intersection(k(items)),
            lambda s, items, k=kind: s.difference(k(items)),
            lambda s, items, k=kind: s.symmetric_difference(k(items)),
            lambda s, items, k=kind: s.copy().update(k(items)),
            lambda s, items, k=kind: s.copy().intersection_update(k(items)),
            lambda s, items, k=kind: s.copy().difference_update(k(items)),
            lambda s, items, k=kind: s.copy().symmetric_difference_update(k(items)),
            lambda s, items, k=kind: s | k(items),
            lambda s, items, k=kind: s & k(items),
            lambda s, items, k=kind: s - k(items),
            lambda s, items, k=kind: s ^ k(items),
            lambda s, items, k=kind: k(items) | s,
            lambda s, items, k=kind: k(items) & s,
            lambda s, items, k=kind: k(items) - s,
            lambda s, items, k=kind: k(items) ^ s,
            lambda s, items, k=kind: operator.ixor(s.copy(), k(items)),
            lambda s, items, k=kind: s.issubset(k(items)),
            lambda s, items, k=kind: s.issuperset(k(items)),
            lambda s, items, k=kind: s.isdisjoint(k(items)),
            lambda s, items, k=kind: s == k(items),
            lambda s, items, k=kind: s != k(items),
        ]
    return ops


def test_algebra_and_comparisons_balance(set_class):
    receiver_items = [Obj(i) for i in range(0, 40)]
    operand_items = [Obj(i) for i in range(20, 60)] + [Obj(i) for i in range(20, 30)]  # equal duplicates
    watched = receiver_items + operand_items
    before = refcounts(watched)

    def exercise():
        s = set_class(receiver_items)
        for operation in operations(set_class):
            operation(s, operand_items)
        # A same-class source into an empty table, which stores without comparing.
        assert set_class(s) == s
        filled = set_class()
        filled.update(s)
        assert filled == s
        s.update(operand_items)
        s.intersection_update(operand_items[::2])
        s.difference_update(receiver_items[::3])
        s.symmetric_difference_update(operand_items)
        while len(s) > 10:
            s.pop()
        s.discard(Obj(21))
        s.clear()

    exercise()
    assert refcounts(watched) == before


@pytest.mark.parametrize(
    "operation",
    [
        lambda s, items: s.update(items + [Unhashable()]),
        lambda s, items: s.difference_update(items + [Unhashable()]),
        lambda s, items: s.intersection_update(items + [Unhashable()]),
        lambda s, items: s.symmetric_difference_update(items + [Unhashable()]),
        lambda s, items: s.update(failing_after(items)),
        lambda s, items: s.symmetric_difference_update(failing_after(items)),
        lambda s, items: s.intersection_update(failing_after(items)),
        lambda s, items: s.union(items, [Unhashable()]),
        lambda s, items: s.intersection(items, failing_after(items)),
        lambda s, items: s.symmetric_difference(items + [Unhashable()]),
        lambda s, items: s | failing_after(items),
        lambda s, items: failing_after(items) - s,
        lambda s, items: failing_after(items) ^ s,
        lambda s, items: s.update(items, s),
        lambda s, items: s.issubset(items + [Unhashable()]),
        lambda s, items: s.issuperset(failing_after(items[:5])),  # all present: reads on
        lambda s, items: type(s)(items + [Unhashable()]),
        lambda s, items: type(s)(failing_after(items)),
    ],
)
def test_failing_operands_balance(set_class, operation):
    receiver_items = [Obj(i) for i in range(0, 30)]
    operand_items = [Obj(i) for i in range(15, 45)] + [Obj(i) for i in range(15, 20)]
    watched = receiver_items + operand_items
    before = refcounts(watched)

    def exercise():
        s = set_class(receiver_items)
        with pytest.raises((TypeError, ValueError, RuntimeError)):
            operation(s, operand_items)

    exercise()
    assert refcounts(watched) == before


def test_removed_elements_are_released_at_once(set_class):
    stored, equal = Obj(1), Obj(1)
    alive = weakref.ref(stored)
    s = set_class([stored])
    del stored
    s.remove(equal)  # removing by an equal object releases the stored one
    assert alive() is None


def test_duplicates_offered_later_are_released(set_class):
    first, later = Obj(1), Obj(1)
    before = sys.getrefcount(later)
    s = set_class([first])
    s.add(later)
    s |= [later]
    s.update(set_class([later]))
    s ^= [later, later]  # toggles the element out ...
    s ^= [later, later]  # ... and back in, as `later`
    s.discard(later)
    assert sys.getrefcount(later) == before


def test_pop_hands_its_reference_over(set_class):
    element = Obj(7)
    s = set_class([element])
    before = sys.getrefcount(element)
    popped = s.pop()
    assert popped is element
    assert sys.getrefcount(element) == before  # the set's reference moved to `popped`
    del popped
    assert sys.getrefcount(element) == before - 1


def test_elements_die_with_their_set(set_class):
    element = Obj(3)
    alive = weakref.ref(element)
    s = set_class([element]) | [Obj(4)]
    del element
    assert alive() is not None
    del s
    assert alive() is None


# ---- Growth refused by the system ----------------------------------------------

# Fills a set, then keeps adding through `operation` under an address-space
# limit that refuses the next growth of its table its storage
# (offer_until_refused, support.py). Every element offered must then be held
# exactly once more if the set took it, and exactly as before if not: the
# refused one included.
GROWTH_SCRIPT = textwrap.dedent(
    """
    import operator, sys, korvane

    cls = getattr(korvane, sys.argv[1])
    offer = {
        "add": lambda s, x: s.add(x),
        "update": lambda s, x: s.update([x]),
        "ior": lambda s, x: operator.ior(s, [x]),
        "ixor": lambda s, x: operator.ixor(s, [x]),
    }[sys.argv[2]]

    class Obj:
        pass

    s = cls(range(150_000))
    elements = [Obj() for _ in range(400_000)]
    before = [sys.getrefcount(x) for x in elements]

    refused, stored = offer_until_refused(elements, lambda x: offer(s, x))
    after = [sys.getrefcount(x) for x in elements]
    balanced = all(after[i] == before[i] + (i < stored) for i in range(len(elements)))
    print(refused, balanced, len(s) == 150_000 + stored)
    """
)


@needs_address_space_limit
@pytest.mark.parametrize("operation", ["add", "update", "ior", "ixor"])
def test_growth_refused_by_the_system_balances(set_class, operation):
    verdicts = run_growth_script(GROWTH_SCRIPT, set_class.__name__, operation, timeout=120)
    assert verdicts == ["True", "True"]
