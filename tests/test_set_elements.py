"""Set objects: construction from an iterable, add, remove, discard, pop,
clear, copy, repr, with_options, __class_getitem__ and the text signatures."""

import types

import pytest

import korvane

from support import CountingHash, bumps

ES, FS = korvane.ElasticHashSet, korvane.FunnelHashSet


# ---- Construction -------------------------------------------------------------


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: [1, 1, 2], {1, 2}),
        (lambda: "abc", {"a", "b", "c"}),
        (lambda: None, set()),
        (lambda: (x for x in range(5)), set(range(5))),
        (lambda: {1: "a", 2: "b"}, {1, 2}),
        (lambda: range(100), set(range(100))),
    ],
    ids=["list-with-duplicate", "string", "None", "generator", "dict", "range"],
)
def test_construction_from_iterable(set_class, make, expected):
    s = set_class(make())
    assert len(s) == len(expected)
    assert set(s) == expected


@pytest.mark.parametrize("source_class", [ES, FS], ids=["Elastic", "Funnel"])
def test_construction_from_a_set_collection(set_class, source_class):
    source = source_class(CountingHash(i) for i in range(20))
    CountingHash.calls = 0
    s = set_class(source)
    updated = set_class()
    updated.update(source)
    # Only a set of the same class hands over its stored hashes.
    assert (CountingHash.calls == 0) == (source_class is set_class)
    assert set(s) == set(updated) == set(source)


def test_construction_from_a_non_iterable(set_class):
    with pytest.raises(TypeError, match="'int' object is not iterable"):
        set_class(5)


def test_construction_from_an_unhashable_item_creates_nothing(set_class):
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        set_class([1, 2, [3]])


def test_construction_keeps_the_first_of_equal_elements(set_class):
    s = set_class([1, 1.0, True])
    assert len(s) == 1
    assert type(next(iter(s))) is int


def test_capacity_is_kept_when_the_iterable_fits(set_class):
    assert set_class(range(3), capacity=500).capacity == set_class(capacity=500).capacity


# ---- add ----------------------------------------------------------------------


def test_add_1_then_1_0_keeps_the_int_and_bumps_once(set_class):
    s = set_class()
    assert bumps(s, lambda: s.add(1))
    assert not bumps(s, lambda: s.add(1.0))
    assert len(s) == 1
    (element,) = list(s)
    assert type(element) is int


def test_add_by_keyword(set_class):
    s = set_class()
    assert s.add(value="x") is None
    assert "x" in s


@pytest.mark.parametrize("method", ["add", "remove", "discard"])
def test_a_builtin_set_element_raises_the_hashing_error(set_class, method):
    s = set_class([frozenset({1})])
    with pytest.raises(TypeError, match="unhashable type: 'set'"):
        getattr(s, method)({1})
    assert set(s) == {frozenset({1})}


def test_add_whose_hash_reads_the_same_set(set_class):
    s = set_class([1])

    class ReadsTheSet:
        def __hash__(self):
            len(s)
            return 1

    with pytest.raises(RuntimeError, match="Already mutably borrowed"):
        s.add(ReadsTheSet())
    assert set(s) == {1}


def test_add_many_grows(set_class):
    s = set_class()
    for i in range(1000):
        s.add(i)
    assert len(s) == 1000
    assert set(s) == set(range(1000))
    assert s.capacity >= 1000


# ---- remove and discard --------------------------------------------------------


def test_remove_and_discard_of_present_elements(set_class):
    s = set_class(["a", "b", "c"])
    assert bumps(s, lambda: s.remove("a"))
    assert bumps(s, lambda: s.discard("b"))
    assert set(s) == {"c"}


def test_discard_of_an_absent_element_keeps_iterators(set_class):
    s = set_class([1, 2])
    assert not bumps(s, lambda: s.discard(3))
    assert len(s) == 2


# KeyError always carries the missing element as its one argument, the way
# set.remove reports it: None, tuples and KeyError instances included.
@pytest.mark.parametrize(
    "element",
    [None, (1, 2), (), KeyError("inner"), "plain", 42],
    ids=["None", "tuple", "empty-tuple", "KeyError-instance", "str", "int"],
)
def test_remove_of_an_absent_element(set_class, element):
    s = set_class([0])
    with pytest.raises(KeyError) as raised:
        s.remove(element)
    assert raised.value.args == (element,)
    assert raised.value is not element
    assert set(s) == {0}


def test_remove_with_an_equal_object_drops_the_stored_one(set_class):
    s = set_class([1])
    s.remove(1.0)
    assert len(s) == 0


# ---- pop -----------------------------------------------------------------------


def test_pop_returns_what_a_fresh_iterator_yields_first(set_class):
    s = set_class(range(300))
    popped = set()
    while s:
        first = next(iter(s))
        assert s.pop() is first
        popped.add(first)
    assert popped == set(range(300))


