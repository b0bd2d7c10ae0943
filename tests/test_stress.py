"""Bounded stress: several threads released together run random mixed
operations on shared collections of one engine. Every call either succeeds
or is refused with one of the documented RuntimeErrors, and a refused call
changes nothing, so afterwards each collection holds exactly the net effect
of the calls that succeeded.

Three kinds of sharing, each with an exact expectation:
- an owned map and an owned set, where each thread writes only keys of its
  own; every read of a thread's own keys must match what that thread wrote;
- two maps updated from each other in opposite orders, and two sets combined
  and updated from each other in both orders; they start with disjoint
  contents and only ever receive each other's whole contents, so at any
  moment each holds either its own start or the union of both starts, and
  which one it ends with follows from whether an update into it succeeded.
A watchdog fails the test instead of letting a deadlock hang the run."""

import operator
import random
from dataclasses import dataclass, field

import pytest

import korvane

from support import BORROWED, CHANGED, MUTABLY, run_together

pytestmark = pytest.mark.free_threading

THREADS = 6
OPERATIONS = 1500  # per thread
WATCHDOG_SECONDS = 120

READ = (MUTABLY,)  # a reader meeting a writer
WALK = (MUTABLY, CHANGED)  # a reader that also steps an iterator
WRITE = (BORROWED,)  # a writer meeting any borrow
WRITE_FROM = (BORROWED, MUTABLY)  # a writer that also reads another collection

ENGINES = {
    "elastic": (korvane.ElasticHashMap, korvane.ElasticHashSet),
    "funnel": (korvane.FunnelHashMap, korvane.FunnelHashSet),
}

ABSENT = object()
A_START = {i: ("a", i) for i in range(300)}
B_START = {1000 + i: ("b", i) for i in range(200)}
P_START = frozenset(range(300))
Q_START = frozenset(range(1000, 1200))


def is_start_or_union(contents, start, other_start):
    """Whether a collection's contents are its start or the union of both
    starts: updates land whole or not at all."""
    return contents == start or contents == start | other_start


@dataclass
class Shared:
    """The collections the threads share, and what each thread saw succeed."""

    map_class: type
    set_class: type
    keys_per_thread: int
    owned_map: object = None
    owned_set: object = None
    a: object = None
    b: object = None
    p: object = None
    q: object = None
    models: list = field(default_factory=list)

    def __post_init__(self):
        self.owned_map = self.map_class()
        self.owned_set = self.set_class()
        self.a, self.b = self.map_class(A_START), self.map_class(B_START)
        self.p, self.q = self.set_class(P_START), self.set_class(Q_START)

    @property
    def owned_keys(self):
        return THREADS * self.keys_per_thread


