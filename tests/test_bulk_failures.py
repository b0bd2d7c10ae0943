"""Bulk loads that fail part-way. The loads hash a few items ahead of the one
they store and store them in runs; a failure at the k-th item, wherever it
falls in a run, must leave what the built-in dict or set leaves: everything
before it stored, nothing after it, and the error of the first item that
failed in the source's order."""

import pytest

from support import failing_after

N = 30
# Failing positions: first of all, inside the first run, at and around the
# run boundaries, in the last, incomplete run.
POSITIONS = [0, 1, 7, 8, 9, 16, 23, 29]


class HashRaises:
    def __hash__(self):
        raise ArithmeticError("hash failed")


class EqRaises:
    """Collides with every other EqRaises; comparing two of them raises."""

    def __hash__(self):
        return 12345

    def __eq__(self, other):
        raise LookupError("eq failed")


def keys_failing_at(k, bad):
    """0 .. N-1 with the k-th key replaced by `bad`."""
    keys = list(range(N))
    keys[k] = bad
    return keys


def outcome(action, target):
    """The error type and message `action` raised, and what `target` holds after."""
    with pytest.raises(Exception) as caught:
        action()
    held = dict(target.items()) if hasattr(target, "items") else set(target)
    return type(caught.value), str(caught.value), held


def set_outcomes(set_class, source, prefill=()):
    """The outcomes of s.update(source) and s |= source for a korvane set,
    and of s.update(source) for the built-in set (whose |= takes only sets),
    each prefilled with `prefill`."""
    ours = []
    for form in ("update", "ior"):
        s = set_class(prefill)
        src = source()
        ours.append(outcome((lambda: s.update(src)) if form == "update" else (lambda: s.__ior__(src)), s))
    b = set(prefill)
    src = source()
    return ours, outcome(lambda: b.update(src), b)


def map_outcomes(map_class, source, prefill=()):
    results = []
    for cls in (map_class, dict):
        m = cls(prefill)
        src = source()
        results.append(outcome(lambda: m.update(src), m))
    return results[0], results[1]


def strip_identity(held):
    """EqRaises and HashRaises objects compare by identity: count them instead."""
    if isinstance(held, dict):
        return {k if isinstance(k, int) else type(k).__name__: v for k, v in held.items()}
    return sorted(k if isinstance(k, int) else -1 for k in held)


def same(a, b):
    """The same error type and the same contents (messages are the module's own)."""
    return a[0] is b[0] and strip_identity(a[2]) == strip_identity(b[2])


@pytest.mark.parametrize("k", POSITIONS)
@pytest.mark.parametrize("failure", ["raising hash", "unhashable", "raising iterator"])
def test_set_load_failing_at_the_kth_item(set_class, k, failure):
    if failure == "raising hash":
        source = lambda: keys_failing_at(k, HashRaises())  # noqa: E731
    elif failure == "unhashable":
        source = lambda: keys_failing_at(k, [])  # noqa: E731
    else:
        source = lambda: failing_after(range(k))  # noqa: E731
    ours, builtin = set_outcomes(set_class, source)
    for a in ours:
        assert same(a, builtin)
    with pytest.raises(builtin[0]):
        set_class(source())


@pytest.mark.parametrize("k", POSITIONS)
def test_set_load_whose_kth_item_raises_in_eq(set_class, k):
    # The target holds an EqRaises; the k-th item collides with it.
    ours, builtin = set_outcomes(set_class, lambda: keys_failing_at(k, EqRaises()), prefill=[EqRaises()])
    for a in ours:
        assert same(a, builtin)


@pytest.mark.parametrize("k", POSITIONS)
@pytest.mark.parametrize("failure", ["raising hash", "unhashable", "raising iterator", "short pair"])
def test_map_load_failing_at_the_kth_pair(map_class, k, failure):
    def source():
        pairs = [(i, -i) for i in range(N)]
        if failure == "raising hash":
            pairs[k] = (HashRaises(), 0)
        elif failure == "unhashable":
            pairs[k] = ([], 0)
        elif failure == "short pair":
            pairs[k] = (k,)
        else:
            return failing_after(pairs[:k])
        return pairs

    ours, builtin = map_outcomes(map_class, source)
    assert same(ours, builtin)
    with pytest.raises(builtin[0]):
        map_class(source())


@pytest.mark.parametrize("k", POSITIONS)
@pytest.mark.parametrize("source_kind", ["pairs", "dict"])
def test_map_load_whose_kth_key_raises_in_eq(map_class, k, source_kind):
    def source():
        pairs = [(i, -i) for i in range(N)]
        pairs[k] = (EqRaises(), "late")
        return pairs if source_kind == "pairs" else dict(pairs)

    ours, builtin = map_outcomes(map_class, source, prefill=[(EqRaises(), "early")])
    assert same(ours, builtin)


def test_an_earlier_keys_eq_error_wins_over_a_later_keys_hash_error(collection_class):
    # The hash of item 3 runs before item 1 is stored, yet item 1's error is
    # the one reported, as in the built-in, and nothing after it is stored.
    items = [0, EqRaises(), 2, HashRaises(), 4]
    prefill = [EqRaises()]
    if hasattr(collection_class, "items"):
        target = collection_class([(prefill[0], 0)])
        builtin = dict([(prefill[0], 0)])
        pairs = [(x, 1) for x in items]
        theirs = outcome(lambda: builtin.update(pairs), builtin)
        ours = outcome(lambda: target.update(pairs), target)
    else:
        target = collection_class(prefill)
        builtin = set(prefill)
        theirs = outcome(lambda: builtin.update(items), builtin)
        ours = outcome(lambda: target.update(items), target)
    assert ours[0] is LookupError
    assert same(ours, theirs)


@pytest.mark.parametrize("k", [1, 5, 8, 12, 20])
def test_dict_resized_by_the_kth_keys_eq_fails_before_the_next_pair(map_class, k):
    # Every key collides with those before it, so storing key k compares it
    # with them; the first of those comparisons adds a pair to the source.
    source = {}
    armed = []

    class Grows:
        def __init__(self, n):
            self.n = n

        def __hash__(self):
            return 7

        def __eq__(self, other):
            if armed and other.n == k and "grown" not in source:
                source["grown"] = 0
            return False

    source.update((Grows(i), i) for i in range(N))
    armed.append(True)
    m = map_class()
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        m.update(source)
    # Key k was stored, the next one was not.
    assert sorted(v for v in m.values()) == list(range(k + 1))


@pytest.mark.parametrize("k", POSITIONS)
@pytest.mark.parametrize("bad", [HashRaises, list], ids=["raising hash", "unhashable"])
def test_fromkeys_failing_at_the_kth_key(map_class, k, bad):
    keys = keys_failing_at(k, bad())
    with pytest.raises(Exception) as theirs:
        dict.fromkeys(keys)
    with pytest.raises(theirs.type):
        map_class.fromkeys(keys)
    assert map_class.fromkeys(keys[:k], 0) == dict.fromkeys(keys[:k], 0)


@pytest.mark.parametrize("stored", [-1, 0], ids=["stored key shares the hash of -2", "no shared hash"])
def test_a_failed_loads_error_survives_the_comparisons_after_it(collection_class, stored):
    # hash(-1) == hash(-2): the check a checked build runs after the failed
    # load compares those two keys while the load's TypeError is pending.
    is_map = hasattr(collection_class, "items")
    c = collection_class({stored: 0} if is_map else [stored])
    with pytest.raises(TypeError, match="unhashable"):
        c.update([(-2, 0), ([], 0)] if is_map else [-2, []])
    assert stored in c and -2 in c
