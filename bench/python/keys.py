"""Key sets for the Python benchmark.

Every kind gives n keys to store and n other keys of the same kind that are
never stored (the misses), both as lists in a fixed order drawn from one seed,
so a run is repeatable and every contender sees the same objects.
"""

import random


class PyKey:
    """A key whose hash and equality run Python code, as a user's class would."""

    __slots__ = ("value",)

    def __init__(self, value):
        self.value = value

    def __hash__(self):
        return hash(self.value)

    def __eq__(self, other):
        return type(other) is PyKey and self.value == other.value

    def __repr__(self):
        return f"PyKey({self.value})"


def _random_ints(rng, count):
    drawn = set()
    while len(drawn) < count:
        drawn.add(rng.getrandbits(64))
    values = list(drawn)
    rng.shuffle(values)
    return values


def make_keys(kind, n, seed=20261215):
    """Returns (stored, misses): two disjoint lists of n keys each."""
    rng = random.Random(seed ^ n)
    if kind == "range":
        # In ascending order on purpose: this is the case where dict's identity
        # hash of small ints keeps consecutive keys in consecutive slots.
        stored, misses = list(range(n)), list(range(n, 2 * n))
    elif kind == "int64":
        values = _random_ints(rng, 2 * n)
        stored, misses = values[:n], values[n:]
    elif kind == "str":
        values = _random_ints(rng, 2 * n)
        # Short strings (at most 13 characters) with distinct contents.
        stored = [format(v >> 12, "x") for v in values[:n]]
        misses = [format(v >> 12, "x") for v in values[n:]]
        if len(set(stored) | set(misses)) != 2 * n:
            stored = [f"s{i:x}" for i in range(n)]
            misses = [f"m{i:x}" for i in range(n)]
            rng.shuffle(stored)
            rng.shuffle(misses)
        # A str caches its hash; computing it here keeps the first contender
        # from paying for it on behalf of the others.
        for key in stored + misses:
            hash(key)
    elif kind == "pyclass":
        values = _random_ints(rng, 2 * n)
        stored = [PyKey(v) for v in values[:n]]
        misses = [PyKey(v) for v in values[n:]]
    else:
        raise ValueError(f"unknown key kind {kind!r}")
    return stored, misses


KINDS = ("range", "int64", "str", "pyclass")

KIND_LABELS = {
    "range": "range(n)",
    "int64": "random 64-bit int",
    "str": "short str",
    "pyclass": "class with Python __hash__/__eq__",
}