class Worker:
    """One thread's operations. Each returns normally or raises; a
    RuntimeError must carry one of the texts that operation allows."""

    def __init__(self, shared, index):
        self.shared = shared
        self.index = index
        self.rng = random.Random(1000 + index)
        low = index * shared.keys_per_thread
        self.own = range(low, low + shared.keys_per_thread)
        self.map_model = {}
        self.set_model = set()
        self.a_from_b = self.b_from_a = self.p_from_q = self.q_from_p = False
        self.saw_maps_equal = self.saw_sets_equal = False
        self.succeeded = self.refused = 0

    def owner(self, key):
        return key // self.shared.keys_per_thread

    def mine(self, items):
        return {k: v for k, v in items if self.owner(k) == self.index}

    # ---- The owned map ----------------------------------------------------

    def set_item(self, step):
        k = self.rng.choice(self.own)
        value = (k, self.index, step)
        self.shared.owned_map[k] = value
        self.map_model[k] = value

    def delete_item(self, step):
        k = self.rng.choice(self.own)
        try:
            del self.shared.owned_map[k]
        except KeyError:
            assert k not in self.map_model
        else:
            del self.map_model[k]

    def pop_item(self, step):
        k = self.rng.choice(self.own)
        # None would count as no default here, so absence needs a marker.
        assert self.shared.owned_map.pop(k, ABSENT) == self.map_model.pop(k, ABSENT)

    def update_from_dict(self, step):
        batch = {k: (k, self.index, step) for k in self.rng.sample(self.own, min(4, len(self.own)))}
        self.shared.owned_map.update(batch)
        self.map_model.update(batch)

    def get_item(self, step):
        k = self.rng.choice(self.own)
        try:
            value = self.shared.owned_map[k]
        except KeyError:
            assert k not in self.map_model
        else:
            assert value == self.map_model[k]
        assert (k in self.shared.owned_map) == (k in self.map_model)

    def iterate_map(self, step):
        keys = list(self.shared.owned_map)
        assert all(0 <= k < self.shared.owned_keys for k in keys)
        assert len(set(keys)) == len(keys)
        assert {k for k in keys if self.owner(k) == self.index} == self.map_model.keys()

    def map_views(self, step):
        m = self.shared.owned_map
        items = list(m.items())
        assert all(value[0] == k for k, value in items)
        assert self.mine(items) == self.map_model
        assert all(0 <= value[0] < self.shared.owned_keys for value in m.values())
        assert m.keys() & set(self.own) == self.map_model.keys()
        assert len(m.keys()) >= len(self.map_model)

    def copy_map(self, step):
        copy = self.shared.owned_map.copy()
        assert type(copy) is self.shared.map_class
        assert self.mine(copy.items()) == self.map_model
        assert len(copy) == len(list(copy))
        assert copy == dict(copy.items())
        self.shared.owned_map == copy  # noqa: B015 - run for its borrows; others write between

    # ---- The owned set ----------------------------------------------------

    def add_element(self, step):
        x = self.rng.choice(self.own)
        self.shared.owned_set.add(x)
        self.set_model.add(x)

    def discard_element(self, step):
        x = self.rng.choice(self.own)
        self.shared.owned_set.discard(x)
        self.set_model.discard(x)

    def remove_element(self, step):
        x = self.rng.choice(self.own)
        try:
            self.shared.owned_set.remove(x)
        except KeyError:
            assert x not in self.set_model
        else:
            self.set_model.remove(x)

    def look_up_element(self, step):
        x = self.rng.choice(self.own)
        assert (x in self.shared.owned_set) == (x in self.set_model)

    def iterate_set(self, step):
        elements = list(self.shared.owned_set)
        assert len(set(elements)) == len(elements)
        assert {x for x in elements if self.owner(x) == self.index} == self.set_model

    def copy_set(self, step):
        copy = self.shared.owned_set.copy()
        assert {x for x in copy if self.owner(x) == self.index} == self.set_model
        self.shared.owned_set == copy  # noqa: B015 - run for its borrows; others write between

    # ---- Two maps updated from each other ----------------------------------

    def update_a_from_b(self, step):
        self.shared.a.update(self.shared.b)
        self.a_from_b = True

    def update_b_from_a(self, step):
        self.shared.b.update(self.shared.a)
        self.b_from_a = True

    def compare_maps(self, step):
        if self.shared.a == self.shared.b:
            self.saw_maps_equal = True

    def unite_maps(self, step):
        first, second = (self.shared.a, self.shared.b) if step % 2 else (self.shared.b, self.shared.a)
        assert dict((first | second).items()) == A_START | B_START

    def read_map_a_or_b(self, step):
        m, start, other = (self.shared.a, A_START, B_START) if step % 2 else (self.shared.b, B_START, A_START)
        assert is_start_or_union(dict(m.copy().items()), start, other)
        assert len(m) in (len(start), len(start) + len(other))

    # ---- Two sets combined with each other ---------------------------------

    def combine_sets(self, step):
        p, q = self.shared.p, self.shared.q
        left, right = (p, q) if step % 2 else (q, p)
        union = P_START | Q_START
        assert set(left | right) == union
        assert set(left.union(right)) == union
        assert set(left & right) in (set(), P_START, Q_START, union)
        assert set(left - right) in (set(), P_START, Q_START)
        assert set(left ^ right) in (set(), P_START, Q_START, union)
        assert isinstance(left.issubset(right), bool)
        assert isinstance(left.isdisjoint(right), bool)

    def compare_sets(self, step):
        if self.shared.p == self.shared.q:
            self.saw_sets_equal = True

    def update_p_from_q(self, step):
        p = self.shared.p
        if step % 2:
            assert operator.ior(p, self.shared.q) is p
        else:
            p.update(self.shared.q)
        self.p_from_q = True

    def update_q_from_p(self, step):
        q = self.shared.q
        if step % 2:
            assert operator.ior(q, self.shared.p) is q
        else:
            q.update(self.shared.p)
        self.q_from_p = True

    def read_set_p_or_q(self, step):
        s, start, other = (self.shared.p, P_START, Q_START) if step % 2 else (self.shared.q, Q_START, P_START)
        assert is_start_or_union(frozenset(s), start, other)

    # The operations, with their weights and the refusals each may meet.
    OPERATIONS = (
        (set_item, 6, WRITE),
        (delete_item, 3, WRITE),
        (pop_item, 2, WRITE),
        (update_from_dict, 2, WRITE),
        (get_item, 6, READ),
        (iterate_map, 1, WALK),
        (map_views, 1, WALK),
        (copy_map, 1, READ),
        (add_element, 5, WRITE),
        (discard_element, 3, WRITE),
        (remove_element, 2, WRITE),
        (look_up_element, 5, READ),
        (iterate_set, 1, WALK),
        (copy_set, 1, READ),
        (update_a_from_b, 1, WRITE_FROM),
        (update_b_from_a, 1, WRITE_FROM),
        (compare_maps, 1, READ),
        (unite_maps, 1, READ),
        (read_map_a_or_b, 1, READ),
        (combine_sets, 1, READ),
        (compare_sets, 1, READ),
        (update_p_from_q, 1, WRITE_FROM),
        (update_q_from_p, 1, WRITE_FROM),
        (read_set_p_or_q, 1, WALK),
    )

    def run(self):
        operations, weights, _ = zip(*self.OPERATIONS)
        refusals = {operation: texts for operation, _, texts in self.OPERATIONS}
        for step in range(OPERATIONS):
            operation = self.rng.choices(operations, weights)[0]
            try:
                operation(self, step)
            except RuntimeError as refusal:
                assert str(refusal) in refusals[operation], f"{operation.__name__}: {refusal}"
                self.refused += 1
            else:
                self.succeeded += 1


