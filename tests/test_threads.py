"""Several threads on one collection at once. Threads start together on a
barrier; readers never conflict with each other, and a reader or writer that
meets a writer gets one of the two RuntimeErrors, never a crash, a wrong
answer or a lost write."""

import itertools
import random
import threading

import pytest

from support import BORROWED, CHANGED, MUTABLY, Colliding, run_together

pytestmark = pytest.mark.free_threading

THREADS = 8


@pytest.mark.parametrize("size", [8, 4000])
def test_many_readers_never_conflict(map_class, size):
    m = map_class()
    for i in range(size):
        m[i] = (i, "value")
    keys = list(range(size))

    def reader():
        for _ in range(max(1, 20000 // size)):
            assert len(m) == size
            assert m.capacity >= size
            for i in range(0, size, 7):
                assert m[i] == (i, "value")
                assert i in m
            assert -1 not in m
        assert sorted(m) == keys

    run_together([reader] * THREADS)


def test_readers_nest_inside_each_others_hash(set_class):
    s = set_class()

    class ReadsTheSet:
        def __hash__(self):
            assert len(s) == 0
            return 1

    def reader():
        for _ in range(2000):
            assert ReadsTheSet() not in s

    run_together([reader] * THREADS)


@pytest.mark.parametrize("keys_per_writer", [8, 1000])
def test_readers_and_writers_race(map_class, keys_per_writer):
    m = map_class()
    writers, readers, steps = 4, 4, 3000
    expected = [dict() for _ in range(writers)]
    outcomes = {"written": 0, "refused": 0}
    lock = threading.Lock()

    def writer(w):
        rng = random.Random(w)
        own = range(w * keys_per_writer, (w + 1) * keys_per_writer)
        mine = expected[w]
        written = refused = 0
        for step in range(steps):
            k = rng.choice(own)
            try:
                if rng.random() < 0.7:
                    value = (k, w, step)
                    m[k] = value
                    mine[k] = value
                else:
                    try:
                        del m[k]
                    except KeyError:
                        assert k not in mine  # only this thread writes k
                    else:
                        assert mine.pop(k, None) is not None
                written += 1
            except RuntimeError as refusal:
                assert str(refusal) == BORROWED
                refused += 1
        with lock:
            outcomes["written"] += written
            outcomes["refused"] += refused

    def reader(r):
        rng = random.Random(100 + r)
        total = writers * keys_per_writer
        for step in range(steps):
            k = rng.randrange(total)
            try:
                value = m[k]
                assert value[0] == k
                assert isinstance(len(m), int)
                k in m
                if step % 50 == 0:
                    for key in iter(m):
                        assert 0 <= key < total
            except KeyError:
                pass
            except RuntimeError as refusal:
                assert str(refusal) in (MUTABLY, CHANGED)

    run_together([lambda w=w: writer(w) for w in range(writers)] + [lambda r=r: reader(r) for r in range(readers)])

    final = {k: m[k] for k in m}
    wanted = {}
    for mine in expected:
        wanted.update(mine)
    assert final == wanted
    assert len(m) == len(wanted)
    assert outcomes["written"] > 0


@pytest.mark.parametrize("elements_per_writer", [8, 1000])
def test_set_readers_and_writers_race(set_class, elements_per_writer):
    s = set_class()
    writers, readers, steps = 4, 4, 3000
    expected = [set() for _ in range(writers)]

    def writer(w):
        rng = random.Random(w)
        own = range(w * elements_per_writer, (w + 1) * elements_per_writer)
        mine = expected[w]
        for _ in range(steps):
            x = rng.choice(own)
            try:
                if rng.random() < 0.6:
                    s.add(x)
                    mine.add(x)
                else:
                    s.discard(x)
                    mine.discard(x)
            except RuntimeError as refusal:
                assert str(refusal) == BORROWED

    def reader(r):
        rng = random.Random(100 + r)
        total = writers * elements_per_writer
        for step in range(steps):
            try:
                rng.randrange(total) in s
                assert 0 <= len(s) <= total
                if step % 50 == 0:
                    assert all(0 <= x < total for x in s)
            except RuntimeError as refusal:
                assert str(refusal) in (MUTABLY, CHANGED)

    run_together([lambda w=w: writer(w) for w in range(writers)] + [lambda r=r: reader(r) for r in range(readers)])
    assert sorted(s) == sorted(set().union(*expected))


def test_one_iterator_stepped_by_many_threads(map_class):
    m = map_class()
    size = 20000
    for i in range(size):
        m[i] = i
    it = iter(m)
    yielded = [[] for _ in range(THREADS)]

    def stepper(t):
        out = yielded[t]
        while True:
            try:
                out.append(next(it))
            except StopIteration:
                return
            except RuntimeError as refusal:
                assert str(refusal) == BORROWED

    run_together([lambda t=t: stepper(t) for t in range(THREADS)])
    everything = [k for out in yielded for k in out]
    assert sorted(everything) == list(range(size))  # nothing twice, nothing lost


def test_writers_on_distinct_collections_never_conflict(map_class):
    maps = [map_class() for _ in range(THREADS)]

    def writer(t):
        m = maps[t]
        for i in range(3000):
            m[i] = t
        for i in range(0, 3000, 2):
            del m[i]

    run_together([lambda t=t: writer(t) for t in range(THREADS)])
    for t, m in enumerate(maps):
        assert len(m) == 1500 and all(m[i] == t for i in range(1, 3000, 2))


def test_two_readers_and_a_writer_on_one_collection(collection_class):
    """The readers' share of the borrow lives in per-thread stripes: two
    readers never refuse each other, and a reader and the writer that meet
    get exactly the documented errors."""
    stable = [f"stable-{i}" for i in range(2000)]
    if hasattr(collection_class, "values"):
        c = collection_class((k, k.upper()) for k in stable)
        write = lambda k: c.__setitem__(k, k)  # noqa: E731
        erase = c.__delitem__
        read = lambda k: c[k] == k.upper()  # noqa: E731
        look = c.get
    else:
        c = collection_class(stable)
        write, erase = c.add, c.remove
        read = lambda k: k in c  # noqa: E731
        look = lambda k: k in c  # noqa: E731
    reads = {"done": 0}
    lock = threading.Lock()
    written = set()
    writer_finished = threading.Event()

    # A reader goes on past its 4000 steps while it has not read once and the
    # writer is still busy: under a checked build on a loaded machine every
    # write holds the collection long enough to refuse a whole run of reads.
    # Once the writer has finished, a refused read is a borrow left behind.
    def reader(r):
        rng = random.Random(r)
        done = 0
        read_after_writer = False
        for step in itertools.count():
            if step >= 4000 and (done > 0 or read_after_writer):
                break
            read_after_writer = writer_finished.is_set()
            k = rng.choice(stable)
            try:
                if step % 100 == 0:
                    it = iter(c)
                    for _ in range(50):
                        assert next(it) is not None
                else:
                    assert read(k)
                    assert not look(f"never-{k}")
                done += 1
            except RuntimeError as refusal:
                assert str(refusal) in (MUTABLY, CHANGED)
        with lock:
            reads["done"] += done

    def writer():
        try:
            for step in range(4000):
                k = f"written-{step % 300}"
                try:
                    if k in written:
                        erase(k)
                        written.discard(k)
                    else:
                        write(k)
                        written.add(k)
                except RuntimeError as refusal:
                    assert str(refusal) == BORROWED
        finally:
            writer_finished.set()

    run_together([lambda: reader(1), lambda: reader(2), writer])
    assert reads["done"] > 0
    assert len(c) == len(stable) + len(written)
    assert all(read(k) for k in stable)
    assert {k for k in c if k.startswith("written-")} == written


@pytest.mark.parametrize("idle_owners", [0, 8], ids=["own-stripes", "shared-counters"])
def test_parked_readers_hold_off_a_writer(collection_class, idle_owners):
    """Readers parked in a key's __eq__ hold their shared borrow: the writer
    is refused until the last of them has let go, and then succeeds. With
    idle threads alive that have each borrowed once, every stripe has an
    owner, so the parked readers count on the shared counters instead."""
    stored = Colliding(0)
    if hasattr(collection_class, "values"):
        c = collection_class([(stored, "v")])
        write = lambda: c.__setitem__("new", 1)  # noqa: E731
    else:
        c = collection_class([stored])
        write = lambda: c.add("new")  # noqa: E731
    owned = threading.Semaphore(0)
    arrived = threading.Semaphore(0)
    release = threading.Event()

    class Parks(Colliding):
        __hash__ = Colliding.__hash__

        def __eq__(self, other):
            arrived.release()
            assert release.wait(timeout=20)
            return False

    def own_a_stripe():
        assert "absent" not in c
        owned.release()
        assert release.wait(timeout=20)

    found = []
    owners = [threading.Thread(target=own_a_stripe) for _ in range(idle_owners)]
    readers = [threading.Thread(target=lambda: found.append(Parks(3) in c)) for _ in range(4)]
    try:
        for t in owners:
            t.start()
        for _ in owners:
            assert owned.acquire(timeout=20)
        for t in readers:
            t.start()
        for _ in readers:
            assert arrived.acquire(timeout=20)
        with pytest.raises(RuntimeError, match=f"^{BORROWED}$"):
            write()
    finally:
        release.set()
        for t in owners + readers:
            t.join()
    assert found == [False] * len(readers)
    write()
    assert "new" in c and len(c) == 2

