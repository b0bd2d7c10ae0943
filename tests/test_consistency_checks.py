"""The checked build's consistency checks fire. Each case plants one broken
invariant through a private fault hook of that build, then expects the
internal-failure exception carrying the check's own message, both from the
next change (the check every successful change runs there) and from an
explicit _check_consistency(). "counters" counts one deleted slot too many,
which no lookup or insertion notices; "contents" gives a stored key another
tag, which only the full check (the checked stage's level 2) reads."""

import pytest

import korvane
from conftest import ALL_CLASSES, MAP_CLASSES

CHECKED_BUILD = hasattr(korvane.ElasticHashMap, "_check_consistency")

checked_only = pytest.mark.skipif(not CHECKED_BUILD, reason="the fault hooks exist only in the checked build")

# What each engine's check says about each planted fault.
FOUND = {
    ("counters", "Elastic"): "deleted, its slots hold",
    ("counters", "Funnel"): "funnel tombstones do not match the deleted slots",
    ("contents", "Elastic"): "holds a key with another tag",
    ("contents", "Funnel"): "funnel control byte does not hold its key's tag",
}


def engine_of(cls):
    return "Elastic" if cls.__name__.startswith("Elastic") else "Funnel"


def filled(cls, count=8):
    return cls({i: i for i in range(count)}) if cls in MAP_CLASSES else cls(range(count))


def change(collection):
    if type(collection) in MAP_CLASSES:
        collection[100] = 100
    else:
        collection.add(100)


def internal_failure(call):
    """The message of the internal-failure exception that `call` raises."""
    with pytest.raises(BaseException) as caught:
        call()
    failure = caught.value
    assert type(failure).__name__ == "InternalFailure" and type(failure).__bases__ == (BaseException,)
    return failure.args[0]


@checked_only
@pytest.mark.parametrize("fault", ["counters", "contents"])
def test_a_planted_broken_invariant_surfaces(collection_class, fault):
    collection = filled(collection_class)
    collection._check_consistency()
    collection._break_invariant(fault)
    expected = FOUND[fault, engine_of(collection_class)]
    # The first failure must also release the borrow, or the second call
    # would be refused with RuntimeError instead of checking.
    assert expected in internal_failure(lambda: change(collection))
    assert expected in internal_failure(collection._check_consistency)


@checked_only
@pytest.mark.parametrize(
    "fault, count, error, message",
    [
        ("tags", 8, ValueError, '_break_invariant() takes "counters" or "contents"'),
        (b"counters", 8, TypeError, '_break_invariant() takes "counters" or "contents"'),
        ("contents", 0, ValueError, "_break_invariant() found no entry to break"),
    ],
)
def test_a_fault_that_cannot_be_planted_is_refused_and_breaks_nothing(collection_class, fault, count, error, message):
    collection = filled(collection_class, count)
    with pytest.raises(error) as caught:
        collection._break_invariant(fault)
    assert str(caught.value) == message
    collection._check_consistency()
    change(collection)


@pytest.mark.skipif(CHECKED_BUILD, reason="about the release build")
@pytest.mark.parametrize("cls", ALL_CLASSES, ids=lambda cls: cls.__name__)
def test_the_release_build_has_no_fault_hook(cls):
    assert not hasattr(cls, "_break_invariant")