def expected_pair(start, other_start, received):
    return start | other_start if received else start


def check_consistency(collection):
    # The checked build exposes the engines' own invariant check.
    check = getattr(collection, "_check_consistency", None)
    if check is not None:
        check()


@pytest.mark.parametrize("keys_per_thread", [8, 400])
@pytest.mark.parametrize("engine", ENGINES)
def test_mixed_operations_leave_the_net_effect(engine, keys_per_thread):
    shared = Shared(*ENGINES[engine], keys_per_thread)
    workers = [Worker(shared, t) for t in range(THREADS)]
    run_together([worker.run for worker in workers], timeout=WATCHDOG_SECONDS)

    assert sum(worker.succeeded for worker in workers) > 0
    wanted_map, wanted_set = {}, set()
    for worker in workers:
        wanted_map.update(worker.map_model)
        wanted_set |= worker.set_model
    assert dict(shared.owned_map.items()) == wanted_map
    assert len(shared.owned_map) == len(list(shared.owned_map)) == len(wanted_map)
    assert set(shared.owned_set) == wanted_set
    assert len(shared.owned_set) == len(list(shared.owned_set)) == len(wanted_set)

    a_from_b = any(worker.a_from_b for worker in workers)
    b_from_a = any(worker.b_from_a for worker in workers)
    assert dict(shared.a.items()) == expected_pair(A_START, B_START, a_from_b)
    assert dict(shared.b.items()) == expected_pair(B_START, A_START, b_from_a)
    if any(worker.saw_maps_equal for worker in workers):
        assert a_from_b and b_from_a

    p_from_q = any(worker.p_from_q for worker in workers)
    q_from_p = any(worker.q_from_p for worker in workers)
    assert set(shared.p) == expected_pair(P_START, Q_START, p_from_q)
    assert set(shared.q) == expected_pair(Q_START, P_START, q_from_p)
    if any(worker.saw_sets_equal for worker in workers):
        assert p_from_q and q_from_p

    for collection in (shared.owned_map, shared.owned_set, shared.a, shared.b, shared.p, shared.q):
        assert len(collection) == len(list(collection))
        check_consistency(collection)
