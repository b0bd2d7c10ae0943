"""Cyclic garbage collection: reference cycles that run through a collection,
one of its views or one of its iterators are reclaimed (a weak reference to
an object in the cycle dies at gc.collect(), and resident memory stays flat
over many rounds); the collector never looks into a table while clear() is
releasing it; and a collection that a paused operation holds is neither
cleared nor freed until that operation ends."""

import gc
import random
import resource
import subprocess
import sys
import threading
import weakref

import pytest

from conftest import MAP_CLASSES, SET_CLASSES
from support import UNDER_ADDRESS_SANITIZER, run_together


class Member:
    """An object in the cycle: weak-referenceable, hashable by identity."""


# Each builder makes one cycle of garbage around a new collection of `cls`
# and returns a Member that only the cycle keeps alive.
def map_holds_itself(cls):
    m, member = cls(), Member()
    m[0] = m
    m[1] = member
    return member


def value_points_back(cls):
    m, member = cls(), Member()
    member.owner = m
    m["k"] = member
    return member


def key_points_back(cls):
    m, member = cls(), Member()
    member.owner = m
    m[member] = 1
    return member


def through_keys_view(cls):
    m, member = cls(), Member()
    m[member] = m.keys()
    return member


def through_values_view(cls):
    m, member = cls(), Member()
    member.view = m.values()
    m[1] = member
    return member


def through_items_view(cls):
    m, member = cls(), Member()
    m[1] = [member, m.items()]
    return member


def through_an_iterator(cls):
    m, member = cls(), Member()
    holder = [member]
    m[1] = holder
    holder.append(iter(m.values()))  # holder -> iterator -> m -> holder
    return member


def through_the_last_pair(cls):
    m, member = cls(), Member()
    m[1] = member
    member.pairs = iter(m.items())
    assert next(member.pairs) == (1, member)  # the iterator keeps that pair for its next step
    return member


def element_points_back(cls):
    s, member = cls(), Member()
    member.owner = s
    s.add(member)
    return member


def through_a_set_iterator(cls):
    s, member = cls(), Member()
    s.add(member)
    member.iterator = iter(s)
    return member


CYCLES = [(cls, build) for cls in MAP_CLASSES for build in (
    map_holds_itself, value_points_back, key_points_back, through_keys_view, through_values_view,
    through_items_view, through_an_iterator, through_the_last_pair)] + [
    (cls, build) for cls in SET_CLASSES for build in (element_points_back, through_a_set_iterator)]


@pytest.mark.parametrize("cls, build", CYCLES, ids=lambda v: v.__name__)
def test_a_cycle_is_freed(cls, build):
    gc.collect()
    member = weakref.ref(build(cls))
    assert member() is not None, "the cycle keeps its member alive until collected"
    gc.collect()
    assert member() is None


def test_collections_views_and_iterators_are_tracked(collection_class):
    collection = collection_class()
    assert gc.is_tracked(collection) and gc.is_tracked(iter(collection))
    if collection_class in MAP_CLASSES:
        assert all(gc.is_tracked(view) for view in (collection.keys(), collection.values(), collection.items()))


class Looking:
    """A key whose hash looks for collections of `cls` that refer to the key
    hashed before it, and records what it finds."""

    seen = []

    def __init__(self, n, cls, previous=None):
        self.n, self.cls, self.previous = n, cls, previous

    def __hash__(self):
        if self.previous is not None:
            holders = [o for o in gc.get_referrers(self.previous) if type(o) is self.cls]
            Looking.seen.append(len(holders))
        return self.n


def test_a_collection_being_constructed_is_out_of_reach_until_loaded(collection_class):
    # gc.get_referrers would hand the half-loaded collection to the key's
    # code, which could then change it while the load holds no borrow.
    Looking.seen = []
    keys = [Looking(0, collection_class)]
    for n in range(1, 20):
        keys.append(Looking(n, collection_class, keys[-1]))
    source = keys if collection_class in SET_CLASSES else [(k, None) for k in keys]
    built = collection_class(source)
    assert len(built) == 20
    assert Looking.seen == [0] * 19
    assert any(o is built for o in gc.get_referrers(keys[0]))  # tracked once built


def test_traverse_shows_every_key_and_value(map_class):
    key, value = Member(), Member()
    m = map_class({key: value, 1: "one"})
    referents = gc.get_referents(m)
    assert any(r is key for r in referents) and any(r is value for r in referents)
    assert any(r is map_class for r in referents)


class CollectsWhenReleased:
    """Runs the collector from its finaliser, while the collection that held
    it is still releasing its other entries, and notes how many referents the
    collector finds in `watched` at that moment."""

    watched = None
    referents = []

    def __del__(self):
        CollectsWhenReleased.referents.append(len(gc.get_referents(CollectsWhenReleased.watched)))
        gc.collect()


def filled_with_collectors(cls, n):
    collection = cls()
    members = [CollectsWhenReleased() for _ in range(n)]
    collection.update(enumerate(members) if cls in MAP_CLASSES else members)
    return collection, [weakref.ref(m) for m in members]


def test_collector_runs_inside_clear(collection_class):
    """clear() releases entries while it holds the collection: the collector,
    run from each finaliser, must not look into the half-released table
    (whose slots still point at released objects), so it sees the type
    alone."""
    collection, refs = filled_with_collectors(collection_class, 30)
    CollectsWhenReleased.watched, CollectsWhenReleased.referents = collection, []
    try:
        collection.clear()
    finally:
        CollectsWhenReleased.watched = None
    assert CollectsWhenReleased.referents == [1] * 30
    assert len(collection) == 0 and all(r() is None for r in refs)