def test_pop_on_an_empty_set(set_class):
    s = set_class()
    with pytest.raises(KeyError) as raised:
        s.pop()
    assert raised.value.args == ("pop from an empty set",)
    assert not bumps(s, lambda: pytest.raises(KeyError, s.pop))


def test_pop_bumps(set_class):
    s = set_class([1])
    assert bumps(s, s.pop)


# ---- clear ---------------------------------------------------------------------


def test_clear_keeps_the_capacity_and_always_bumps(set_class):
    s = set_class(range(50))
    capacity = s.capacity
    assert bumps(s, s.clear)
    assert len(s) == 0 and list(s) == []
    assert s.capacity == capacity
    assert bumps(s, s.clear)  # already empty


# ---- copy ----------------------------------------------------------------------


def test_copy_is_an_equal_independent_set(set_class):
    s = set_class(range(20))
    c = s.copy()
    assert type(c) is set_class and c is not s
    assert set(c) == set(s)
    c.add(100)
    s.discard(0)
    assert 100 not in s and 0 in c


def test_copy_does_not_hash_again(set_class):
    s = set_class(CountingHash(i) for i in range(50))
    CountingHash.calls = 0
    assert len(s.copy()) == 50
    assert CountingHash.calls == 0


def test_copy_is_sized_for_the_length_with_the_default_reserve(set_class):
    big = set_class.with_options(1000, 5)
    big.update([1, 2, 3])
    assert big.copy().capacity == set_class(capacity=3).capacity
    assert set_class(range(3), capacity=10_000).copy().capacity == set_class(capacity=3).capacity


def test_a_copy_has_its_own_seed(set_class):
    s = set_class(range(200))
    # Equal contents, fresh seed: the slot order almost surely differs.
    assert list(s.copy()) != list(s)


def test_copy_does_not_disturb_iterators(set_class):
    s = set_class([1, 2])
    assert not bumps(s, s.copy)


# ---- repr ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "make, text",
    [
        (lambda: ES(), "ElasticHashSet(len=0, capacity=0)"),
        (lambda: ES([1, 2, 3]), "ElasticHashSet(len=3, capacity=14)"),
        (lambda: ES(capacity=100), "ElasticHashSet(len=0, capacity=112)"),
        (lambda: FS(), "FunnelHashSet(len=0, capacity=0)"),
        (lambda: FS(["x"]), "FunnelHashSet(len=1, capacity=126)"),
        (lambda: FS(range(1000), capacity=1000), "FunnelHashSet(len=1000, capacity=1000)"),
    ],
)
def test_repr(make, text):
    assert repr(make()) == text


# ---- class methods -------------------------------------------------------------


def test_with_options_makes_an_empty_set_of_the_class(set_class):
    s = set_class.with_options(100, 4)
    assert type(s) is set_class and len(s) == 0
    assert s.capacity >= 100


@pytest.mark.parametrize("item", [int, str, (int, str)])
def test_class_getitem(set_class, item):
    alias = set_class[item]
    assert isinstance(alias, types.GenericAlias)
    assert alias.__origin__ is set_class
    assert alias.__args__ == (item if isinstance(item, tuple) else (item,))


def test_class_getitem_binding(set_class):
    with pytest.raises(TypeError, match=r"__class_getitem__\(\) missing 1 required positional argument: 'item'"):
        set_class.__class_getitem__()


# ---- signatures ----------------------------------------------------------------


@pytest.mark.parametrize(
    "method, signature",
    [
        ("add", "($self, value)"),
        ("remove", "($self, value)"),
        ("discard", "($self, value)"),
        ("pop", "($self)"),
        ("clear", "($self)"),
        ("copy", "($self)"),
        ("with_options", "($cls, capacity=0, reserve_exponent=None)"),
        ("__class_getitem__", "($cls, item)"),
        ("union", "($self, *others)"),
        ("intersection", "($self, *others)"),
        ("difference", "($self, *others)"),
        ("symmetric_difference", "($self, other)"),
        ("update", "($self, *others)"),
        ("intersection_update", "($self, *others)"),
        ("difference_update", "($self, *others)"),
        ("symmetric_difference_update", "($self, other)"),
        ("isdisjoint", "($self, other)"),
        ("issubset", "($self, other)"),
        ("issuperset", "($self, other)"),
    ],
)
def test_text_signatures(set_class, method, signature):
    assert getattr(set_class, method).__text_signature__ == signature


def test_class_getitem_doc(set_class):
    assert set_class.__class_getitem__.__doc__ == "Runtime support for `Cls[T]` via `types.GenericAlias`."


@pytest.mark.parametrize("method", ["pop", "clear", "copy"])
def test_methods_without_arguments_refuse_one(set_class, method):
    with pytest.raises(TypeError):
        getattr(set_class(), method)(1)


def test_sets_are_unhashable(set_class):
    with pytest.raises(TypeError, match="unhashable type"):
        hash(set_class())
