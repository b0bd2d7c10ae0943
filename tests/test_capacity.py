"""`capacity`: the number of entries a table holds before it grows, for the
requested capacities and reserve exponents of both engines."""

import pytest

import korvane
from conftest import ALL_CLASSES
from support import UNDER_ADDRESS_SANITIZER, or_assigned, updated

EM, FM = korvane.ElasticHashMap, korvane.FunnelHashMap
ES, FS = korvane.ElasticHashSet, korvane.FunnelHashSet


@pytest.mark.parametrize(
    "cls, requested, capacity",
    [
        (EM, 0, 0),
        (EM, 1, 14),
        (EM, 14, 14),
        (EM, 15, 28),
        (EM, 100, 112),
        (ES, 100, 112),
        (FM, 0, 0),
        (FM, 1, 126),
        (FM, 126, 126),
        (FM, 127, 127),
        (FM, 1000, 1000),
        (FS, 1000, 1000),
    ],
)
def test_capacity_for_a_requested_capacity(cls, requested, capacity):
    assert cls(capacity=requested).capacity == capacity
    assert cls.with_options(requested).capacity == capacity


@pytest.mark.parametrize("cls, capacity", [(EM, 14), (FM, 126)])
def test_first_insertion_into_an_empty_map(cls, capacity):
    m = cls()
    assert m.capacity == 0
    m["k"] = 1
    assert m.capacity == capacity


def test_funnel_growth_past_its_limit():
    m = FM()
    for i in range(126):
        m[i] = i
    assert m.capacity == 126
    m[126] = 126
    assert m.capacity == 301
    assert all(m[i] == i for i in range(127))


def test_elastic_growth_doubles():
    m = EM()
    for i in range(15):
        m[i] = i
    assert m.capacity == 28
    assert len(m) == 15


@pytest.mark.parametrize("exponent, capacity", [(3, 126), (4, 323), (5, 665)])
def test_funnel_capacity_for_one_entry_by_exponent(exponent, capacity):
    # 144, 344 and 686 slots less their reserve.
    assert FM.with_options(1, exponent).capacity == capacity


@pytest.mark.parametrize("cls", ALL_CLASSES, ids=lambda c: c.__name__)
def test_reserve_exponent_zero_is_refused(cls):
    with pytest.raises(ValueError, match="^reserve exponent must be positive$"):
        cls.with_options(reserve_exponent=0)


@pytest.mark.parametrize("cls", [FM, FS], ids=lambda c: c.__name__)
@pytest.mark.parametrize("exponent", [1, 2])
def test_funnel_reserve_must_be_at_most_an_eighth(cls, exponent):
    with pytest.raises(ValueError) as caught:
        cls.with_options(reserve_exponent=exponent)
    assert str(caught.value) == "Funnel reserve must be at most 1/8 (reserve_exponent >= 3)"


@pytest.mark.parametrize("cls", [EM, ES], ids=lambda c: c.__name__)
@pytest.mark.parametrize("exponent, capacity", [(1, 16), (2, 24), (3, 28), (64, 16), (1000, 16)])
def test_elastic_accepts_any_positive_exponent(cls, exponent, capacity):
    # 32 slots for exponents up to 3, 16 once the reserve leaves every slot usable.
    assert cls.with_options(16, exponent).capacity == capacity


def test_none_exponent_means_three(collection_class):
    assert collection_class.with_options(100, None).capacity == collection_class(capacity=100).capacity


# ---- Sizes no table can have ---------------------------------------------------
# A capacity beyond the largest table, or a reserve that leaves a table no room
# at all, was asked for by the caller: MemoryError with the size's own text,
# an ordinary Exception, and nothing written to stderr.

