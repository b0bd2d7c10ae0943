"""Helpers shared by the Python tests: the texts of the errors the
collections raise, the other engine of a class, objects with ordinary
reference counts or counted hashing, sources shaped like mappings and
iterables that fail, a view of the mutation counter, threads released
together, and the run of a script that inserts until the system refuses
memory."""

import os
import subprocess
import sys
import threading
import time

import pytest

import korvane

MUTABLY = "Already mutably borrowed"
BORROWED = "Already borrowed"
CHANGED = "dictionary changed size during iteration"

_OTHER_ENGINE = {
    korvane.ElasticHashMap: korvane.FunnelHashMap,
    korvane.FunnelHashMap: korvane.ElasticHashMap,
    korvane.ElasticHashSet: korvane.FunnelHashSet,
    korvane.FunnelHashSet: korvane.ElasticHashSet,
}


def other_engine(cls):
    """The class of the same kind, map or set, built on the other engine."""
    return _OTHER_ENGINE[cls]


# ---- Keys and values ------------------------------------------------------------


class Obj:
    """Hashable and equal by its number, with an ordinary (not immortal)
    reference count, and weak-referenceable."""

    def __init__(self, n):
        self.n = n

    def __hash__(self):
        return hash(self.n)

    def __eq__(self, other):
        return isinstance(other, Obj) and other.n == self.n

    def __repr__(self):
        return f"Obj({self.n})"


def refcounts(objects):
    return [sys.getrefcount(o) for o in objects]


class CountingHash:
    """Equal by its number; counts the __hash__ calls of all instances."""

    calls = 0

    def __init__(self, n):
        self.n = n

    def __hash__(self):
        CountingHash.calls += 1
        return hash(self.n)

    def __eq__(self, other):
        return isinstance(other, CountingHash) and other.n == self.n


class Colliding:
    """Equal by its number; hashes to 0, 1 or 2 like the ints 0, 1 and 2, so
    that probes meet equal hashes and reach __eq__."""

    __slots__ = ("n",)

    def __init__(self, n):
        self.n = n

    def __hash__(self):
        return self.n % 3

    def __eq__(self, other):
        return isinstance(other, Colliding) and other.n == self.n

    def __repr__(self):
        return f"Colliding({self.n})"


class Unhashable:
    __hash__ = None


class WritesOnCompare:
    """A value whose __eq__ stores "x" -> 1 into `target`, then answers
    True: comparing it must not be able to change the collection that holds
    it."""

    def __init__(self, target):
        self.target = target

    def __eq__(self, other):
        self.target["x"] = 1
        return True

    __hash__ = object.__hash__


# ---- Sources --------------------------------------------------------------------


class KeysAndGetitem:
    """A mapping by duck typing: keys() and subscription, no __len__."""

    def __init__(self, data):
        self.data = data

    def keys(self):
        return list(self.data)

    def __getitem__(self, key):
        return self.data[key]


def failing_after(items):
    yield from items
    raise ValueError("iteration failed")


# ---- Collections ----------------------------------------------------------------


def filled(map_class, n=10):
    """A map of i -> 10 * i for i below n."""
    m = map_class()
    for i in range(n):
        m[i] = i * 10
    return m


def contents(m):
    return dict(m.items())


def bumps(collection, action):
    """Runs `action` and tells whether it advanced the collection's mutation
    counter, as seen by an iterator created just before."""
    it = iter(collection)
    action()
    try:
        next(it)
    except StopIteration:
        return False
    except RuntimeError as error:
        assert str(error) == CHANGED
        return True
    return False


# ---- Threads --------------------------------------------------------------------


def run_together(workers, timeout=None):
    """Runs each callable on its own thread, all released by one barrier;
    re-raises the first failure of any of them. With a timeout in seconds,
    threads still running by then fail the test (a deadlock must not hang
    the run); they are daemons, so they cannot keep the process alive."""
    barrier = threading.Barrier(len(workers))
    failures = []

    def start(work):
        def run():
            barrier.wait()
            try:
                work()
            except BaseException as failure:  # noqa: BLE001 - reported below
                failures.append(failure)

        return run

    threads = [threading.Thread(target=start(work), daemon=timeout is not None) for work in workers]
    for thread in threads:
        thread.start()
    deadline = None if timeout is None else time.monotonic() + timeout
    for thread in threads:
        thread.join(None if deadline is None else max(0.0, deadline - time.monotonic()))
    stuck = sum(thread.is_alive() for thread in threads)
    if stuck:
        pytest.fail(f"{stuck} of {len(threads)} threads still running after {timeout} s")
    if failures:
        raise failures[0]


# ---- Growth refused by the system -----------------------------------------------

needs_address_space_limit = pytest.mark.skipif(
    not sys.platform.startswith("linux"), reason="uses /proc and RLIMIT_AS"
)

# Defines offer_until_refused(items, offer) for the scripts below: it lowers
# the address-space limit to a little above what the process already uses,
# so that the next growth of a table cannot get its storage, calls
# offer(item) for each item until MemoryError, and lifts the limit again.
# It returns whether the growth was refused and how many items were offered
# before that.
_GROWTH_PRELUDE = """
import resource


def address_space():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * resource.getpagesize()


def offer_until_refused(items, offer):
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + 4_000_000, resource.RLIM_INFINITY))
    stored = 0
    try:
        for item in items:
            offer(item)
            stored += 1
    except MemoryError:
        refused = True
    else:
        refused = False
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    return refused, stored
"""


# The checked stage preloads AddressSanitizer's runtime into the interpreter.
UNDER_ADDRESS_SANITIZER = "libasan" in os.environ.get("LD_PRELOAD", "")


def run_growth_script(script, *args, timeout):
    """Runs `script`, after the definition of offer_until_refused, in a fresh
    interpreter with `args` as its arguments. The script prints whether the
    growth was refused, then its verdicts; those verdicts come back as
    words. Skipped when the limit stopped nothing or cannot be lived with."""
    result = subprocess.run(
        [sys.executable, "-c", _GROWTH_PRELUDE + script, *args],
        capture_output=True, text=True, timeout=timeout,
    )
    if "AddressSanitizer" in result.stderr:
        pytest.skip("a sanitizer's allocator cannot run under an address-space limit")
    assert result.returncode == 0, result.stderr
    refused, *verdicts = result.stdout.split()
    if refused != "True":
        pytest.skip("the address-space limit did not stop the growth")
    return verdicts


def updated(collection, source):
    """`collection` after collection.update(source), for use in expressions."""
    collection.update(source)
    return collection


def or_assigned(collection, source):
    """`collection` after collection |= source, for use in expressions."""
    collection |= source
    return collection
