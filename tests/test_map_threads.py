"""Bulk map operations from several threads at once: reads of one map never
conflict, a bulk write is seen whole or not at all, and two maps updated
from each other in opposite directions refuse instead of blocking."""

import pytest

import korvane

from support import BORROWED, MUTABLY, run_together

pytestmark = pytest.mark.free_threading

REFUSALS = (MUTABLY, BORROWED)
THREADS = 6


def refused(error):
    return isinstance(error, RuntimeError) and str(error) in REFUSALS


def test_bulk_reads_never_conflict(map_class):
    m = map_class({i: str(i) for i in range(2000)})
    reference = dict(m.items())

    def reader():
        for _ in range(20):
            assert m.copy() == reference
            assert m == reference
            assert m | {} == reference
            assert len(m.keys() & range(0, 2000, 2)) == 1000
            assert "7" in m.values()
            assert repr(m).startswith(map_class.__name__)

    run_together([reader] * THREADS)


def test_updates_are_seen_whole_or_refused(map_class):
    batches = [{(b, i): b for i in range(300)} for b in range(40)]
    m = map_class()

    def writer():
        for batch in batches:
            while True:
                try:
                    m.update(batch)
                except RuntimeError as error:
                    assert refused(error)
                    continue
                break

    def reader():
        for _ in range(200):
            try:
                snapshot = m.copy()
            except RuntimeError as error:
                assert refused(error)
                continue
            # a copy holds whole batches only
            batches_seen = {key[0] for key in snapshot}
            assert len(snapshot) == 300 * len(batches_seen)

    run_together([writer] + [reader] * (THREADS - 1))
    assert len(m) == 300 * len(batches)


def test_opposite_updates_and_comparisons_never_block(map_class):
    a = map_class({i: i for i in range(500)})
    b = map_class({i: -i for i in range(500, 1000)})
    outcomes = []

    def one_way(target, source):
        def work():
            for _ in range(200):
                try:
                    target.update(source)
                    target == source  # noqa: B015 - exercised for its borrows
                    outcomes.append("done")
                except RuntimeError as error:
                    assert refused(error)
                    outcomes.append("refused")

        return work

    run_together([one_way(a, b), one_way(b, a)] * (THREADS // 2))
    assert len(outcomes) == 200 * THREADS
    assert set(dict(a.items())) <= set(range(1000))
    assert all(a[k] == b[k] for k in a if k in b)


def test_cross_engine_union_under_writers():
    elastic = korvane.ElasticHashMap({i: i for i in range(300)})
    funnel = korvane.FunnelHashMap({i: i for i in range(300, 600)})

    def unite():
        for _ in range(100):
            try:
                result = elastic | funnel
            except (RuntimeError, TypeError) as error:
                # the other engine is read through keys() and a snapshot
                # iterator, which a write between two steps invalidates
                assert (refused(error) or "unsupported operand" in str(error)
                        or str(error) == "dictionary changed size during iteration")
                continue
            # An elastic map held by a writer cannot serve, and the funnel
            # class's own `|` builds the result instead.
            assert type(result) in (korvane.ElasticHashMap, korvane.FunnelHashMap)
            assert set(result) == set(range(600))

    def write():
        for i in range(2000):
            try:
                funnel[i % 50 + 300] = i
                elastic[i % 50] = i
            except RuntimeError as error:
                assert refused(error)

    run_together([unite] * (THREADS - 1) + [write])


def test_update_from_a_dict_another_thread_changes(map_class):
    # The dict is read a few entries per holding of its lock: a load either
    # completes or fails with one of dict's own iteration errors (the size
    # changed, or an insertion and a deletion between two reads kept the size
    # but served more entries than it had), and stores only pairs the dict
    # held.
    source = {i: i for i in range(3000)}
    done = []

    def change():
        i = 0
        while not done:
            source[-1 - i % 5] = -1
            del source[-1 - i % 5]
            i += 1

    def load():
        try:
            for _ in range(40):
                m = map_class()
                try:
                    m.update(source)
                except RuntimeError as error:
                    assert str(error) in (
                        "dictionary changed size during iteration",
                        "dictionary keys changed during iteration",
                    )
                assert all(m[k] == (k if k >= 0 else -1) for k in m)
        finally:
            done.append(True)

    run_together([change, load, load])
