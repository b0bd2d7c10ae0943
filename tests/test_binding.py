"""Argument binding: the TypeError texts, the order of the checks, and the
conversion of `capacity` and `reserve_exponent` with their notes."""

import pytest

import korvane
from conftest import ALL_CLASSES

EM, FM = korvane.ElasticHashMap, korvane.FunnelHashMap
ES, FS = korvane.ElasticHashSet, korvane.FunnelHashSet


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: EM(1, 2), "ElasticHashMap.__new__() takes from 0 to 1 positional arguments but 2 were given"),
        (lambda: FS(1, 2, 3), "FunnelHashSet.__new__() takes from 0 to 1 positional arguments but 3 were given"),
        (lambda: ES([], iterable=[]), "ElasticHashSet.__new__() got multiple values for argument 'iterable'"),
        (lambda: FM(None, other=None), "FunnelHashMap.__new__() got multiple values for argument 'other'"),
        (lambda: ES(x=1), "ElasticHashSet.__new__() got an unexpected keyword argument 'x'"),
        (lambda: FS(capacity=1, bogus=2), "FunnelHashSet.__new__() got an unexpected keyword argument 'bogus'"),
        (
            lambda: EM.with_options(1, 2, 3),
            "ElasticHashMap.with_options() takes from 0 to 2 positional arguments but 3 were given",
        ),
        (lambda: FS.with_options(1, capacity=2), "FunnelHashSet.with_options() got multiple values for argument 'capacity'"),
        (lambda: ES.with_options(size=2), "ElasticHashSet.with_options() got an unexpected keyword argument 'size'"),
        # The classic calling convention binds the same way.
        (lambda: EM.__new__(EM, 1, 2), "ElasticHashMap.__new__() takes from 0 to 1 positional arguments but 2 were given"),
        (lambda: FS.__new__(FS, x=1), "FunnelHashSet.__new__() got an unexpected keyword argument 'x'"),
        # Binding fails before any conversion is attempted.
        (lambda: ES(capacity=-1, x=1), "ElasticHashSet.__new__() got an unexpected keyword argument 'x'"),
        (lambda: EM.with_options(-1, 2, 3), "ElasticHashMap.with_options() takes from 0 to 2 positional arguments but 3 were given"),
    ],
)
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message


def test_a_keyword_name_without_utf8_form_is_reported():
    with pytest.raises(TypeError, match="unexpected keyword argument"):
        ES(**{"\ud800": 1})


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize(
    "capacity, error",
    [(-1, OverflowError), (2**64, OverflowError), (1.5, TypeError), ("3", TypeError), (None, TypeError), (Index(-5), OverflowError)],
)
@pytest.mark.parametrize("cls", ALL_CLASSES, ids=lambda c: c.__name__)
def test_capacity_conversion_errors_carry_a_note(cls, capacity, error):
    for call in (lambda: cls(capacity=capacity), lambda: cls.with_options(capacity)):
        with pytest.raises(error) as caught:
            call()
        assert caught.value.__notes__ == ["while processing 'capacity'"]


@pytest.mark.parametrize(
    "capacity, expected",
    [(True, 14), (False, 0), (Index(100), 112)],
)
def test_capacity_accepts_ints_and_index(capacity, expected):
    assert EM(capacity=capacity).capacity == expected
    assert EM.with_options(capacity).capacity == expected


@pytest.mark.parametrize(
    "exponent, error, message",
    [
        (2**32, OverflowError, "out of range integral type conversion attempted"),
        (2**64, OverflowError, None),
        (-1, OverflowError, None),
        ("3", TypeError, None),
    ],
)
def test_reserve_exponent_conversion_errors_carry_a_note(collection_class, exponent, error, message):
    with pytest.raises(error) as caught:
        collection_class.with_options(reserve_exponent=exponent)
    if message is not None:
        assert str(caught.value) == message
    assert caught.value.__notes__ == ["while processing 'reserve_exponent'"]


def test_capacity_is_converted_before_reserve_exponent(collection_class):
    with pytest.raises(OverflowError) as caught:
        collection_class.with_options(capacity=-1, reserve_exponent=2**32)
    assert caught.value.__notes__ == ["while processing 'capacity'"]


def test_with_options_binds_positionally(collection_class):
    assert collection_class.with_options(True).capacity == collection_class(capacity=1).capacity
    assert collection_class.with_options(100, None).capacity == collection_class(capacity=100).capacity


def test_a_note_that_cannot_be_added_leaves_the_error_unchanged():
    class NoNotesError(Exception):
        def add_note(self, note):
            raise RuntimeError("refused")

    class Refusing:
        def __index__(self):
            raise NoNotesError("original")

    with pytest.raises(NoNotesError, match="original") as caught:
        EM(capacity=Refusing())
    assert not hasattr(caught.value, "__notes__")