@pytest.mark.parametrize(
    "build, message",
    [
        (lambda: EM(capacity=2**40), "capacity overflow"),
        (lambda: ES(capacity=2**40), "capacity overflow"),
        (lambda: EM.with_options(2**40), "invalid map construction: capacity overflow"),
        (lambda: ES.with_options(2**62), "invalid map construction: capacity overflow"),
        (lambda: FM(capacity=2**64 - 1), "invalid Funnel construction: capacity overflow"),
        (lambda: FS(capacity=2**63), "invalid Funnel construction: capacity overflow"),
        (lambda: FM.with_options(capacity=2**62), "invalid map construction: capacity overflow"),
        (lambda: EM.with_options(117_440_513), "capacity overflow: the largest elastic table holds "
                                               "117440512 entries (134217728 slots at reserve exponent 3)"),
        (lambda: ES(capacity=2**28), "capacity overflow: the largest elastic table holds "
                                     "117440512 entries (134217728 slots at reserve exponent 3)"),
        (lambda: ES.with_options(2**27, 5), "capacity overflow: the largest elastic table holds "
                                            "130023424 entries (134217728 slots at reserve exponent 5)"),
    ],
    ids=[
        "elastic map", "elastic set", "elastic with_options", "elastic set 2**62", "funnel map",
        "funnel set", "funnel with_options", "elastic map past the largest table",
        "elastic set past the largest table", "elastic largest table at exponent 5",
    ],
)
def test_an_impossible_capacity_is_a_memory_error(capfd, build, message):
    try:
        build()
    except Exception as caught:  # noqa: BLE001 - that it is an Exception is the point
        assert type(caught) is MemoryError
        assert caught.args == (message,)
    else:
        raise AssertionError("expected MemoryError")
    assert capfd.readouterr().err == ""


# A funnel table's smallest size grows as 2**exponent: from some exponent on
# no table could ever be had, and a collection built with it would refuse
# every insertion. with_options refuses the exponent instead, whatever the
# capacity (pickles reach it through with_options too).
USELESS_EXPONENTS = [
    (40, FM, r"reserve exponent 40 needs a table of at least 35184372088904 slots \(819200\.0 GiB\) to hold "
             r"one entry, more than this machine's [0-9.]+ GiB of memory"),
    (40, FS, r"reserve exponent 40 needs a table of at least 35184372088904 slots \(557056\.0 GiB\)"),
    (61, FM, r"reserve exponent 61 leaves no table that can hold an entry"),
    (64, FS, r"reserve exponent 64 leaves no table that can hold an entry"),
    (2**32 - 1, FM, r"reserve exponent 4294967295 leaves no table that can hold an entry"),
]


@pytest.mark.parametrize("exponent, cls, message", USELESS_EXPONENTS,
                         ids=[f"{c.__name__} {e}" for e, c, _ in USELESS_EXPONENTS])
@pytest.mark.parametrize("capacity", [0, 1])
def test_funnel_exponents_that_could_never_hold_an_element_are_refused(capfd, exponent, cls, message, capacity):
    with pytest.raises(ValueError, match=message):
        cls.with_options(capacity, exponent)
    assert capfd.readouterr().err == ""


def test_elastic_accepts_every_positive_exponent():
    # An elastic table's smallest size does not depend on its reserve.
    for exponent in (40, 64, 2**32 - 1):
        m = EM.with_options(0, exponent)
        m["k"] = 1
        assert m.capacity == 16 and m["k"] == 1


@pytest.mark.skipif(UNDER_ADDRESS_SANITIZER, reason="the sanitizer's operator new aborts instead of throwing")
def test_refused_table_storage_names_its_size():
    with pytest.raises(MemoryError, match=r"^memory allocation failed: \d+ bytes of table storage$"):
        FM(capacity=10**13)


@pytest.mark.parametrize("cls", [EM, ES], ids=lambda c: c.__name__)
@pytest.mark.parametrize("exponent", [64, 65])
def test_elastic_without_reserve_fills_every_slot(cls, exponent):
    collection = cls.with_options(16, exponent)
    for i in range(40):
        if cls is EM:
            collection[i] = i
        else:
            collection.add(i)
    assert len(collection) == 40 and collection.capacity == 64
    assert all(i in collection for i in range(40))


# ---- A load that met far fewer distinct keys than items ------------------------
# A constructor sizes its table from the source's length; when the source
# repeats itself, the collection ends at the size of what it holds.