class PausingKey:
    """Equal to any other PausingKey; the first comparison after `arm()` waits
    inside __eq__ until the test lets it go."""

    armed = False
    inside = threading.Event()
    release = threading.Event()

    @classmethod
    def arm(cls):
        cls.inside, cls.release = threading.Event(), threading.Event()
        cls.armed = True

    def __hash__(self):
        return 7

    def __eq__(self, other):
        if PausingKey.armed and isinstance(other, PausingKey):
            PausingKey.armed = False
            PausingKey.inside.set()
            assert PausingKey.release.wait(30)
        return isinstance(other, PausingKey)


@pytest.mark.parametrize("cls", MAP_CLASSES + SET_CLASSES, ids=lambda c: c.__name__)
def test_a_collection_held_by_a_paused_operation_is_left_alone(cls):
    """A reader paused inside __eq__ holds the borrow of a collection whose
    only other owner is its own cycle: the collector leaves it whole, and
    frees it once the reader is done."""
    stored, probe, member = PausingKey(), PausingKey(), Member()
    collection = cls()
    if cls in MAP_CLASSES:
        collection[stored] = member
        collection[0] = collection
    else:
        collection.add(stored)
        collection.add(member)
        member.owner = collection
    watch = weakref.ref(member)
    seen = {}

    def reader(target):
        seen["found"] = probe in target
        seen["intact"] = len(target) == 2

    PausingKey.arm()
    thread = threading.Thread(target=reader, args=(collection,))
    del collection, member
    thread.start()
    try:
        assert PausingKey.inside.wait(30)
        gc.collect()
        assert watch() is not None
    finally:
        PausingKey.release.set()
        thread.join(30)
    assert seen == {"found": True, "intact": True}
    del thread
    gc.collect()
    assert watch() is None


class PythonKey:
    """Hashed and compared in Python, so a writer is often stopped inside
    Python code, holding the collection, when another thread collects."""

    def __init__(self, n):
        self.n = n

    def __hash__(self):
        return self.n % 7

    def __eq__(self, other):
        return isinstance(other, PythonKey) and other.n == self.n


@pytest.mark.free_threading
def test_collector_runs_while_threads_change_the_collection(collection_class):
    is_map = collection_class in MAP_CLASSES
    shared = collection_class()
    member = Member()
    watch = weakref.ref(member)

    def writer(seed):
        rng = random.Random(seed)
        for i in range(3000):
            key = PythonKey(rng.randrange(200))
            try:
                if i % 500 == 0:
                    shared.clear()
                elif rng.random() < 0.3:
                    shared.pop(key, None) if is_map else shared.discard(key)
                elif is_map:
                    shared[key] = [shared, member]
                else:
                    key.owner = shared
                    shared.add(key)
            except RuntimeError:
                pass  # another thread held the collection: expected

    def collector():
        for _ in range(60):
            gc.collect()

    run_together([lambda seed=seed: writer(seed) for seed in range(4)] + [collector])
    if is_map:
        shared["last"] = [shared, member]
    else:
        member.owner = shared
        shared.add(member)
    del shared, member
    gc.collect()
    assert watch() is None


# ---- Memory returns -------------------------------------------------------------

ROUNDS = """
import gc, sys, korvane

cls = getattr(korvane, sys.argv[1])
is_map = cls.__name__.endswith("Map")


class Node:
    pass


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096


def one_round():
    for i in range(2000):
        collection = cls()
        node = Node()
        node.owner = collection
        if is_map:
            collection.update((j, node) for j in range(40))
            collection["self"] = collection
        else:
            collection.update(range(40))
            collection.add(node)


gc.disable()
sizes = []
for _ in range(20):
    one_round()
    gc.collect()
    sizes.append(resident_bytes())
print(sizes[1], sizes[-1])
"""


@pytest.mark.skipif(
    UNDER_ADDRESS_SANITIZER, reason="AddressSanitizer holds freed memory in its quarantine, so the resident set keeps growing"
)
@pytest.mark.parametrize("cls", MAP_CLASSES + SET_CLASSES, ids=lambda c: c.__name__)
def test_resident_memory_returns_over_many_rounds(cls):
    # 20 rounds of 2,000 cyclic collections of 40 entries each: kept, they
    # would take well over 100 MiB; collected, the second round's resident
    # set is what the last one needs too.
    result = subprocess.run(
        [sys.executable, "-c", ROUNDS, cls.__name__], capture_output=True, check=True, text=True
    )
    second, last = map(int, result.stdout.split())
    assert last - second < 16 * 2**20, f"resident set grew from {second} to {last} bytes"


NESTED = """
import sys, korvane

cls = getattr(korvane, sys.argv[1])
m = cls()
for _ in range(200_000):
    m = cls({0: m, 1: m.keys()})
del m
print("released")
"""


def _stack_for_sanitized_frames():
    # The trashcan lets about 10,000 deallocations nest before it defers the
    # rest; AddressSanitizer's frames are several times larger, and that
    # depth then needs about 10 MiB of stack. Without the trashcan the
    # 200,000 levels would overflow this limit all the same.
    _, hard = resource.getrlimit(resource.RLIMIT_STACK)
    wanted = 64 * 2**20
    resource.setrlimit(resource.RLIMIT_STACK, (wanted if hard == resource.RLIM_INFINITY else min(wanted, hard), hard))


@pytest.mark.parametrize("cls", MAP_CLASSES, ids=lambda c: c.__name__)
def test_a_deeply_nested_chain_is_released_without_exhausting_the_stack(cls):
    result = subprocess.run(
        [sys.executable, "-c", NESTED, cls.__name__],
        capture_output=True,
        text=True,
        preexec_fn=_stack_for_sanitized_frames if UNDER_ADDRESS_SANITIZER else None,
    )
    assert result.returncode == 0 and result.stdout == "released\n", result.stderr[-2000:]
