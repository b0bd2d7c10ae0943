"""Set algebra and comparisons from several threads at once: readers of one
set never conflict, and two sets updated from each other never block; a
refused borrow is reported at once and changes nothing."""

import operator

import pytest

from support import BORROWED, MUTABLY, run_together

pytestmark = pytest.mark.free_threading

THREADS = 8


def test_algebra_readers_never_conflict(set_class):
    s = set_class(range(2000))
    other = set_class(range(1000, 3000))
    expected_union, expected_common = set(range(3000)), set(range(1000, 2000))

    def reader():
        for _ in range(20):
            assert set(s | other) == expected_union
            assert set(s.intersection(other, range(500, 1500))) == set(range(1000, 1500))
            assert set(s - other) == set(range(1000))
            assert set(s ^ other) == expected_union - expected_common
            assert s.issuperset(range(100)) and not s.issubset(other) and not s.isdisjoint(other)
            assert s == set(range(2000)) and s != other

    run_together([reader] * THREADS)
    assert set(s) == set(range(2000))


def test_two_sets_updated_from_each_other(set_class):
    a, b = set_class(range(0, 500)), set_class(range(500, 1000))

    def updater(target, source, rounds=200):
        def work():
            for _ in range(rounds):
                try:
                    target.update(source)
                    operator.ior(target, source)
                    target.issuperset(source)
                except RuntimeError as error:
                    assert str(error) in (MUTABLY, BORROWED)

        return work

    run_together([updater(a, b), updater(b, a)] * (THREADS // 2))
    # Whatever interleaving won, nothing outside the two ranges appeared and
    # nothing of a set's own range was lost.
    assert set(range(0, 500)) <= set(a) <= set(range(1000))
    assert set(range(500, 1000)) <= set(b) <= set(range(1000))


def test_a_writer_beside_algebra_readers(set_class):
    s = set_class(range(100))
    added = []

    def writer():
        for i in range(1000, 1500):
            try:
                s.add(i)
            except RuntimeError as error:
                assert str(error) == BORROWED
            else:
                added.append(i)

    def reader():
        for _ in range(300):
            try:
                result = s.union([-1])
            except RuntimeError as error:
                assert str(error) == MUTABLY
            else:
                assert set(range(100)) | {-1} <= set(result)

    run_together([writer] + [reader] * (THREADS - 1))
    assert set(s) == set(range(100)) | set(added)