# Every source whose length is a fact sizes the table once, to what
# cls(capacity=n) has; the constructor builds it at that size at once.
EXACT_SOURCES = {  # name: source of n distinct keys (pairs, for a map) for class cls
    "list": lambda cls, pairs: list(pairs),
    "tuple": lambda cls, pairs: tuple(pairs),
    "dict or set": lambda cls, pairs: dict(pairs) if cls in (EM, FM) else set(pairs),
    "same class": lambda cls, pairs: cls(pairs),
}


@pytest.mark.parametrize("source", EXACT_SOURCES.values(), ids=EXACT_SOURCES.keys())
@pytest.mark.parametrize("n", [1, 15, 1000])
def test_a_source_of_known_length_sizes_the_new_collection(collection_class, source, n):
    pairs = [(k, k) for k in range(n)] if collection_class in (EM, FM) else list(range(n))
    built = collection_class(source(collection_class, pairs))
    assert built.capacity == collection_class(capacity=n).capacity and len(built) == n


def test_a_set_of_repeated_elements_ends_at_the_size_its_contents_need(set_class):
    loaded = set_class([1, 2] * 50_000)
    assert loaded.capacity == set_class([1, 2]).capacity and set(loaded) == {1, 2}


@pytest.mark.parametrize(
    "build",
    [lambda cls, keys: cls([(k, "v") for k in keys]), lambda cls, keys: cls.fromkeys(keys, "v")],
    ids=["from pairs", "fromkeys"],
)
def test_a_map_of_repeated_keys_ends_at_the_size_its_contents_need(map_class, build):
    loaded = build(map_class, [1, 2] * 50_000)
    assert loaded.capacity == build(map_class, [1, 2]).capacity and dict(loaded) == {1: "v", 2: "v"}


def test_a_load_keeps_the_capacity_asked_for(collection_class):
    items = [(1, 1)] * 100_000 if collection_class in (EM, FM) else [1] * 100_000
    assert collection_class(items, capacity=5_000).capacity == collection_class(capacity=5_000).capacity


# update(), |=, | and union size ahead from the operand's length too; a
# repetitive operand leaves the collection at the size of what it holds,
# and never below the capacity it had before the call.

SETS, MAPS = (ES, FS), (EM, FM)
REPEATED_LOADS = [  # (name, classes, load, whether it changes the collection itself)
    ("set.update", SETS, updated, True),
    ("set |=", SETS, or_assigned, True),
    ("set |", SETS, lambda c, items: c | items, False),
    ("set.union", SETS, lambda c, items: c.union(items), False),
    ("map.update", MAPS, updated, True),
    ("map |=", MAPS, or_assigned, True),
    ("map |", MAPS, lambda c, items: c | items, False),
]


@pytest.mark.parametrize(
    "cls, load, in_place",
    [(cls, load, in_place) for _, classes, load, in_place in REPEATED_LOADS for cls in classes],
    ids=[f"{name} {cls.__name__}" for name, classes, _, _ in REPEATED_LOADS for cls in classes],
)
def test_a_repetitive_operand_leaves_the_size_the_contents_need(cls, load, in_place):
    is_map = cls in MAPS
    items = [(k, "v") for k in (1, 2)] * 50_000 if is_map else [1, 2] * 50_000
    loaded = load(cls({3: "v"} if is_map else [3]), items)
    assert loaded.capacity == cls({1: "v", 2: "v", 3: "v"} if is_map else [1, 2, 3]).capacity
    assert (dict(loaded) if is_map else set(loaded)) == ({1: "v", 2: "v", 3: "v"} if is_map else {1, 2, 3})
    if in_place:  # what the collection had before stays
        assert load(cls(capacity=5_000), items).capacity == cls(capacity=5_000).capacity


def test_a_refit_on_update_counts_as_a_change(collection_class):
    # Nothing new arrives, but the table was laid out afresh: an iterator
    # running over it must not go on as if nothing had moved.
    is_map = collection_class in MAPS
    c = collection_class({1: "v", 2: "v"} if is_map else [1, 2])
    running = iter(c)
    next(running)
    c.update([(1, "v")] * 100_000 if is_map else [1] * 100_000)
    with pytest.raises(RuntimeError):
        next(running)
