"""korvane.probe_profile: a collection's table and what its lookups examine,
checked on small tables whose keys share one hash, and so one probe
sequence, where every count follows from the layout alone: a funnel
sequence starts with one bucket of 2k slots per level, filled from its
front; an elastic table's first key sits at its primary probe."""

import inspect

import pytest

import korvane
from conftest import ALL_CLASSES, MAP_CLASSES

FUNNEL = [korvane.FunnelHashMap, korvane.FunnelHashSet]


class Shared:
    """Equal by its number; every one hashes to 5."""

    __slots__ = ("n",)

    def __init__(self, n):
        self.n = n

    def __hash__(self):
        return 5

    def __eq__(self, other):
        return isinstance(other, Shared) and other.n == self.n


def store(collection, key):
    if type(collection) in MAP_CLASSES:
        collection[key] = key.n
    else:
        collection.add(key)


def discard(collection, key):
    if type(collection) in MAP_CLASSES:
        del collection[key]
    else:
        collection.remove(key)


def probes(*lengths):
    """The probes entry of lookups that examined these numbers of slots."""
    histogram = {}
    for length in lengths:
        histogram[length] = histogram.get(length, 0) + 1
    return {"histogram": histogram, "mean": sum(lengths) / len(lengths) if lengths else 0.0, "max": max(lengths, default=0)}


@pytest.mark.parametrize("cls", ALL_CLASSES)
def test_an_empty_collection(cls):
    profile = korvane.probe_profile(cls())
    expected = {
        "slots": 0,
        "entries": 0,
        "load_factor": 0.0,
        "reserve_exponent": 3,
        "deleted_slots": 0,
        "displaced": False,
        "levels": [],
        "hit": probes(),
    }
    if cls in FUNNEL:
        expected["special"] = {"uniform": {"slots": 0, "entries": 0}, "two_choice": {"slots": 0, "entries": 0}}
    assert profile == expected


@pytest.mark.parametrize("cls", FUNNEL)
def test_a_funnel_sequence_fills_bucket_after_bucket(cls):
    # k = 3: buckets of 6 slots, 22 levels; 1000 entries make 1142 slots.
    collection = cls.with_options(1000, 3)
    keys = [Shared(n) for n in range(8)]
    for key in keys:
        store(collection, key)
    profile = korvane.probe_profile(collection, absent=[Shared(99)])

    levels = profile.pop("levels")
    special = profile.pop("special")
    assert profile == {
        "slots": 1142,
        "entries": 8,
        "load_factor": 8 / 1142,
        "reserve_exponent": 3,
        "deleted_slots": 0,
        "displaced": False,
        # Keys 1 to 6 fill the first level's bucket, 7 and 8 lead the second's.
        "hit": probes(1, 2, 3, 4, 5, 6, 7, 8),
        # A full bucket, then the second one up to its first empty slot.
        "miss": probes(6 + 3),
    }
    assert len(levels) == 22
    assert [level["entries"] for level in levels] == [6, 2] + [0] * 20
    assert all(level["slots"] % 6 == 0 for level in levels)
    assert [level["slots"] for level in levels] == sorted((level["slots"] for level in levels), reverse=True)
    # The special array takes the rest, half for uniform probes and half for
    # the two-choice buckets (8 slots each: twice the 4 uniform probes).
    rest = 1142 - sum(level["slots"] for level in levels)
    assert special == {"uniform": {"slots": rest // 2, "entries": 0}, "two_choice": {"slots": rest // 2, "entries": 0}}
    assert rest // 2 % 8 == 0

    # A removed key leaves a deleted slot, which walks pass over.
    discard(collection, keys[0])
    after = korvane.probe_profile(collection, [Shared(99)])
    assert after["deleted_slots"] == 1 and after["entries"] == 7
    assert after["levels"][0]["entries"] == 5
    assert after["hit"] == probes(2, 3, 4, 5, 6, 7, 8)
    assert after["miss"] == probes(6 + 3)


def test_a_funnel_sequence_that_overflows_is_displaced():
    collection = korvane.FunnelHashSet.with_options(1000, 3)
    for n in range(160):  # more than the sequence's 132 level slots and its special slots
        collection.add(Shared(n))
    profile = korvane.probe_profile(collection)
    assert profile["displaced"] is True
    assert profile["entries"] == 160
    histogram = profile["hit"]["histogram"]
    assert sum(histogram.values()) == 160
    # The level buckets along the sequence hold keys 1 to 132, found after
    # as many slots each.
    assert {length: count for length, count in histogram.items() if length <= 132} == {n: 1 for n in range(1, 133)}


@pytest.mark.parametrize("cls", [korvane.ElasticHashMap, korvane.ElasticHashSet])
def test_an_elastic_table_with_one_key(cls):
    collection = cls.with_options(800, 3)
    store(collection, Shared(1))
    # The key sits at its primary probe; another key of its hash finds it
    # there and, with no coordinate admitted beyond it, looks nowhere else.
    assert korvane.probe_profile(collection, absent=iter([Shared(2), Shared(3)])) == {
        "slots": 1024,
        "entries": 1,
        "load_factor": 1 / 1024,
        "reserve_exponent": 3,
        "deleted_slots": 0,
        "displaced": False,
        "levels": [{"slots": size, "entries": 1 if size == 512 else 0} for size in (512, 256, 128, 64, 32, 16, 8, 4, 2, 2)],
        "hit": probes(1),
        "miss": probes(1, 1),
    }


def test_signature():
    assert str(inspect.signature(korvane.probe_profile)) == "(collection, absent=None)"


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        (({},), TypeError, "must be an ElasticHashMap, FunnelHashMap, ElasticHashSet or FunnelHashSet, not 'dict'"),
        ((korvane.ElasticHashSet([1]), [2, 1]), ValueError, "absent key 1 is in the collection"),
        ((korvane.FunnelHashMap(), [[]]), TypeError, "unhashable"),
        ((korvane.FunnelHashMap(), 5), TypeError, "not iterable"),
        ((), TypeError, "missing"),
    ],
)
def test_refuses(arguments, error, message):
    with pytest.raises(error, match=message):
        korvane.probe_profile(*arguments)


def test_the_profile_leaves_the_collection_as_it_was():
    collection = korvane.ElasticHashMap({n: str(n) for n in range(1000)})
    before = dict(collection), collection.capacity
    korvane.probe_profile(collection, absent=range(1000, 2000))
    assert (dict(collection), collection.capacity) == before
